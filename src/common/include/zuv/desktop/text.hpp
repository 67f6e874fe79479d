#pragma once
// Small text helpers of the application: Unicode white space, UTF-8 checks and lossy conversion.

#include <string>
#include <string_view>
#include <vector>

namespace zuv_desktop {

// The text without Unicode white space (the White_Space property: ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at either end. Invalid UTF-8 is not white space.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;

// The words of the text, split at runs of Unicode white space.
[[nodiscard]] std::vector<std::string_view> split_whitespace(std::string_view text);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
[[nodiscard]] bool valid_utf8(std::string_view bytes) noexcept;

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

}  // namespace zuv_desktop
