#pragma once
// Small text helpers of the manager: UTF-8 checks and lossy decoding, trimming, quoting for messages.

#include <cstddef>
#include <string>
#include <string_view>

namespace zuv_ytdlp::detail {

[[nodiscard]] bool valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD (one per maximal invalid part).
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Code page 437 (the original zip name encoding) to UTF-8.
[[nodiscard]] std::string cp437_to_utf8(std::string_view bytes);

// Trims space, tab, line feed, form feed and carriage return at both ends.
[[nodiscard]] std::string_view trim_ascii(std::string_view text);

// Trims Unicode white space at both ends of valid UTF-8 text.
[[nodiscard]] std::string_view trim_unicode(std::string_view text);

// At most the first `count` characters of valid UTF-8 text.
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t count);

// The text between double quotation marks, with quotation marks, backslashes and control characters
// escaped by a backslash ("\n", "\t", "\u{1b}" …).
[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace zuv_ytdlp::detail
