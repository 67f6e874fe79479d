// UTF-8 decoding with replacement and Unicode white space.
#include "zuv/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace utf8 = zuv_base::utf8;

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // The trailing "\xc3" and "\x80" do not decode to white space, so trimming stops at them, and
    // a blank before them stays. Only leading and trailing white space goes; inner blanks such as
    // "a b" are kept.
    const Case cases[] = {
        {.name = "ascii blanks", .in = " \t\r\nhttps://a b\n ", .out = "https://a b"},
        {.name = "no-break and ideographic spaces", .in = "\u00a0\u3000x\u2003\u202f", .out = "x"},
        {.name = "only blanks", .in = " \u2028 ", .out = ""},
        {.name = "zero-width space is no white space", .in = "\u200bx\u200b", .out = "\u200bx\u200b"},
        {.name = "invalid bytes stay", .in = " \xff \xc3", .out = "\xff \xc3"},
        {.name = "stray continuation after a blank stays", .in = "a \x80", .out = "a \x80"},
        {.name = "empty", .in = "", .out = ""},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8::trim(c.in), c.out) << c.name;
}

// The result holds string_views into the argument. A run of mixed blanks, U+00A0 included, counts
// as one separator, and an all-blank input gives an empty vector rather than one empty piece.
TEST(Utf8, SplitWhiteSpaceDropsRunsOfBlanks) {
    EXPECT_EQ(utf8::split_white_space("  a \t\u00a0 bc\nd  "),
              (std::vector<std::string_view>{"a", "bc", "d"}));
    EXPECT_TRUE(utf8::split_white_space(" \u3000 ").empty());
}

// The first list includes U+0085 and the no-break spaces. The second list holds format characters
// such as the zero-width space and U+FEFF, which are not white space. The replacement character is
// not white space either, so undecodable bytes are never trimmed.
TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
    for (const char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680',
                             U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'})
        EXPECT_TRUE(utf8::is_white_space(c)) << static_cast<unsigned>(c);
    for (const char32_t c :
         {U'\b', U'\x0e', U'a', U'\u00ad', U'\u180e', U'\u200b', U'\u2060', U'\ufeff', utf8::replacement})
        EXPECT_FALSE(utf8::is_white_space(c)) << static_cast<unsigned>(c);
}

// r is the encoded replacement character. A truncated sequence ("\xE2\x82") becomes a single r.
// Bytes that cannot continue their lead become one r each: "\xC0\xAF" gives two, the surrogate
// three, and "\xF4\x90\x80\x80" four.
TEST(Utf8, ValidityAndLossyConversion) {
    struct Case {
        const char* name;
        std::string in;
        bool valid;
        std::string lossy;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {.name = "ascii and two-byte", .in = "a\u00e9", .valid = true, .lossy = "a\u00e9"},
        {.name = "four-byte", .in = "\U0001F600", .valid = true, .lossy = "\U0001F600"},
        {.name = "encoded replacement character", .in = r, .valid = true, .lossy = r},
        {.name = "lone continuation", .in = "a\x80z", .valid = false, .lossy = "a" + r + "z"},
        {.name = "truncated three-byte at end", .in = "a\xE2\x82", .valid = false, .lossy = "a" + r},
        {.name = "truncated sequence then ascii", .in = "\xE2\x82z", .valid = false, .lossy = r + "z"},
        {.name = "overlong", .in = "\xC0\xAF", .valid = false, .lossy = r + r},
        {.name = "surrogate", .in = "\xED\xA0\x80", .valid = false, .lossy = r + r + r},
        {.name = "above U+10FFFF", .in = "\xF4\x90\x80\x80", .valid = false, .lossy = r + r + r + r},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8::valid(c.in), c.valid) << c.name;
        EXPECT_EQ(utf8::lossy(c.in), c.lossy) << c.name;
    }
}

// pos starts at 0 and ends at the bytes consumed. "\xF0\x9F\x98" is a valid prefix, so all three
// bytes go into one replacement. "\xE0\x80" cannot continue, so only the lead byte is consumed.
TEST(Utf8, NextCodePointTakesTheMaximalSubpartOfAnIllFormedSequence) {
    struct Case {
        const char* name;
        std::string in;
        char32_t code;
        std::size_t length;
    };
    const Case cases[] = {
        {.name = "ascii", .in = "az", .code = U'a', .length = 1},
        {.name = "three-byte", .in = "\u20acz", .code = U'\u20ac', .length = 3},
        {.name = "largest code point", .in = "\U0010FFFF", .code = U'\U0010FFFF', .length = 4},
        {.name = "truncated four-byte", .in = "\xF0\x9F\x98z", .code = utf8::replacement, .length = 3},
        {.name = "bad second byte", .in = "\xE0\x80\x80", .code = utf8::replacement, .length = 1},
        {.name = "bad third byte", .in = "\xE2\x82z", .code = utf8::replacement, .length = 2},
        {.name = "invalid lead byte", .in = "\xFFz", .code = utf8::replacement, .length = 1},
    };
    for (const Case& c : cases) {
        std::size_t pos = 0;
        EXPECT_EQ(utf8::next_code_point(c.in, pos), c.code) << c.name;
        EXPECT_EQ(pos, c.length) << c.name;
    }
}

// The values straddle each encoding-length boundary (0x7F/0x80, 0x7FF/0x800, 0xFFFF/0x10000) plus
// U+0000 and the largest code point. Each encoding must be valid, decode back to the same value
// and be consumed exactly.
TEST(Utf8, AppendEncodesEveryLengthAndDecodesBack) {
    for (const char32_t c :
         {U'\0', U'\x7f', U'\u0080', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000', U'\U0010FFFF'}) {
        std::string out;
        utf8::append(out, c);
        std::size_t pos = 0;
        EXPECT_TRUE(utf8::valid(out)) << static_cast<unsigned>(c);
        EXPECT_EQ(utf8::next_code_point(out, pos), c) << static_cast<unsigned>(c);
        EXPECT_EQ(pos, out.size()) << static_cast<unsigned>(c);
    }
}

}  // namespace
