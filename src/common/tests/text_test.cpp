/*
 * Checks the text helpers through the names the application uses: trimming strips only the
 * characters in the white-space set, splitting drops runs of them, and the UTF-8 check and the
 * lossy conversion agree on which bytes are ill-formed. Each table row carries a name that is
 * streamed after its expectation.
 */
#include "zuv/desktop/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zuv_desktop::lossy_utf8;
using zuv_desktop::split_whitespace;
using zuv_desktop::trim;
using zuv_desktop::valid_utf8;

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {.name = "ascii blanks", .in = " \t\r\nhttps://a b\n ", .out = "https://a b"},
        {.name = "no-break and ideographic spaces", .in = "\u00a0\u3000x\u2003\u202f", .out = "x"},
        {.name = "only blanks", .in = " \u2028 ", .out = ""},
        {.name = "zero-width space is no white space", .in = "\u200bx\u200b", .out = "\u200bx\u200b"},
        {.name = "invalid bytes stay", .in = " \xff \xc3", .out = "\xff \xc3"},
        {.name = "empty", .in = "", .out = ""},
    };
    // Streaming the case's name makes a failing row identify itself in the test output.
    for (const Case& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.name;
}

TEST(Text, SplitWhitespaceDropsRunsOfBlanks) {
    // The no-break space U+00A0 sits inside the run between the tab and "bc", so it is absorbed
    // with the other blanks and no empty word appears.
    EXPECT_EQ(split_whitespace("  a \t\u00a0 bc\nd  "), (std::vector<std::string_view>{"a", "bc", "d"}));
    EXPECT_TRUE(split_whitespace(" \u3000 ").empty());
}

TEST(Text, Utf8ValidityAndLossyConversion) {
    struct Case {
        const char* name;
        std::string in;
        bool valid;
        std::string lossy;
    };
    // The UTF-8 encoding of U+FFFD, the replacement character, which stands in for each ill-formed
    // stretch.
    const std::string r = "\xEF\xBF\xBD";
    // A truncated sequence yields one replacement for all of its bytes. When a lead's second byte
    // is out of range, each byte is replaced separately: C0 is no lead, ED forbids A0, and F4
    // forbids 90.
    const Case cases[] = {
        {.name = "ascii and two-byte", .in = "a\u00e9", .valid = true, .lossy = "a\u00e9"},
        {.name = "four-byte", .in = "\U0001F600", .valid = true, .lossy = "\U0001F600"},
        {.name = "lone continuation", .in = "a\x80z", .valid = false, .lossy = "a" + r + "z"},
        {.name = "truncated three-byte at end", .in = "a\xE2\x82", .valid = false, .lossy = "a" + r},
        {.name = "truncated sequence then ascii", .in = "\xE2\x82z", .valid = false, .lossy = r + "z"},
        {.name = "overlong", .in = "\xC0\xAF", .valid = false, .lossy = r + r},
        {.name = "surrogate", .in = "\xED\xA0\x80", .valid = false, .lossy = r + r + r},
        {.name = "above U+10FFFF", .in = "\xF4\x90\x80\x80", .valid = false, .lossy = r + r + r + r},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(valid_utf8(c.in), c.valid) << c.name;
        EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.name;
    }
}

}  // namespace
