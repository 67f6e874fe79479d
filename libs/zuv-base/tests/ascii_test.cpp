// ASCII case, search, trimming and quoting.
#include "zuv/base/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace ascii = zuv_base::ascii;

TEST(Ascii, CaseIsFoldedForAsciiLettersOnly) {
    // Only A-Z are folded. The bytes of Ä and ß pass through unchanged, and so do @ [ ` {, which
    // border the letter ranges.
    EXPECT_EQ(ascii::to_lower("Content-TYPE: Ä ß @[`{"), "content-type: Ä ß @[`{");
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // "@" and "`" differ by the same bit as a letter's two cases, yet iequals keeps them apart, as
    // it does É and é.
    const Case cases[] = {
        {"Location", "location", true},
        {"", "", true},
        {"range", "rang", false},
        {"É", "é", false},
        {"@", "`", false},
        {"[", "{", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ascii::iequals(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    // The prefix test folds case too, and a text shorter than the prefix fails.
    EXPECT_TRUE(ascii::istarts_with("HTTPS://a/", "https://"));
    EXPECT_FALSE(ascii::istarts_with("http", "https://"));
}

TEST(Ascii, FindIgnoresCaseFromThePlaceGiven) {
    struct Case {
        const char* text;
        const char* needle;
        std::size_t from;
        std::size_t at;
    };
    // Results count from the start of text, not from `from`. A `from` at or beyond the end gives
    // npos rather than failing.
    const Case cases[] = {
        {"keep-Alive, Close", "close", 0, 12},          {"close close", "CLOSE", 1, 6},
        {"chunked", "gzip", 0, std::string_view::npos}, {"abc", "abcd", 0, std::string_view::npos},
        {"abc", "c", 3, std::string_view::npos},        {"abc", "c", 7, std::string_view::npos},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ascii::ifind(c.text, c.needle, c.from), c.at) << c.text << " / " << c.needle;
}

TEST(Ascii, TrimRemovesOnlyTheBytesOfTheSet) {
    struct Case {
        const char* name;
        std::string in;
        std::string_view set;
        std::string out;
    };
    // kBlanks holds space and tab but no line ends. kWhiteSpace takes CR, LF and form feed but not
    // vertical tab.
    const Case cases[] = {
        {.name = "blanks", .in = " \t100 \t", .set = ascii::kBlanks, .out = "100"},
        {.name = "a line end is no blank", .in = " 100\r\n", .set = ascii::kBlanks, .out = "100\r\n"},
        {.name = "white space", .in = "\f\r\n key \t\n", .set = ascii::kWhiteSpace, .out = "key"},
        {.name = "vertical tab stays", .in = "\vkey\v", .set = ascii::kWhiteSpace, .out = "\vkey\v"},
        {.name = "inner blanks stay", .in = " a b ", .set = ascii::kBlanks, .out = "a b"},
        {.name = "only blanks", .in = " \t ", .set = ascii::kBlanks, .out = ""},
        {.name = "no-break space is not ASCII", .in = "\u00a0x", .set = ascii::kWhiteSpace, .out = "\u00a0x"},
    };
    for (const Case& c : cases) EXPECT_EQ(ascii::trim(c.in, c.set), c.out) << c.name;
}

TEST(Ascii, HexWritesTwoLowerCaseDigitsPerByte) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    EXPECT_EQ(ascii::hex(bytes), "000fa0ff5c");
    EXPECT_EQ(ascii::hex({}), "");
}

TEST(Ascii, QuotedEscapesQuotesBackslashesAndControls) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"MP3", "\"MP3\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\t", "\"\\n\\r\\t\""},
        {std::string("\0", 1), "\"\\0\""},
        {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
        {"é \xff", "\"é \xff\""},
        {"", "\"\""},
    };
    for (const Case& c : cases) EXPECT_EQ(ascii::quoted(c.in), c.out) << c.out;
}

}  // namespace
