#include "io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zuv_fetch::io {
namespace {

std::expected<zuv_base::UniqueFd, std::error_code> open_fd(const std::filesystem::path& path, int flags, int mode = 0) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno_code());
    return zuv_base::UniqueFd(fd);
}

}  // namespace

std::error_code errno_code() noexcept { return {errno, std::system_category()}; }

std::expected<std::string, std::error_code> read_prefix(const std::filesystem::path& path, std::size_t limit) {
    // Opened without waiting and read only when it is a regular file: a planted FIFO must not block.
    auto fd = open_fd(path, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::unexpected(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno_code());
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::error_code(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, std::system_category()));
    std::string out;
    char buffer[64 * 1024];
    while (out.size() < limit) {
        const std::size_t want = std::min(sizeof buffer, limit - out.size());
        const ssize_t n = ::read(fd->get(), buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno_code());
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path) {
    return read_prefix(path, SIZE_MAX);
}

std::expected<void, std::error_code> write_all_at(int fd, std::span<const char> data, std::uint64_t offset) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno_code());
        if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        data = data.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::expected<void, std::error_code> write_whole_file(const std::filesystem::path& path, std::string_view data) {
    auto fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd) return std::unexpected(fd.error());
    return write_all_at(fd->get(), data, 0);
}

std::optional<std::uint64_t> file_length(const std::filesystem::path& path) noexcept {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace zuv_fetch::io
