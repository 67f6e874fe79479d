/*
 * Blocking loops over raw descriptors: one writes a whole buffer, the other reads a whole small
 * file, and both retry calls that EINTR interrupted.
 */
#include "fs_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zuv_ytdlp::detail {

std::expected<void, std::error_code> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(zuv_base::last_error());
        }
        // A short write leaves the unwritten rest in `data` for the next round; e.g. 10 bytes with
        // 6 written leaves 4.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    auto fd = open_file(path, O_RDONLY);
    if (!fd) return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // End of file ends the loop, so an empty file gives an empty string, not nothing.
        if (n == 0) return content;
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace zuv_ytdlp::detail
