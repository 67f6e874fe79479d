// Request headers, the checks on an answer and the header readers.
#include <gtest/gtest.h>

#include <algorithm>

#include "http.hpp"

using namespace zuv_fetch::http;

namespace {

// Turns a check's result into its refusal text, or "" when the check accepted. It also requires
// that every refusal has kind GiveUp, so a refusal of any other kind fails the calling test even
// when the text matches.
std::string refusal(const std::expected<void, Fail>& r) {
    if (r) return "";
    EXPECT_EQ(r.error().kind, FailKind::GiveUp);
    return r.error().text;
}

}  // namespace

// header_map must lower-case every name and drop Range and If-Range in any spelling. It must
// replace Accept-Encoding with "identity", and keep UTF-8 bytes, a tab and an empty string in
// values unchanged.
TEST(HeaderMap, ChecksNamesAndValuesAndFixesRangeAndEncoding) {
    auto headers = header_map({
        {"User-Agent", "zuv-desktop/1.1.0"},
        {"Range", "bytes=5-"},
        {"if-range", "\"x\""},
        {"Accept-Encoding", "gzip, br"},
        {"X-Raw", "caf\xC3\xA9\tok"},
        {"x-empty", ""},
    });
    ASSERT_TRUE(headers) << headers.error().text();
    // Collected into a std::map so that the order header_map returns its entries in does not
    // matter to the comparison.
    std::map<std::string, std::string> got;
    for (const auto& h : *headers) got.emplace(h.name, h.value);
    const std::map<std::string, std::string> expected = {
        {"accept-encoding", "identity"},
        {"user-agent", "zuv-desktop/1.1.0"},
        {"x-empty", ""},
        {"x-raw", "caf\xC3\xA9\tok"},
    };
    EXPECT_EQ(got, expected);
    // emplace keeps only the first of two equal names, so the map alone could hide a duplicate.
    // This size check proves header_map itself returned exactly four entries.
    EXPECT_EQ(headers->size(), expected.size());

    // Two spellings of one name: one value survives.
    auto twice = header_map({{"X-A", "1"}, {"x-a", "2"}});
    ASSERT_TRUE(twice);
    // Counts entries by projecting onto Header::name. Only the count is checked, not whether "1"
    // or "2" survived.
    EXPECT_EQ(std::ranges::count(*twice, std::string("x-a"), &zuv_net::Header::name), 1);
}

// Each bad header follows a good one, so a refusal cannot come from checking only the first entry.
// Values with LF, CR, NUL or DEL are refused, and so are names with a space, a colon, nothing at
// all or a non-ASCII byte.
TEST(HeaderMap, RefusesWhatMayNotBeSent) {
    struct Case {
        std::string name;
        std::string value;
    };
    // The NUL case needs the explicit length 3; built from the literal alone, the string would end
    // at the NUL and hold just "a".
    const Case cases[] = {
        {"X-Evil", "a\nInjected: 1"},
        {"X-Evil", "a\rb"},
        {"X-Evil", std::string("a\0b", 3)},
        {"X-Evil", "a\x7F"},
        {"Bad Name", "v"},
        {"Bad:Name", "v"},
        {"", "v"},
        {"N\xC3\xA9", "v"},
    };
    for (const Case& c : cases) {
        auto headers = header_map({{"A-Good", "1"}, {c.name, c.value}});
        ASSERT_FALSE(headers) << c.name;
        // The refusal names the offending header by its name as given, before any lower-casing.
        EXPECT_EQ(headers.error().text(), "invalid request: bad header " + c.name);
    }
}

// The scheme is matched without regard to case. Relative paths, an empty string, file:, ftp: and
// "http:host" without the two slashes are all refused.
TEST(ParseUrl, AcceptsOnlyAbsoluteHttpAddresses) {
    EXPECT_TRUE(parse_url("http://127.0.0.1/v.mp4"));
    EXPECT_TRUE(parse_url("HTTPS://Example.COM/v.mp4"));
    for (const char* refused :
         {"ftp://127.0.0.1/v.mp4", "/v.mp4", "v.mp4", "", "file:///etc/passwd", "http:host"})
        EXPECT_FALSE(parse_url(refused)) << refused;
}

// Content-Encoding passes only when it is exactly "identity" in any case; no trimming is done, and
// lists and empty values are refused. A value with non-ASCII bytes is ignored. Content-Type is
// compared without its parameters and outer spaces, ignoring case, and the refusal shows it in its
// original case.
TEST(CheckType, RefusesEncodingsAndPageTypes) {
    struct Case {
        const char* name;
        Headers headers;
        std::string refusal;  // empty: accepted
    };
    const Case cases[] = {
        {.name = "plain media", .headers = {{"Content-Type", "video/mp4"}}, .refusal = ""},
        {.name = "no type", .headers = {}, .refusal = ""},
        {.name = "gzip", .headers = {{"Content-Encoding", "gzip"}}, .refusal = "unexpected encoding gzip"},
        {.name = "identity in capitals", .headers = {{"Content-Encoding", "IDENTITY"}}, .refusal = ""},
        {.name = "identity in a list",
         .headers = {{"Content-Encoding", "identity, gzip"}},
         .refusal = "unexpected encoding identity, gzip"},
        {.name = "identity with a space",
         .headers = {{"Content-Encoding", " identity"}},
         .refusal = "unexpected encoding  identity"},
        {.name = "empty encoding", .headers = {{"Content-Encoding", ""}}, .refusal = "unexpected encoding "},
        {.name = "unreadable encoding ignored",
         .headers = {{"Content-Encoding", "g\xC3\xBCzip"}},
         .refusal = ""},
        {.name = "html with parameter",
         .headers = {{"Content-Type", "Text/HTML; charset=utf-8"}},
         .refusal = "not media: Text/HTML"},
        {.name = "xhtml",
         .headers = {{"content-type", " application/xhtml+xml "}},
         .refusal = "not media: application/xhtml+xml"},
        {.name = "json",
         .headers = {{"Content-Type", "application/json"}},
         .refusal = "not media: application/json"},
        {.name = "json variant passes", .headers = {{"Content-Type", "application/ld+json"}}, .refusal = ""},
        {.name = "unreadable type passes", .headers = {{"Content-Type", "text/html\xFF"}}, .refusal = ""},
    };
    // Each failure message carries the case name, so a failing row can be found in the table.
    for (const Case& c : cases) EXPECT_EQ(refusal(check_type(c.headers)), c.refusal) << c.name;
}

// check_head looks at the first bytes of a body. It skips a UTF-8 BOM and white space (space, LF,
// CR, FF, tab), then matches a doctype, <html, <head, <body or #EXTM3U, ignoring case. Heads
// shorter than the whole marker pass, for example the 12-byte "<!doctype ht" and the 4-byte
// "<htm".
TEST(CheckHead, RefusesEmptyPageAndPlaylistBodies) {
    struct Case {
        const char* name;
        std::string head;
        std::string refusal;
    };
    const std::string page = "not media: page or playlist body";
    // The MP4 bytes start with NULs, so the string is built with its length of 12; otherwise it
    // would be empty and would hit the "empty body" case instead.
    const Case cases[] = {
        {.name = "empty", .head = "", .refusal = "empty body"},
        {.name = "media bytes",
         .head = std::string("\x00\x00\x00\x18"
                             "ftypmp42",
                             12),
         .refusal = ""},
        {.name = "BOM, line feeds, doctype in capitals",
         .head = "\xEF\xBB\xBF\n\n<!DOCTYPE HTML><html>",
         .refusal = page},
        {.name = "html", .head = "  <HtMl lang=en>", .refusal = page},
        {.name = "head", .head = "\r\n\f\t<head>", .refusal = page},
        {.name = "body", .head = "<body>", .refusal = page},
        {.name = "playlist", .head = "#EXTM3U\n#EXT-X-VERSION:3", .refusal = page},
        {.name = "12 bytes of a doctype", .head = "<!doctype ht", .refusal = ""},
        {.name = "only white space", .head = " \n\t", .refusal = ""},
        {.name = "short rest", .head = "<htm", .refusal = ""},
        {.name = "two-byte body", .head = "\xEF\xBB", .refusal = ""},
        {.name = "other markup", .head = "<?xml version=\"1.0\"?>", .refusal = ""},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(check_head(c.head)), c.refusal) << c.name;
}

// content_length accepts only ASCII digits with an optional leading '+', over the full uint64
// range. 18446744073709551616 is one past UINT64_MAX and must be refused, not wrapped to 0.
// Spaces, '-', hex, exponents and non-ASCII digits are refused, and a missing header gives
// nullopt.
TEST(HeaderReaders, ParseStrictly) {
    struct Case {
        std::string value;
        std::optional<std::uint64_t> length;
    };
    const Case lengths[] = {
        {"1000", 1000},
        {"+7", 7},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"١٢", std::nullopt},
    };
    for (const Case& c : lengths)
        EXPECT_EQ(content_length({{"Content-Length", c.value}}), c.length) << c.value;
    EXPECT_EQ(content_length({}), std::nullopt);

    // content_range requires the exact, case-sensitive prefix "bytes " and a '-' before the '/'.
    // It keeps the start and the total ("*" gives no total). The end is not read ("-x" passes),
    // while spaces and '+' are allowed around the numbers.
    struct RangeCase {
        std::string value;
        std::optional<ContentRange> range;
    };
    // Each expected value holds the start first and then the total, for example 100 and 1000 from
    // "bytes 100-199/1000".
    const RangeCase ranges[] = {
        {"bytes 100-199/1000", ContentRange{100, 1000}},
        {"bytes 100-199/*", ContentRange{100, std::nullopt}},
        {"bytes  +100 -x/ 1000 ", ContentRange{100, 1000}},
        {"bytes 0-0/1", ContentRange{0, 1}},
        {"Bytes 100-199/1000", std::nullopt},
        {"bytes=100-199/1000", std::nullopt},
        {"bytes 100-199", std::nullopt},
        {"bytes 100/1000", std::nullopt},
        {"bytes -5/1000", std::nullopt},
        {"bytes */1000", std::nullopt},
        {"bytes 1/2-3", std::nullopt},
    };
    for (const RangeCase& c : ranges)
        EXPECT_EQ(content_range({{"Content-Range", c.value}}), c.range) << c.value;
}

// validator returns a strong ETag when there is one. A weak (W/) ETag or one with a non-ASCII byte
// falls back to Last-Modified. An empty ETag is returned as the empty string, and a weak ETag
// alone gives nullopt.
TEST(HeaderReaders, ValidatorPrefersAStrongEtag) {
    struct Case {
        const char* name;
        Headers headers;
        std::optional<std::string> validator;
    };
    const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
    const Case cases[] = {
        {.name = "strong etag",
         .headers = {{"ETag", "\"abc\""}, {"Last-Modified", date}},
         .validator = "\"abc\""},
        {.name = "weak etag", .headers = {{"ETag", "W/\"abc\""}, {"Last-Modified", date}}, .validator = date},
        {.name = "empty etag", .headers = {{"ETag", ""}, {"Last-Modified", date}}, .validator = ""},
        {.name = "unreadable etag",
         .headers = {{"ETag", "\"\xFF\""}, {"Last-Modified", date}},
         .validator = date},
        {.name = "only last-modified", .headers = {{"Last-Modified", date}}, .validator = date},
        {.name = "weak only", .headers = {{"ETag", "W/\"abc\""}}, .validator = std::nullopt},
        {.name = "none", .headers = {}, .validator = std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(validator(c.headers), c.validator) << c.name;
}

// The form is "HTTP <code> <phrase>"; a code with no known phrase, such as 599, gets "<unknown
// status code>".
TEST(StatusText, UsesTheStandardPhrase) {
    EXPECT_EQ(status_text(403), "HTTP 403 Forbidden");
    EXPECT_EQ(status_text(503), "HTTP 503 Service Unavailable");
    EXPECT_EQ(status_text(599), "HTTP 599 <unknown status code>");
}

// Each Error case has a fixed prefix. AllLinksFailed joins its per-link texts with "; ".
TEST(ErrorText, ShowsEachCase) {
    using zuv_fetch::Error;
    EXPECT_EQ(Error::cancelled().text(), "cancelled");
    EXPECT_EQ(Error::invalid_request("no link").text(), "invalid request: no link");
    EXPECT_EQ(Error(Error::AllLinksFailed{{"link 1: not an http(s) link", "link 2 (h): HTTP 403 Forbidden"}})
                  .text(),
              "download failed: link 1: not an http(s) link; link 2 (h): HTTP 403 Forbidden");
    // Error::io takes the path first and the error code in a second call. An invalid UTF-8 byte in
    // the path is shown as U+FFFD, followed by the system message for the code.
    EXPECT_EQ(Error::io("/d/\xFFv.part")(std::make_error_code(std::errc::no_space_on_device)).text(),
              "/d/\uFFFDv.part: No space left on device");
    EXPECT_EQ(Error::process("ffmpeg wrote no file").text(),
              "could not process the media: ffmpeg wrote no file");
}
