#include "text.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>

namespace zuv_fetch::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool continuation_in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// The range of the second byte and the number of continuation bytes for a lead byte; false for a byte
// that cannot start a sequence.
bool lead_info(unsigned char b, unsigned char& lo, unsigned char& hi, int& extra) {
    lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) return extra = 1, true;
    if (b == 0xE0) return lo = 0xA0, extra = 2, true;
    if (b == 0xED) return hi = 0x9F, extra = 2, true;
    if (b >= 0xE1 && b <= 0xEF) return extra = 2, true;
    if (b == 0xF0) return lo = 0x90, extra = 3, true;
    if (b >= 0xF1 && b <= 0xF3) return extra = 3, true;
    if (b == 0xF4) return hi = 0x8F, extra = 3, true;
    return false;
}

locale_t utf8_locale() {
    // Built into glibc; created once and never freed.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

// The code point at `pos`, or nothing for a malformed sequence; `pos` moves past the sequence (for a
// malformed one, past its longest valid beginning, at least one byte).
std::optional<char32_t> decode(std::string_view s, std::size_t& pos) {
    const auto b = static_cast<unsigned char>(s[pos++]);
    if (b < 0x80) return b;
    unsigned char lo = 0, hi = 0;
    int extra = 0;
    if (!lead_info(b, lo, hi, extra)) return std::nullopt;
    char32_t c = b & (0x3F >> extra);
    for (int i = 0; i < extra; ++i) {
        if (pos >= s.size()) return std::nullopt;
        const auto cb = static_cast<unsigned char>(s[pos]);
        if (!continuation_in(cb, i == 0 ? lo : 0x80, i == 0 ? hi : 0xBF)) return std::nullopt;
        c = (c << 6) | (cb & 0x3F);
        ++pos;
    }
    return c;
}

}  // namespace

char32_t next_code_point(std::string_view s, std::size_t& pos) { return decode(s, pos).value_or(kReplacement); }

void append_utf8(std::string& out, char32_t c) {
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

bool valid_utf8(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();)
        if (!decode(s, pos)) return false;
    return true;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) append_utf8(out, next_code_point(s, pos));
    return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string to_lower(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const char32_t c = next_code_point(utf8, pos);
        const locale_t locale = utf8_locale();
        if (!locale) {  // no Unicode tables: ASCII only
            append_utf8(out, c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c);
            continue;
        }
        append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale)));
    }
    return out;
}

std::string_view trim_start(std::string_view utf8) {
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        std::size_t next = pos;
        if (!is_white_space(next_code_point(utf8, next))) break;
        pos = next;
    }
    return utf8.substr(pos);
}

std::string_view trim_end(std::string_view utf8) {
    // Walk forward, remembering where the last non-space code point ended.
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        if (!is_white_space(next_code_point(utf8, pos))) end = pos;
    }
    return utf8.substr(0, end);
}

std::string_view trim(std::string_view utf8) { return trim_end(trim_start(utf8)); }

bool visible_ascii(std::string_view s) {
    return std::ranges::all_of(s, [](char ch) {
        const auto b = static_cast<unsigned char>(ch);
        return b == '\t' || (b >= 32 && b <= 126);
    });
}

namespace {
char lower_byte(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }
}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_byte(x) == lower_byte(y); });
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), lower_byte);
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace zuv_fetch::text
