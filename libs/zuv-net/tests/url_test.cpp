#include "zuv/net/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zuv_net {
namespace {

// What every normalised address is: ASCII without blanks, controls or backslashes, read back as itself
// (a third reading too), and with the query its text shows.
void expect_sound(const Url& url, const std::string& name) {
    for (const char c : url.text) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte > 0x20 && byte < 0x7F && c != '\\')
            << name << ": byte " << int(byte) << " in " << url.text;
    }
    const auto again = parse_url(url.text);
    ASSERT_TRUE(again) << name << ": " << url.text;
    EXPECT_EQ(again->text, url.text) << name;
    EXPECT_EQ(again->host, url.host) << name;
    EXPECT_EQ(parse_url(again->text)->text, url.text) << name;
    const std::string before_fragment = url.text.substr(0, url.text.find('#'));
    const auto mark = before_fragment.find('?');
    const auto shown =
        mark == std::string::npos ? std::nullopt : std::optional(before_fragment.substr(mark + 1));
    EXPECT_EQ(url.query, shown) << name;
}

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
        expect_sound(*url, c.name);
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
        "https://b\xC3\xBC\xFF"
        "cher.de/",  // not UTF-8: no international name
    };
    for (const char* input : refused) EXPECT_EQ(parse_url(input), std::nullopt) << '"' << input << '"';
}

TEST(ParseUrl, ReadsAddressesUpToItsLimit) {
    const std::string base = "https://a.example/";
    const std::string longest = base + std::string(kLongestUrl - base.size(), 'a');
    const auto read = parse_url(longest);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text, longest);
    EXPECT_FALSE(too_long_for_url(longest));
    // One byte more, or more only once encoded ("é" is "%C3%A9"), and the address is refused for its length.
    std::string encoded_past = base;
    while (encoded_past.size() < kLongestUrl / 3 + 100) encoded_past += "\xC3\xA9";
    for (const std::string& text : {longest + "a", encoded_past}) {
        EXPECT_EQ(parse_url(text), std::nullopt);
        EXPECT_TRUE(too_long_for_url(text));
    }
    // Other refusals are not for the length.
    EXPECT_FALSE(too_long_for_url("https://a.example/\x01"));
    EXPECT_FALSE(too_long_for_url("a.example/v"));
}

TEST(ParseUrl, ReportsUserInformation) {
    struct Case {
        const char* input;
        bool has_userinfo;
        const char* text;
    };
    const Case cases[] = {
        {.input = "http://user:secret@a.example/",
         .has_userinfo = true,
         .text = "http://user:secret@a.example/"},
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
        expect_sound(*url, c.input);
    }
}

// Inputs that broke the properties above, each with the text it must give (none: refused).
TEST(ParseUrl, KeepsItsPropertiesOnHostileInputs) {
    struct Case {
        const char* name;
        std::string input;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {.name = "NUL in the authority",
         .input = std::string("http://user\0@b.example/", 23),
         .text = std::nullopt},
        {.name = "NUL in the path", .input = std::string("http://a.example/x\0y", 20), .text = std::nullopt},
        {.name = "control in the path", .input = "http://a.example/x\x01y", .text = std::nullopt},
        {.name = "controls around the address dropped",
         .input = "\x01http://a.example/x \x01",
         .text = "http://a.example/x"},
        {.name = "DEL at the end", .input = "http://a.example/x\x7F", .text = std::nullopt},
        {.name = "DEL in the query", .input = "http://a.example/?a\x7F", .text = std::nullopt},
        {.name = "DEL in the user", .input = "http://u\x7F@a.example/", .text = std::nullopt},
        {.name = "line break inside the host", .input = "http://a.exa\nmple/", .text = "http://a.example/"},
        {.name = "encoded DEL in the host", .input = "http://%7F.example/", .text = std::nullopt},
        {.name = "encoded control in the host", .input = "http://a%01.example/", .text = std::nullopt},
        {.name = "encoded percent in the host", .input = "http://%2531.example/", .text = std::nullopt},
        {.name = "encoded bar in the host", .input = "http://a%7Cb.example/", .text = std::nullopt},
        {.name = "IPv6 zone, written without it", .input = "http://[fe80::1%25eth0]/", .text = std::nullopt},
        {.name = "encoded numeric host", .input = "http://%31%32%37.1/", .text = "http://127.0.0.1/"},
        {.name = "encoded hexadecimal host",
         .input = "http://%30x7f.1:8080/",
         .text = "http://127.0.0.1:8080/"},
        {.name = "encoded letters of a name",
         .input = "http://a.EXAMPLE.%63om/",
         .text = "http://a.example.com/"},
        {.name = "encoded international name",
         .input = "http://%E2%82%AC.example/",
         .text = "http://xn--lzg.example/"},
        {.name = "non-ASCII user and password",
         .input = "http://us\xC3\xA9r:p\xC3\xA4ss@a.example/",
         .text = "http://us%C3%A9r:p%C3%A4ss@a.example/"},
        {.name = "blank in the user",
         .input = "http://us er@a.example/",
         .text = "http://us%20er@a.example/"},
        {.name = "'@' in the path is no user",
         .input = "http://a.example/\xC3\xA9@x",
         .text = "http://a.example/%C3%A9@x"},
        {.name = "empty query", .input = "http://a.example/x?", .text = "http://a.example/x"},
        {.name = "empty query before a fragment",
         .input = "http://a.example/x?#f",
         .text = "http://a.example/x#f"},
        {.name = "empty fragment", .input = "http://a.example/x#", .text = "http://a.example/x"},
        {.name = "non-ASCII fragment",
         .input = "http://a.example/#\xC3\xA9",
         .text = "http://a.example/#%C3%A9"},
    };
    for (const Case& c : cases) {
        const auto url = parse_url(c.input);
        EXPECT_EQ(url ? std::optional(url->text) : std::nullopt, c.text) << c.name;
        if (url) expect_sound(*url, c.name);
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
        expect_sound(*url, c.input);
    }
    // The plain form is resolved, the encoded one left standing.
    EXPECT_EQ(parse_url("https://a.example/r/../o")->path, "/o");
    EXPECT_EQ(parse_url("https://a.example/r/%2e%2e/o")->path, "/r/%2e%2e/o");
}

TEST(ResolveUrl, ResolvesReferencesAgainstABase) {
    struct Case {
        std::string reference;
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
        {.reference = std::string("/a\0b", 4), .resolved = std::nullopt},
        {.reference = "/\x7F", .resolved = std::nullopt},
        {.reference = "/x?", .resolved = "http://a.example:8080/x"},
    };
    const auto base = parse_url("http://A.example:8080/dir/page?x");
    ASSERT_TRUE(base);
    for (const Case& c : cases) {
        const auto url = resolve_url(*base, c.reference);
        EXPECT_EQ(url ? std::optional(url->text) : std::nullopt, c.resolved) << c.reference;
        if (url) expect_sound(*url, c.reference);
    }
}

TEST(ParseHttpUrl, AcceptsOnlyHttpAndHttps) {
    EXPECT_EQ(parse_http_url("HTTPS://A.example/x")->text, "https://a.example/x");
    EXPECT_EQ(parse_http_url("http://a.example")->text, "http://a.example/");
    for (const char* input :
         {"ftp://a.example/x", "file:///etc/passwd", "ws://a.example/", "httpx://a.example/", "/relative"})
        EXPECT_EQ(parse_http_url(input), std::nullopt) << input;
}

TEST(ParseOpaqueUrl, ReadsASchemeAndItsTextAsABrowserDoes) {
    struct Case {
        const char* name;
        std::string input;
        std::optional<std::string> text;  // none: refused
        std::string body = {};
    };
    const Case cases[] = {
        {.name = "as it is",
         .input = "mailto:a@b.example",
         .text = "mailto:a@b.example",
         .body = "a@b.example"},
        {.name = "scheme in lower case", .input = "TEL:+100", .text = "tel:+100", .body = "+100"},
        {.name = "blanks around dropped",
         .input = " \x01mailto:a@b.example\t ",
         .text = "mailto:a@b.example",
         .body = "a@b.example"},
        {.name = "line breaks and tabs inside dropped",
         .input = "mailto:a@b.exa\nm\tple",
         .text = "mailto:a@b.example",
         .body = "a@b.example"},
        {.name = "blanks and non-ASCII encoded",
         .input = "mailto:a@b.example?subject=Caf\xC3\xA9 <now>",
         .text = "mailto:a@b.example?subject=Caf%C3%A9%20%3Cnow%3E",
         .body = "a@b.example?subject=Caf%C3%A9%20%3Cnow%3E"},
        {.name = "encoding kept", .input = "tel:%2B1", .text = "tel:%2B1", .body = "%2B1"},
        {.name = "control inside", .input = "tel:+1\x01-2", .text = std::nullopt},
        {.name = "NUL inside", .input = std::string("tel:+1\0-2", 9), .text = std::nullopt},
        {.name = "DEL inside", .input = "mailto:a\x7F@b", .text = std::nullopt},
        {.name = "backslash", .input = "mailto:a\\b@c", .text = std::nullopt},
        {.name = "nothing after the scheme", .input = "mailto:", .text = std::nullopt},
        {.name = "only blanks after the scheme", .input = "mailto: \n", .text = std::nullopt},
        {.name = "no scheme", .input = ":x", .text = std::nullopt},
        {.name = "no colon", .input = "a@b.example", .text = std::nullopt},
        {.name = "not a scheme", .input = "a b:c", .text = std::nullopt},
    };
    for (const Case& c : cases) {
        const auto url = parse_opaque_url(c.input);
        EXPECT_EQ(url ? std::optional(url->text) : std::nullopt, c.text) << c.name;
        if (!url) continue;
        EXPECT_EQ(url->body, c.body) << c.name;
        EXPECT_EQ(url->text, url->scheme + ":" + url->body) << c.name;
    }
}

TEST(PercentDecode, DecodesOnlyWellFormedEscapes) {
    EXPECT_EQ(percent_decode("%61ttach%3D%2fx%2Fy"), "attach=/x/y");
    EXPECT_EQ(percent_decode("%2561"), "%61") << "one reading decodes once";
    EXPECT_EQ(percent_decode("100% %g1 %4"), "100% %g1 %4");
    EXPECT_EQ(percent_decode("%00%FF"), std::string("\0\xFF", 2));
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
