#pragma once
// Small text helpers of the manager: code page 437 and cutting text to a number of characters. UTF-8 and
// ASCII helpers are zuv_base's (utf8.hpp, ascii.hpp).

#include <cstddef>
#include <string>
#include <string_view>

namespace zuv_ytdlp::detail {

// Code page 437 (the original zip name encoding) to UTF-8.
[[nodiscard]] std::string cp437_to_utf8(std::string_view bytes);

// At most the first `count` characters of valid UTF-8 text.
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace zuv_ytdlp::detail
