/*
 * Implements the fetcher's raw-descriptor writes and its size lookup. write_whole_file opens
 * through zuv_base::open_cloexec and passes the descriptor to write_all_at at offset 0, which
 * loops on pwrite until every byte is written. file_length reads st_size through stat.
 */
#include "io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zuv/base/try.hpp"

namespace zuv_fetch::io {

std::expected<void, std::error_code> write_all_at(int fd, std::span<const char> data, std::uint64_t offset) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        // An interrupted call is retried. A short write moves both the span and the offset
        // forward, so the next pwrite continues where the last one stopped.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(zuv_base::last_error());
        if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        data = data.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::expected<void, std::error_code> write_whole_file(const std::filesystem::path& path,
                                                      std::string_view data) {
    const auto fd = ZUV_TRY(zuv_base::open_cloexec(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    return write_all_at(fd.get(), data, 0);
}

std::optional<std::uint64_t> file_length(const std::filesystem::path& path) noexcept {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace zuv_fetch::io
