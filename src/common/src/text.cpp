#include "zuv/desktop/text.hpp"

#include <cstddef>
#include <cstdint>

namespace zuv_desktop {
namespace {

// One step of UTF-8 decoding: the code point (or -1 when ill-formed) and how many bytes it took. An
// ill-formed sequence takes its maximal subpart: the bytes that could still have begun a valid sequence.
struct Decoded {
    std::int32_t code;
    std::size_t length;
};

Decoded decode(std::string_view s, std::size_t at) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned lead = byte(at);
    if (lead < 0x80) return {static_cast<std::int32_t>(lead), 1};

    std::size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // allowed range of the second byte
    std::int32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = static_cast<std::int32_t>(lead & 0x1F);
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = static_cast<std::int32_t>(lead & 0x0F);
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = static_cast<std::int32_t>(lead & 0x07);
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {-1, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= s.size()) return {-1, i};
        const unsigned next = byte(at + i);
        const bool in_range = i == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
        if (!in_range) return {-1, i};
        code = (code << 6) | static_cast<std::int32_t>(next & 0x3F);
    }
    return {code, length};
}

bool is_white_space(std::int32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Where the first character that is not white space begins, from `at` on.
std::size_t skip_white(std::string_view s, std::size_t at) noexcept {
    while (at < s.size()) {
        const Decoded d = decode(s, at);
        if (!is_white_space(d.code)) break;
        at += d.length;
    }
    return at;
}

// Where the next white space begins, from `at` on.
std::size_t skip_word(std::string_view s, std::size_t at) noexcept {
    while (at < s.size()) {
        const Decoded d = decode(s, at);
        if (is_white_space(d.code)) break;
        at += d.length;
    }
    return at;
}

}  // namespace

std::string_view trim(std::string_view text) noexcept {
    const std::size_t begin = skip_white(text, 0);
    // The end of the last character that is not white space.
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        at = skip_word(text, at);
        end = at;
        at = skip_white(text, at);
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> words;
    for (std::size_t at = skip_white(text, 0); at < text.size(); at = skip_white(text, at)) {
        const std::size_t end = skip_word(text, at);
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

bool valid_utf8(std::string_view bytes) noexcept {
    for (std::size_t at = 0; at < bytes.size();) {
        const Decoded d = decode(bytes, at);
        if (d.code < 0) return false;
        at += d.length;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const Decoded d = decode(bytes, at);
        if (d.code < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(at, d.length));
        }
        at += d.length;
    }
    return out;
}

}  // namespace zuv_desktop
