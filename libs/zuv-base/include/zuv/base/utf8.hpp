#pragma once
// UTF-8 decoding with replacement and Unicode white space, shared by every library that reads text it
// did not write (file names, program output, header values, requests).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zuv_base::utf8 {

inline constexpr char32_t replacement = 0xFFFD;

// Decodes the code point at `pos` (which must be before the end) and moves `pos` past it. An ill-formed
// sequence reads as U+FFFD and takes its maximal subpart: the bytes that could still have begun a valid
// sequence, at least one.
[[nodiscard]] char32_t next_code_point(std::string_view s, std::size_t& pos) noexcept;

// Appends the UTF-8 form of `c`.
void append(std::string& out, char32_t c);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
[[nodiscard]] bool valid(std::string_view bytes) noexcept;

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
[[nodiscard]] std::string lossy(std::string_view bytes);

// The Unicode White_Space property: ASCII blanks, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
[[nodiscard]] bool is_white_space(char32_t c) noexcept;

// The text without Unicode white space at either end. Ill-formed bytes are not white space.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;

// The words of the text, split at runs of Unicode white space.
[[nodiscard]] std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace zuv_base::utf8
