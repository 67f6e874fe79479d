#pragma once
// Text helpers of the fetcher: Unicode lower case, path text and the small checks on header values.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/base/utf8.hpp"

namespace zuv_fetch::text {

// The UTF-8 helpers under the names the fetcher's sources use.
using zuv_base::utf8::next_code_point;
inline void append_utf8(std::string& out, char32_t c) { zuv_base::utf8::append(out, c); }
[[nodiscard]] inline bool valid_utf8(std::string_view s) { return zuv_base::utf8::valid(s); }
[[nodiscard]] inline std::string lossy_utf8(std::string_view s) { return zuv_base::utf8::lossy(s); }
using zuv_base::utf8::trim;

// A path's bytes as text, malformed sequences replaced.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// Unicode simple lower case of every code point.
[[nodiscard]] std::string to_lower(std::string_view utf8);

// Header values the checks read: bytes 32 to 126 and TAB.
[[nodiscard]] bool visible_ascii(std::string_view s);
[[nodiscard]] bool iequals_ascii(std::string_view a, std::string_view b);
[[nodiscard]] std::string lower_ascii(std::string_view s);

[[nodiscard]] std::string join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace zuv_fetch::text
