/*
 * ASCII text helpers: case folding through `lower` for every case-insensitive comparison and
 * search, trimming by a byte set, lowercase hex, and quoting for messages. Bytes of 0x80 and above
 * are never escaped by `quoted`.
 */
#include "zuv/base/ascii.hpp"

#include <algorithm>

namespace zuv_base::ascii {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool same_letter(char x, char y) noexcept {
    return lower(x) == lower(y);
}

}  // namespace

std::string to_lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), lower);
    return out;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
    return std::ranges::equal(a, b, same_letter);
}

bool istarts_with(std::string_view text, std::string_view prefix) noexcept {
    // The size check comes first, so a prefix longer than the text is refused rather than compared
    // against a shorter slice.
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::size_t ifind(std::string_view text, std::string_view needle, std::size_t from) noexcept {
    // A start past the end gives npos. With an empty needle the match is at `from`, except at the
    // very end, where the match iterator equals end and reads as not found.
    if (from > text.size()) return std::string_view::npos;
    const auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), needle.begin(),
                                needle.end(), same_letter);
    return it == text.end() ? std::string_view::npos : static_cast<std::size_t>(it - text.begin());
}

std::string_view trim(std::string_view text, std::string_view set) noexcept {
    const std::size_t first = text.find_first_not_of(set);
    // Empty text, or text made only of `set` bytes, gives an empty view at its end. Past this
    // point `find_last_not_of` always finds a byte.
    if (first == std::string_view::npos) return text.substr(text.size());
    return text.substr(first, text.find_last_not_of(set) - first + 1);
}

std::string hex(std::span<const unsigned char> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        // The high nibble comes first: byte 0xA5 gives "a5".
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 0xF];
    }
    return out;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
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
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b == 0x7F) {
            out += "\\u{";
            if (b >= 0x10) out += kHexDigits[b >> 4];
            out += kHexDigits[b & 0xF];
            out += '}';
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

}  // namespace zuv_base::ascii
