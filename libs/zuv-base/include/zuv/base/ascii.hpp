#pragma once
// ASCII text helpers for protocol and file-format text (header names, schemes, hexadecimal digests,
// signature lines), where letter case and blanks are ASCII's whatever the other bytes are.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace zuv_base::ascii {

// The lower-case form of an ASCII letter; any other byte as it is.
[[nodiscard]] constexpr char lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text with its ASCII letters in lower case.
[[nodiscard]] std::string to_lower(std::string_view text);

// Whether the texts are equal but for the case of ASCII letters.
[[nodiscard]] bool iequals(std::string_view a, std::string_view b) noexcept;
// Whether `text` begins with `prefix`, ignoring the case of ASCII letters.
[[nodiscard]] bool istarts_with(std::string_view text, std::string_view prefix) noexcept;
// Where `needle` first stands in `text` at or after `from`, ignoring the case of ASCII letters; npos when
// nowhere.
[[nodiscard]] std::size_t ifind(std::string_view text, std::string_view needle,
                                std::size_t from = 0) noexcept;

// Space and tab: the optional white space around HTTP header values.
inline constexpr std::string_view kBlanks = " \t";
// Space, tab, line feed, form feed and carriage return.
inline constexpr std::string_view kWhiteSpace = " \t\n\f\r";

// The text without the bytes of `set` at either end.
[[nodiscard]] std::string_view trim(std::string_view text, std::string_view set = kBlanks) noexcept;

// The bytes as lower-case hexadecimal, two digits each (digests as manifests and checksum files write
// them).
[[nodiscard]] std::string hex(std::span<const unsigned char> bytes);

// The text between double quotation marks, with quotation marks, backslashes and ASCII control characters
// escaped by a backslash ("\n", "\t", "\0", "\u{1b}" …); every other byte as it is.
[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace zuv_base::ascii
