/*
 * Text helpers for file names and messages. cp437_to_utf8 maps each byte of a code page 437 name
 * to one code point, and trim_ascii strips ASCII whitespace from both ends. first_chars cuts UTF-8
 * text to a number of characters without splitting one, and quoted wraps bytes in double quotes
 * with backslash escapes for error messages.
 */
#include "text.hpp"

#include <array>

namespace zuv_ytdlp::detail {
namespace {

// The characters trim_ascii strips: space, tab, newline, form feed and carriage return.
bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The 128 upper characters of code page 437.
constexpr std::array<char16_t, 128> cp437_high{
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x2229, 0x2208, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

}  // namespace

// Every byte becomes exactly one code point. Bytes below 0x80 pass through as the same ASCII
// character, and a byte such as 0x80 takes table entry 0. Empty input gives empty output, and the
// result is never shorter than the input.
std::string cp437_to_utf8(std::string_view bytes) {
    std::string out;
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        zuv_base::utf8::append(out, b < 0x80 ? char32_t{b} : char32_t{cp437_high[b - 0x80]});
    }
    return out;
}

// The result is a view into the caller's text, so that text must outlive it. Input made only of
// whitespace gives an empty view.
std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

// Advances a byte offset one code point at a time, so the cut never splits a character: "héllo"
// with count 2 gives "hé", three bytes. The loop stops early at the end of the text, and count 0
// gives an empty view.
std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) (void)zuv_base::utf8::next_code_point(text, at);
    return text.substr(0, at);
}

// Quote, backslash, newline, carriage return, tab and NUL get short backslash escapes, so a\b
// comes out as "a\\b". Each case continues the loop, skipping the generic handling below.
std::string quoted(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        if (b < 0x20 || b == 0x7F) {
            out += "\\u{";
            if (b >= 0x10) out += hex[b >> 4];
            out += hex[b & 0xF];
            out += '}';
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

}  // namespace zuv_ytdlp::detail
