#pragma once
// File helpers of the manager on top of zuv_base's descriptors.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zuv/base/files.hpp"

namespace zuv_ytdlp::detail {

// open(2), close-on-exec.
[[nodiscard]] inline std::expected<zuv_base::UniqueFd, std::error_code> open_file(
    const std::filesystem::path& path, int flags, int mode = 0666) {
    return zuv_base::open_cloexec(path, flags, mode);
}

// Writes all of `data`, retrying after interruptions and short writes.
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, std::string_view data);

// The whole content of a small file, or nothing when it cannot be read.
[[nodiscard]] std::optional<std::string> read_small_file(const std::filesystem::path& path);

}  // namespace zuv_ytdlp::detail
