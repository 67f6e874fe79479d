/*
 * Turns text into the forms the fetcher needs. A path's native bytes become UTF-8 with malformed
 * sequences replaced. Text is lower-cased one code point at a time through a "C.UTF-8" locale,
 * which is created on first use and falls back to ASCII letters when it cannot be made. A header
 * value passes when it is printable ASCII or TAB, and a list of strings can be joined with a
 * separator.
 */
#include "text.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "zuv/base/utf8.hpp"

namespace zuv_fetch::text {
namespace {

locale_t utf8_locale() {
    // Built into glibc; created once and never freed.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
    return zuv_base::utf8::lossy(path.native());
}

std::string to_lower(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const char32_t c = zuv_base::utf8::next_code_point(utf8, pos);
        // The static locale is made only on the first call, so fetching it on every code point
        // costs only the read.
        const locale_t locale = utf8_locale();
        // When newlocale returned null, only A to Z are mapped and every other code point, ASCII
        // or not, is appended unchanged.
        if (!locale) {  // no Unicode tables: ASCII only
            zuv_base::utf8::append(out, c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c);
            continue;
        }
        zuv_base::utf8::append(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale)));
    }
    return out;
}

bool visible_ascii(std::string_view s) {
    return std::ranges::all_of(s, [](char ch) {
        const auto b = static_cast<unsigned char>(ch);
        // DEL (127) and every byte of 128 or more fail, so any non-ASCII UTF-8 text is refused.
        return b == '\t' || (b >= 32 && b <= 126);
    });
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The separator goes only between parts: an empty vector gives an empty string, and a
        // single part gives that part alone.
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace zuv_fetch::text
