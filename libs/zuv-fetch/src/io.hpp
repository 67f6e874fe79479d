#pragma once
// Small file operations of the fetcher on raw descriptors (always close-on-exec), reporting errno; the
// shared ones are zuv_base's.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "zuv/base/files.hpp"

namespace zuv_fetch::io {

// Creates or empties the file and writes `data` (permission bits 0666 before the umask; not synced).
[[nodiscard]] std::expected<void, std::error_code> write_whole_file(const std::filesystem::path& path,
                                                                    std::string_view data);
// Writes all of `data` at `offset`; a write that accepts nothing is an I/O error.
[[nodiscard]] std::expected<void, std::error_code> write_all_at(int fd, std::span<const char> data,
                                                                std::uint64_t offset);
// The length of a file, or nothing when it cannot be read.
[[nodiscard]] std::optional<std::uint64_t> file_length(const std::filesystem::path& path) noexcept;

}  // namespace zuv_fetch::io
