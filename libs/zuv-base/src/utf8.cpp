/*
 * Decodes and encodes UTF-8 one code point at a time, and builds validation, lossy repair,
 * trimming and splitting on white space on top of the single decoder `decode`. Every walk advances
 * by the length `decode` reports, which is at least 1, so each loop makes progress and an
 * ill-formed stretch is consumed as its maximal subpart. White space is judged on decoded code
 * points, and ill-formed bytes are never white space, so they stay inside words.
 */
#include "zuv/base/utf8.hpp"

namespace zuv_base::utf8 {
namespace {

constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

// One step of decoding: the code point and how many bytes it took. An ill-formed sequence takes its
// maximal subpart.
struct Decoded {
    char32_t code;
    // Never zero: it counts at least the lead byte, so callers that add it to their position
    // always advance.
    std::size_t length;
    bool valid;
};

// Expects at < s.size(). Bytes past the lead are read only while they remain. Example: E2 82 AC
// gives code 0x2, then 0x82, then 0x20AC, with length 3 and valid.
Decoded decode(std::string_view s, std::size_t at) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned lead = byte(at);
    if (lead < 0x80) return {lead, 1, true};

    std::size_t length = 0;
    // The narrower second-byte ranges set for E0, ED, F0 and F4 reject overlong forms, surrogates
    // and values above 0x10FFFF, as UTF-8 requires.
    unsigned low = 0x80, high = 0xBF;  // allowed range of the second byte
    char32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {replacement, 1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        // The input ends inside the sequence, so the i bytes seen so far form one ill-formed unit:
        // E2 82 at the end takes 2.
        if (at + i >= s.size()) return {replacement, i, false};
        const unsigned next = byte(at + i);
        const bool in_range = i == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
        // The offending byte is not consumed, so it starts the next step. E2 41 takes 1 byte, and
        // 41 then decodes as itself.
        if (!in_range) return {replacement, i, false};
        code = (code << 6) | (next & 0x3Fu);
    }
    return {code, length, true};
}

// Whether the sequence at `at` is white space; ill-formed bytes are not.
bool white_at(std::string_view s, std::size_t at, std::size_t& length) noexcept {
    const Decoded d = decode(s, at);
    length = d.length;
    return d.valid && is_white_space(d.code);
}

// Where the first character that is not white space begins, from `at` on.
std::size_t skip_white(std::string_view s, std::size_t at) noexcept {
    std::size_t length = 0;
    while (at < s.size() && white_at(s, at, length)) at += length;
    return at;
}

// Where the next white space begins, from `at` on.
std::size_t skip_word(std::string_view s, std::size_t at) noexcept {
    std::size_t length = 0;
    while (at < s.size() && !white_at(s, at, length)) at += length;
    return at;
}

}  // namespace

char32_t next_code_point(std::string_view s, std::size_t& pos) noexcept {
    // Expects pos < s.size(). Ill-formed input still moves pos forward by at least one byte, and
    // the code returned for it is `replacement`.
    const Decoded d = decode(s, pos);
    pos += d.length;
    return d.code;
}

// Does no range check on c. Example: 0xE9 takes the two-byte branch, giving 0xC0|3 = 0xC3 and
// 0x80|0x29 = 0xA9.
void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool valid(std::string_view bytes) noexcept {
    for (std::size_t at = 0; at < bytes.size();) {
        const Decoded d = decode(bytes, at);
        if (!d.valid) return false;
        at += d.length;
    }
    return true;
}

// Each ill-formed maximal subpart becomes one kReplacementBytes. The result can outgrow the
// reserve, because a single bad byte turns into three.
std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const Decoded d = decode(bytes, at);
        out.append(d.valid ? bytes.substr(at, d.length) : kReplacementBytes);
        at += d.length;
    }
    return out;
}

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim(std::string_view text) noexcept {
    const std::size_t begin = skip_white(text, 0);
    // The end of the last character that is not white space.
    std::size_t end = begin;
    // Alternates runs of words and runs of white space. end is set after each word, so trailing
    // white space is left out. Example " a b ": begin is 1, end becomes 2 and then 4, and the
    // result is "a b".
    for (std::size_t at = begin; at < text.size();) {
        at = skip_word(text, at);
        end = at;
        at = skip_white(text, at);
    }
    return text.substr(begin, end - begin);
}

// The views point into text, which must outlive them. Empty or all-white input gives no words.
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    for (std::size_t at = skip_white(text, 0); at < text.size(); at = skip_white(text, at)) {
        const std::size_t end = skip_word(text, at);
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

}  // namespace zuv_base::utf8
