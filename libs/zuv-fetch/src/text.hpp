#pragma once
// Text helpers of the fetcher: Unicode lower case, path text and the small checks on header values. UTF-8
// and ASCII helpers are zuv_base's (utf8.hpp, ascii.hpp).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zuv_fetch::text {

// A path's bytes as text, malformed sequences replaced.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// Unicode simple lower case of every code point.
[[nodiscard]] std::string to_lower(std::string_view utf8);

// Header values the checks read: bytes 32 to 126 and TAB.
[[nodiscard]] bool visible_ascii(std::string_view s);

[[nodiscard]] std::string join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace zuv_fetch::text
