#pragma once
// The part file while a body is written into it. Chunks are gathered into one large buffer; a full buffer
// is written either at once by the thread that appends, or by a thread of its own while the caller fills
// a second buffer, so that receiving and writing overlap. Only one write is ever in flight and none starts
// after a failed one, so the part always holds exactly the bytes before the first failure: its length is
// what a resume may trust.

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

// Which thread writes the full buffers into the file.
enum class WriteThread {
    caller,  // the thread that appends, as each buffer fills
    own,     // a thread of the writer's own, while the caller fills the other buffer
};

// The thread that writes best into the file system holding `fd`: its own thread on a memory file system
// (tmpfs, ramfs), where a write is a plain copy that overlaps well with receiving; the caller everywhere
// else, where the hand-off costs more than it gains (see part_writer.cpp).
[[nodiscard]] WriteThread write_thread_for(int fd) noexcept;

// Runs the writes of one file one at a time, on the caller's thread or on a thread of its own (started
// with the first write).
class Writes {
  public:
    explicit Writes(WriteThread thread) noexcept : thread_(thread) {}
    Writes(const Writes&) = delete;
    Writes& operator=(const Writes&) = delete;
    // Lets the write in flight finish.
    ~Writes() = default;

    // Waits for the write in flight, then writes `data` at `offset` of `fd`: before returning on the
    // caller's thread, else started on the own thread, and then `data` must stay untouched until the next
    // wait. Nothing is written once a write has failed: that failure is returned. Writes on the caller's
    // thread when no thread can be started.
    [[nodiscard]] std::expected<void, std::error_code> start(int fd, std::span<const char> data,
                                                             std::uint64_t offset);
    // Waits for the write in flight; the first failure of any write so far.
    [[nodiscard]] std::expected<void, std::error_code> wait();
    // Whether a write may still be running when `start` returns.
    [[nodiscard]] bool behind() const noexcept { return thread_ == WriteThread::own; }

  private:
    struct Job {
        int fd;
        std::span<const char> data;
        std::uint64_t offset;
    };
    void run(const std::stop_token& stop);
    void write(const Job& job);  // records a failure; called with the lock not held

    const WriteThread thread_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<Job> job_;                 // the write in flight
    std::optional<std::error_code> failed_;  // the first failure
    std::jthread worker_;                    // last: stopped and joined before the rest goes
};

class PartWriter {
  public:
    static constexpr std::size_t kBufferBytes = 1 << 20;

    // The writing thread is chosen for the file system of the part when it is opened…
    PartWriter() = default;
    // …or fixed here.
    explicit PartWriter(WriteThread thread) : chosen_(thread) {}

    // Opens (creating, never truncating on open) and sets the length to exactly `start`; writing goes on
    // from there. Called once per writer.
    [[nodiscard]] std::expected<void, std::error_code> open(const std::filesystem::path& path,
                                                            std::uint64_t start);

    [[nodiscard]] std::expected<void, std::error_code> append(std::span<const char> data);
    // Writes what is gathered and waits until every byte appended is in the file.
    [[nodiscard]] std::expected<void, std::error_code> flush();
    // Drops what is gathered and empties the file.
    [[nodiscard]] std::expected<void, std::error_code> truncate_empty();
    [[nodiscard]] std::expected<void, std::error_code> sync();

  private:
    // Writes the full (or, at the end, partial) buffer; while the own thread writes it, the other buffer
    // is filled.
    [[nodiscard]] std::expected<void, std::error_code> hand_off();

    std::optional<WriteThread> chosen_;
    zuv_base::UniqueFd fd_;
    std::unique_ptr<char[]> filling_;
    std::unique_ptr<char[]> spare_;  // the buffer being written by the own thread, or free
    std::size_t used_ = 0;
    std::uint64_t offset_ = 0;      // file offset of the filling buffer's first byte
    std::optional<Writes> writes_;  // last: its write in flight ends before the buffers and the file go
};

}  // namespace zuv_fetch::http
