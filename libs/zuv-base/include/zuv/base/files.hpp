#pragma once
// File helpers: descriptors opened close-on-exec, errno as error codes, whole writes, reads of small files
// that never wait on a FIFO, flock-based locks between processes, atomic replacement of small files, and
// a rename that never replaces.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "zuv/base/cancel.hpp"
#include "zuv/base/clock.hpp"

namespace zuv_base {

// An owned file descriptor, closed on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept;

  private:
    int fd_ = -1;
};

// An errno value as an error code.
[[nodiscard]] std::error_code errno_code(int errno_value) noexcept;
// The current errno as an error code.
[[nodiscard]] std::error_code last_error() noexcept;

// open(2) with O_CLOEXEC always added.
[[nodiscard]] std::expected<UniqueFd, std::error_code> open_cloexec(const std::filesystem::path& path,
                                                                    int flags, int mode = 0644);

// Writes all of `data` to `fd`, again after an interruption or a short write.
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, std::string_view data);

// At most `limit` bytes from the start of a regular file. The file is opened without waiting and read only
// when it is a regular file, so that a FIFO or a device at the name is refused at once: EISDIR for a
// folder, EINVAL for anything else that is not a regular file.
[[nodiscard]] std::expected<std::string, std::error_code> read_prefix(const std::filesystem::path& path,
                                                                      std::size_t limit);
// The same for the entry `name` of the open folder `folder`; a symbolic link at `name` is not followed
// (ELOOP).
[[nodiscard]] std::expected<std::string, std::error_code> read_prefix_at(int folder, const std::string& name,
                                                                         std::size_t limit);
// The whole of a small regular file, refused like `read_prefix`.
[[nodiscard]] std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path);

// An exclusive flock on an open file, released (and the file closed) on destruction.
class FileLock {
  public:
    FileLock() = default;
    explicit FileLock(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
    [[nodiscard]] bool held() const noexcept { return static_cast<bool>(fd_); }
    // Gives up the descriptor without closing it: the lock stays held until the process ends.
    void keep_until_exit() && noexcept { static_cast<void>(fd_.release()); }

  private:
    UniqueFd fd_;
};

// Creates the file when missing (mode 0666 before the umask, never truncated) and takes an exclusive lock
// on it, waiting as long as another holder has it. The name is opened without waiting and not through a
// symbolic link (ELOOP); anything but a regular file there is refused with EINVAL. Each call opens the file
// anew, so two calls exclude each other within one process as well as across processes.
[[nodiscard]] std::expected<FileLock, std::error_code> lock_exclusive(const std::filesystem::path& path);

// Why a lock that is tried again and again was not taken.
enum class LockFail {
    Cancelled,  // the token fired while waiting
    Io,         // the file could not be opened or locked (see the error code)
};
struct LockError {
    LockFail kind;
    std::error_code error;  // set for Io
};

// Creates the file when missing and tries to lock it without waiting, again every `interval` of the clock
// until it is free or the token fires.
[[nodiscard]] std::expected<FileLock, LockError> lock_exclusive_retry(
    const std::filesystem::path& path, const CancelToken& token,
    std::chrono::milliseconds interval = std::chrono::milliseconds(100),
    const Clock& clock = Clock::system());

// Replaces `path` with `data` atomically: written to a temporary sibling of its own (the file name, ".tmp-",
// the process id and a counter; so concurrent writers never share one), synced, renamed onto the name, and
// the folder synced. On a failure up to the rename the temporary file is removed and `path` is untouched;
// a failure to sync the folder afterwards is still reported, with the new content already in place.
[[nodiscard]] std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                                std::string_view data);
// The same through a temporary sibling of the caller's choosing, created or truncated (a leftover of an
// interrupted write is simply reused).
[[nodiscard]] std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                                std::string_view data,
                                                                const std::filesystem::path& temp);

// Gives the file `from` the name `to` unless `to` exists (a dangling link counts): renameat2 with
// RENAME_NOREPLACE, or, on a file system that lacks it (EINVAL, ENOSYS), a hard link at `to` and the
// removal of `from`. Fails with EEXIST when the name is taken; on any failure `from` keeps its name and
// `to` is untouched. Nothing ever stands at `to` but the whole file.
[[nodiscard]] std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                                     const std::filesystem::path& to);

}  // namespace zuv_base
