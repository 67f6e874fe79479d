#pragma once
// The part file while a body is written into it. Chunks are gathered into one large buffer; a full buffer
// is written by a thread of its own while the caller fills a second one, so receiving and writing overlap.
// Only one write is ever in flight and none starts after a failed one, so the part always holds exactly
// the bytes before the first failure: its length is what a resume may trust.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "zuv/base/files.hpp"

namespace zuv_fetch::http {

// Runs one write at a time on its own thread, started with the first write.
class WriteBehind {
public:
    WriteBehind() = default;
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;
    // Lets the write in flight finish.
    ~WriteBehind() = default;

    // Waits for the write in flight, then starts writing `data` at `offset` of `fd`; `data` must stay
    // untouched until the next wait. Nothing is started once a write has failed: that failure is returned.
    // Writes on the caller's thread when no thread can be started.
    [[nodiscard]] std::expected<void, std::error_code> start(int fd, std::span<const char> data, std::uint64_t offset);
    // Waits for the write in flight; the first failure of any write so far.
    [[nodiscard]] std::expected<void, std::error_code> wait();

private:
    struct Job {
        int fd;
        std::span<const char> data;
        std::uint64_t offset;
    };
    void run(const std::stop_token& stop);
    void write(const Job& job);  // records a failure; called with the lock not held

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<Job> job_;                 // the write in flight
    std::optional<std::error_code> failed_;  // the first failure
    std::jthread thread_;                    // last: stopped and joined before the rest goes
};

class PartWriter {
public:
    static constexpr std::size_t kBufferBytes = 1 << 20;

    // Opens (creating, never truncating on open) and sets the length to exactly `start`; writing goes on
    // from there. Called once per writer.
    [[nodiscard]] std::expected<void, std::error_code> open(const std::filesystem::path& path, std::uint64_t start);
    [[nodiscard]] bool is_open() const noexcept { return static_cast<bool>(fd_); }

    [[nodiscard]] std::expected<void, std::error_code> append(std::span<const char> data);
    // Writes what is gathered and waits until every byte appended is in the file.
    [[nodiscard]] std::expected<void, std::error_code> flush();
    // Drops what is gathered and empties the file.
    [[nodiscard]] std::expected<void, std::error_code> truncate_empty();
    [[nodiscard]] std::expected<void, std::error_code> sync();

private:
    // Starts writing the full (or, at the end, partial) buffer and goes on filling the other one.
    [[nodiscard]] std::expected<void, std::error_code> hand_off();

    zuv_base::UniqueFd fd_;
    std::unique_ptr<char[]> filling_;
    std::unique_ptr<char[]> spare_;  // the buffer being written, or free
    std::size_t used_ = 0;
    std::uint64_t offset_ = 0;  // file offset of the filling buffer's first byte
    WriteBehind writer_;        // last: its write in flight ends before the buffers and the file go
};

}  // namespace zuv_fetch::http
