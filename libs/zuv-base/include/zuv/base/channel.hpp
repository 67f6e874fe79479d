#pragma once
// A bounded single-consumer channel for progress reports.
//
// The sending side never waits: `try_send` fails when the channel is full or closed, and the report is
// simply lost. The receiving side waits with a deadline and a cancel token. Closing with
// `close_discarding` drops what is still queued: a worker that delivers its result closes its channel that
// way, so reports still waiting when the result is there are never delivered after it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "zuv/base/cancel.hpp"

namespace zuv_base {

// Why a receive returned without a value.
enum class RecvEnd {
    Closed,     // the channel is closed and empty
    Cancelled,  // the token fired first
    TimedOut,   // the deadline passed first
};

template <class T>
class Channel {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Channel(std::size_t capacity) : capacity_(capacity) {}

    // Queues `value` when there is room and the channel is open; never waits.
    bool try_send(T value) {
        std::lock_guard lock(mutex_);
        if (closed_ || queue_.size() >= capacity_) return false;
        queue_.push_back(std::move(value));
        cv_.notify_one();
        return true;
    }

    // The next value, or why there is none: closed and empty, token fired, deadline passed. A queued value
    // is returned even when the token has fired meanwhile, so the receiver sees each report it was sent
    // before it was told to stop.
    std::expected<T, RecvEnd> recv(const CancelToken* token = nullptr,
                                   std::optional<Clock::time_point> deadline = std::nullopt) {
        std::unique_lock lock(mutex_);
        std::stop_token stop = token ? token->stop_token() : std::stop_token{};
        auto ready = [&] { return !queue_.empty() || closed_; };
        if (deadline) {
            cv_.wait_until(lock, stop, *deadline, ready);
        } else {
            cv_.wait(lock, stop, ready);
        }
        if (!queue_.empty()) {
            T value = std::move(queue_.front());
            queue_.pop_front();
            return value;
        }
        if (closed_) return std::unexpected(RecvEnd::Closed);
        if (stop.stop_requested()) return std::unexpected(RecvEnd::Cancelled);
        return std::unexpected(RecvEnd::TimedOut);
    }

    // A value when one is queued right now.
    std::optional<T> try_recv() {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        return value;
    }

    // No more sends; the receiver still gets what is queued, then `Closed`.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }

    // No more sends, and what is still queued is dropped.
    void close_discarding() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
        cv_.notify_all();
    }

    [[nodiscard]] bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

  private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<T> queue_;
    bool closed_ = false;
};

// The sending end handed to a worker: a shared handle that never waits. A default-constructed sender
// (no channel) drops every report.
template <class T>
class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}

    bool try_send(T value) const { return channel_ && channel_->try_send(std::move(value)); }

  private:
    std::shared_ptr<Channel<T>> channel_;
};

// The capacity of every progress channel between a worker and its job.
inline constexpr std::size_t kProgressCapacity = 8;

}  // namespace zuv_base
