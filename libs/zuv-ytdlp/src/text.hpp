#pragma once
// Small text helpers of the manager: code page 437, trimming, quoting for messages.

#include <cstddef>
#include <string>
#include <string_view>

#include "zuv/base/utf8.hpp"

namespace zuv_ytdlp::detail {

// The UTF-8 helpers under the names the manager's sources use.
[[nodiscard]] inline bool valid_utf8(std::string_view bytes) { return zuv_base::utf8::valid(bytes); }
[[nodiscard]] inline std::string utf8_lossy(std::string_view bytes) { return zuv_base::utf8::lossy(bytes); }
[[nodiscard]] inline std::string_view trim_unicode(std::string_view text) { return zuv_base::utf8::trim(text); }

// Code page 437 (the original zip name encoding) to UTF-8.
[[nodiscard]] std::string cp437_to_utf8(std::string_view bytes);

// Trims space, tab, line feed, form feed and carriage return at both ends.
[[nodiscard]] std::string_view trim_ascii(std::string_view text);

// At most the first `count` characters of valid UTF-8 text.
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t count);

// The text between double quotation marks, with quotation marks, backslashes and control characters
// escaped by a backslash ("\n", "\t", "\u{1b}" …).
[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace zuv_ytdlp::detail
