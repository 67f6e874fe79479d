#include "zuv/base/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "zuv/base/try.hpp"

namespace zuv_base {

namespace {

// Lock files are created readable and writable for everyone before the process's umask, like any other
// file the program creates.
constexpr int kLockFileMode = 0666;
constexpr int kDataFileMode = 0666;
// Attempts at a fresh temporary name before giving up (each collision is a stale file of a crashed run).
constexpr int kTempNameAttempts = 16;

// Opened without waiting and not through a link, and refused (EINVAL) unless it is a regular file: a FIFO
// at the name would otherwise hold the opener, and a link could put the lock elsewhere.
std::expected<UniqueFd, std::error_code> open_lock_file(const std::filesystem::path& path) {
    auto fd = ZUV_TRY(open_cloexec(path, O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW, kLockFileMode));
    struct stat file {};
    if (::fstat(fd.get(), &file) != 0) return std::unexpected(last_error());
    if (!S_ISREG(file.st_mode)) return std::unexpected(errno_code(EINVAL));
    return fd;
}

// flock, tried again when a signal interrupts it; 0 or the errno.
int flock_retrying(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

std::expected<void, std::error_code> sync_fd(int fd) {
    if (::fsync(fd) != 0) return std::unexpected(last_error());
    return {};
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// A sibling of `path` that nobody else uses: the file name, the process id and a per-process counter.
struct TempFile {
    std::filesystem::path path;
    UniqueFd fd;
};

std::expected<TempFile, std::error_code> create_temp_sibling(const std::filesystem::path& path) {
    static std::atomic<std::uint64_t> counter{0};
    const std::string stem = path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-";
    std::error_code last;
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        auto temp = path;
        temp.replace_filename(stem + std::to_string(counter.fetch_add(1)));
        auto fd = open_cloexec(temp, O_WRONLY | O_CREAT | O_EXCL, kDataFileMode);
        if (fd) return TempFile{std::move(temp), std::move(*fd)};
        last = fd.error();
        if (last != std::errc::file_exists) break;
    }
    return std::unexpected(last);
}

// Writes, syncs and closes the temporary file, then renames it onto `path`.
std::expected<void, std::error_code> fill_and_rename(TempFile& temp, const std::filesystem::path& path,
                                                     std::string_view data) {
    ZUV_TRY(write_all(temp.fd.get(), data));
    ZUV_TRY(sync_fd(temp.fd.get()));
    if (::close(temp.fd.release()) != 0) return std::unexpected(last_error());
    if (::rename(temp.path.c_str(), path.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

}  // namespace

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);  // never retried: on Linux the descriptor is gone either way
    fd_ = fd;
}

std::error_code errno_code(int errno_value) noexcept {
    return {errno_value, std::system_category()};
}

std::error_code last_error() noexcept {
    return errno_code(errno);
}

std::expected<void, std::error_code> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {

// Reads up to `limit` bytes of an open descriptor when it is a regular file.
std::expected<std::string, std::error_code> read_regular(int fd, std::size_t limit) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(errno_code(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    std::string out;
    char buffer[64 * 1024];
    while (out.size() < limit) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

std::expected<std::string, std::error_code> read_prefix(const std::filesystem::path& path,
                                                        std::size_t limit) {
    const auto fd = ZUV_TRY(open_cloexec(path, O_RDONLY | O_NONBLOCK));
    return read_regular(fd.get(), limit);
}

std::expected<std::string, std::error_code> read_prefix_at(int folder, const std::string& name,
                                                           std::size_t limit) {
    int fd = -1;
    while ((fd = ::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)) < 0) {
        if (errno != EINTR) return std::unexpected(last_error());
    }
    const UniqueFd file(fd);
    return read_regular(file.get(), limit);
}

std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path) {
    return read_prefix(path, SIZE_MAX);
}

std::expected<UniqueFd, std::error_code> open_cloexec(const std::filesystem::path& path, int flags,
                                                      int mode) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

std::expected<FileLock, std::error_code> lock_exclusive(const std::filesystem::path& path) {
    auto fd = ZUV_TRY(open_lock_file(path));
    if (int e = flock_retrying(fd.get(), LOCK_EX))
        return std::unexpected(std::error_code(e, std::system_category()));
    return FileLock(std::move(fd));
}

std::expected<FileLock, LockError> lock_exclusive_retry(const std::filesystem::path& path,
                                                        const CancelToken& token,
                                                        std::chrono::milliseconds interval,
                                                        const Clock& clock) {
    auto fd = open_lock_file(path);
    if (!fd) return std::unexpected(LockError{LockFail::Io, fd.error()});
    for (;;) {
        if (token.cancelled()) return std::unexpected(LockError{LockFail::Cancelled, {}});
        const int e = flock_retrying(fd->get(), LOCK_EX | LOCK_NB);
        if (e == 0) return FileLock(std::move(*fd));
        if (e != EWOULDBLOCK)
            return std::unexpected(LockError{LockFail::Io, std::error_code(e, std::system_category())});
        if (clock.sleep_for(interval, token)) return std::unexpected(LockError{LockFail::Cancelled, {}});
    }
}

namespace {

// Fills the temporary file, renames it onto `path` and syncs the folder; the temporary file is removed
// when any step before the rename fails.
std::expected<void, std::error_code> replace_with(TempFile temp, const std::filesystem::path& path,
                                                  std::string_view data) {
    if (auto ok = fill_and_rename(temp, path, data); !ok) {
        temp.fd.reset();
        ::unlink(temp.path.c_str());
        return ok;
    }
    // The rename is durable only once the folder itself is on disk.
    const auto folder = ZUV_TRY(open_cloexec(folder_of(path), O_RDONLY | O_DIRECTORY));
    return sync_fd(folder.get());
}

}  // namespace

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view data) {
    return replace_with(ZUV_TRY(create_temp_sibling(path)), path, data);
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view data,
                                                  const std::filesystem::path& temp) {
    auto fd = ZUV_TRY(open_cloexec(temp, O_WRONLY | O_CREAT | O_TRUNC, kDataFileMode));
    return replace_with(TempFile{temp, std::move(fd)}, path, data);
}

std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
    // A link fails on any existing entry as well, and the file is whole under both names meanwhile.
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    if (::unlink(from.c_str()) != 0) {
        const auto error = last_error();
        ::unlink(to.c_str());
        return std::unexpected(error);
    }
    return {};
}

}  // namespace zuv_base
