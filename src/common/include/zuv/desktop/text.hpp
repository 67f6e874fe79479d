#pragma once
// The shared UTF-8 and white-space helpers under the names the application's sources use.

#include <string>
#include <string_view>
#include <vector>

#include "zuv/base/utf8.hpp"

namespace zuv_desktop {

using zuv_base::utf8::trim;
[[nodiscard]] inline std::vector<std::string_view> split_whitespace(std::string_view text) {
    return zuv_base::utf8::split_white_space(text);
}
[[nodiscard]] inline bool valid_utf8(std::string_view bytes) noexcept { return zuv_base::utf8::valid(bytes); }
[[nodiscard]] inline std::string lossy_utf8(std::string_view bytes) { return zuv_base::utf8::lossy(bytes); }

}  // namespace zuv_desktop
