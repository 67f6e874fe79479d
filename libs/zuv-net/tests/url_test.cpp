#include "zuv/net/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zuv_net {
namespace {

TEST(ParseUrl, NormalisesAddresses) {
    struct Case {
        const char* name;
        const char* input;
        const char* text;
        const char* host;
        std::optional<std::uint16_t> port;
        const char* path;
        std::optional<std::string> query;
    };
    const Case cases[] = {
        {.name = "scheme and host lower case, default port dropped",
         .input = "HTTP://Media.Example.COM:80",
         .text = "http://media.example.com/",
         .host = "media.example.com",
         .port = std::nullopt,
         .path = "/",
         .query = std::nullopt},
        {.name = "https default port dropped",
         .input = "https://a.example:443/v.mp4",
         .text = "https://a.example/v.mp4",
         .host = "a.example",
         .port = std::nullopt,
         .path = "/v.mp4",
         .query = std::nullopt},
        {.name = "other port, query and fragment kept",
         .input = "https://a.example:8443/x?y=1&z=%20#part",
         .text = "https://a.example:8443/x?y=1&z=%20#part",
         .host = "a.example",
         .port = 8443,
         .path = "/x",
         .query = "y=1&z=%20"},
        {.name = "dot segments resolved",
         .input = "http://a.example/b/../c/./d/",
         .text = "http://a.example/c/d/",
         .host = "a.example",
         .port = std::nullopt,
         .path = "/c/d/",
         .query = std::nullopt},
        {.name = "international host in punycode",
         .input = "https://BÜcher.de/x",
         .text = "https://xn--bcher-kva.de/x",
         .host = "xn--bcher-kva.de",
         .port = std::nullopt,
         .path = "/x",
         .query = std::nullopt},
        {.name = "non-ASCII path and space percent-encoded in upper case",
         .input = "http://a.example/é and ü?q=é",
         .text = "http://a.example/%C3%A9%20and%20%C3%BC?q=%C3%A9",
         .host = "a.example",
         .port = std::nullopt,
         .path = "/%C3%A9%20and%20%C3%BC",
         .query = "q=%C3%A9"},
        {.name = "surrounding blanks and inner line breaks dropped",
         .input = " \thttp://a.example/x\n/y \r\n",
         .text = "http://a.example/x/y",
         .host = "a.example",
         .port = std::nullopt,
         .path = "/x/y",
         .query = std::nullopt},
        {.name = "IPv6 literal keeps its brackets",
         .input = "http://[::1]:8080/",
         .text = "http://[::1]:8080/",
         .host = "[::1]",
         .port = 8080,
         .path = "/",
         .query = std::nullopt},
        {.name = "numeric IPv4 forms",
         .input = "http://0x7f.1/",
         .text = "http://127.0.0.1/",
         .host = "127.0.0.1",
         .port = std::nullopt,
         .path = "/",
         .query = std::nullopt},
        {.name = "any scheme",
         .input = "FTP://files.example:21/a",
         .text = "ftp://files.example/a",
         .host = "files.example",
         .port = std::nullopt,
         .path = "/a",
         .query = std::nullopt},
    };
    for (const Case& c : cases) {
        const auto url = parse_url(c.input);
        ASSERT_TRUE(url) << c.name;
        EXPECT_EQ(url->text, c.text) << c.name;
        EXPECT_EQ(url->host, c.host) << c.name;
        EXPECT_EQ(url->port, c.port) << c.name;
        EXPECT_EQ(url->path, c.path) << c.name;
        EXPECT_EQ(url->query, c.query) << c.name;
        EXPECT_FALSE(url->has_userinfo) << c.name;
        EXPECT_FALSE(url->encoded_dot_segment) << c.name;
        // The normalised text reads back as itself.
        const auto again = parse_url(url->text);
        ASSERT_TRUE(again) << c.name;
        EXPECT_EQ(again->text, url->text) << c.name;
    }
    EXPECT_EQ(parse_url("https://a.example/v")->scheme, "https");
    EXPECT_EQ(parse_url("FTP://a.example/v")->scheme, "ftp");
}

TEST(ParseUrl, RefusesWhatIsNotAnAbsoluteAddress) {
    const char* const refused[] = {
        "",
        "/relative/path",
        "//a.example/no-scheme",
        "a.example/x",
        "http:a.example",       // no slashes after the scheme
        "http://a.example\\x",  // backslash in place of a slash
        "http://a.example/b\\c",
        "http://",
        "http://a b.example/",
        "https://b\xC3\xBC\xFF" "cher.de/",  // not UTF-8: no international name
    };
    for (const char* input : refused) EXPECT_EQ(parse_url(input), std::nullopt) << '"' << input << '"';
}

TEST(ParseUrl, ReportsUserInformation) {
    struct Case {
        const char* input;
        bool has_userinfo;
        const char* text;
    };
    const Case cases[] = {
        {.input = "http://user:secret@a.example/", .has_userinfo = true, .text = "http://user:secret@a.example/"},
        {.input = "http://user@a.example/", .has_userinfo = true, .text = "http://user@a.example/"},
        {.input = "http://:secret@a.example/", .has_userinfo = true, .text = "http://:secret@a.example/"},
        {.input = "http://@a.example/", .has_userinfo = false, .text = "http://a.example/"},
    };
    for (const Case& c : cases) {
        const auto url = parse_url(c.input);
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->has_userinfo, c.has_userinfo) << c.input;
        EXPECT_EQ(url->text, c.text) << c.input;
        EXPECT_EQ(url->host, "a.example") << c.input;
    }
}

TEST(ParseUrl, FlagsPercentEncodedDotSegments) {
    struct Case {
        const char* input;
        bool flagged;
    };
    const Case cases[] = {
        {.input = "https://a.example/releases/%2e%2e/other", .flagged = true},
        {.input = "https://a.example/releases/%2E%2e/other", .flagged = true},
        {.input = "https://a.example/releases/.%2E/other", .flagged = true},
        {.input = "https://a.example/releases/%2e./other", .flagged = true},
        {.input = "https://a.example/releases/%2e/other", .flagged = true},
        {.input = "https://a.example/releases/%2e%2e", .flagged = true},
        {.input = "https://a.example/%2e%2e%2e/x", .flagged = false},
        {.input = "https://a.example/a%2eb/x", .flagged = false},
        {.input = "https://a.example/%2e%2f/x", .flagged = false},
        {.input = "https://a.example/x?path=/%2e%2e/", .flagged = false},
        {.input = "https://a.example/releases/../other", .flagged = false},  // resolved by the parser
    };
    for (const Case& c : cases) {
        const auto url = parse_url(c.input);
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->encoded_dot_segment, c.flagged) << c.input;
    }
    // The plain form is resolved, the encoded one left standing.
    EXPECT_EQ(parse_url("https://a.example/r/../o")->path, "/o");
    EXPECT_EQ(parse_url("https://a.example/r/%2e%2e/o")->path, "/r/%2e%2e/o");
}

TEST(ResolveUrl, ResolvesReferencesAgainstABase) {
    struct Case {
        const char* reference;
        std::optional<std::string> resolved;
    };
    const Case cases[] = {
        {.reference = "/next", .resolved = "http://a.example:8080/next"},
        {.reference = "other?x=1", .resolved = "http://a.example:8080/dir/other?x=1"},
        {.reference = "../up/./file", .resolved = "http://a.example:8080/up/file"},
        {.reference = "?q=2", .resolved = "http://a.example:8080/dir/page?q=2"},
        {.reference = "//CDN.example/v", .resolved = "http://cdn.example/v"},
        {.reference = "HTTPS://B.example:443/x", .resolved = "https://b.example/x"},
        {.reference = "vidéo 1.mp4", .resolved = "http://a.example:8080/dir/vid%C3%A9o%201.mp4"},
        {.reference = "..\\evil", .resolved = std::nullopt},
    };
    const auto base = parse_url("http://A.example:8080/dir/page?x");
    ASSERT_TRUE(base);
    for (const Case& c : cases) {
        const auto url = resolve_url(*base, c.reference);
        EXPECT_EQ(url ? std::optional(url->text) : std::nullopt, c.resolved) << c.reference;
    }
}

TEST(ParseHttpUrl, AcceptsOnlyHttpAndHttps) {
    EXPECT_EQ(parse_http_url("HTTPS://A.example/x")->text, "https://a.example/x");
    EXPECT_EQ(parse_http_url("http://a.example")->text, "http://a.example/");
    for (const char* input : {"ftp://a.example/x", "file:///etc/passwd", "ws://a.example/", "httpx://a.example/",
                              "/relative"})
        EXPECT_EQ(parse_http_url(input), std::nullopt) << input;
}

TEST(FormEncode, EncodesLikeAFormSerialiser) {
    struct Case {
        std::string input;
        std::string encoded;
    };
    const Case cases[] = {
        {.input = "", .encoded = ""},
        {.input = "AZaz09*-._", .encoded = "AZaz09*-._"},
        {.input = "my video title", .encoded = "my+video+title"},
        {.input = "/?&=()", .encoded = "%2F%3F%26%3D%28%29"},
        {.input = "+%~!'", .encoded = "%2B%25%7E%21%27"},
        {.input = "é€", .encoded = "%C3%A9%E2%82%AC"},
        {.input = std::string("a\0b\n", 4), .encoded = "a%00b%0A"},
    };
    for (const Case& c : cases) EXPECT_EQ(form_encode(c.input), c.encoded) << c.input;
}

}  // namespace
}  // namespace zuv_net
