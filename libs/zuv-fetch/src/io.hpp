#pragma once
// Small file operations of the fetcher on raw descriptors (always close-on-exec), reporting errno.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "zuv/base/files.hpp"

namespace zuv_fetch::io {

[[nodiscard]] std::error_code errno_code() noexcept;

// The whole of a small regular file (anything else fails: EISDIR for a folder, EINVAL for the rest).
[[nodiscard]] std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path);
// At most `limit` bytes from the start of a regular file.
[[nodiscard]] std::expected<std::string, std::error_code> read_prefix(const std::filesystem::path& path,
                                                                      std::size_t limit);
// Creates or empties the file and writes `data` (permission bits 0666 before the umask; not synced).
[[nodiscard]] std::expected<void, std::error_code> write_whole_file(const std::filesystem::path& path,
                                                                    std::string_view data);
// Writes all of `data` at `offset`; a write that accepts nothing is an I/O error.
[[nodiscard]] std::expected<void, std::error_code> write_all_at(int fd, std::span<const char> data,
                                                                std::uint64_t offset);
// The length of a file, or nothing when it cannot be read.
[[nodiscard]] std::optional<std::uint64_t> file_length(const std::filesystem::path& path) noexcept;

}  // namespace zuv_fetch::io
