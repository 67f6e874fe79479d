#pragma once
// Text helpers of the fetcher: UTF-8 decoding with replacement, Unicode white space and lower case, and
// the small checks on header values.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuv_fetch::text {

// Decodes the code point at `pos` and moves `pos` past it; a malformed sequence (its maximal valid
// prefix) reads as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

[[nodiscard]] bool valid_utf8(std::string_view s);
// Every malformed sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view s);
// A path's bytes as text, malformed sequences replaced.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// The Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);
// Unicode simple lower case of every code point.
[[nodiscard]] std::string to_lower(std::string_view utf8);

// Trims Unicode white space at both ends.
[[nodiscard]] std::string_view trim(std::string_view utf8);
[[nodiscard]] std::string_view trim_end(std::string_view utf8);
[[nodiscard]] std::string_view trim_start(std::string_view utf8);

// Header values the checks read: bytes 32 to 126 and TAB.
[[nodiscard]] bool visible_ascii(std::string_view s);
[[nodiscard]] bool iequals_ascii(std::string_view a, std::string_view b);
[[nodiscard]] std::string lower_ascii(std::string_view s);

[[nodiscard]] std::string join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace zuv_fetch::text
