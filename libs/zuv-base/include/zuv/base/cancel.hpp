#pragma once
// Cancellation tokens shared by every long operation of the program.
//
// A CancelToken is a cheap, copyable handle to one shared flag. It is set once (`cancel`), tested at once
// (`cancelled`), awaited with or without a deadline, and can have children that fire with their parent or
// on their own. Poll- and curl-driven waits hook in through `on_cancel` (a callback run once, on the
// thread that fires the token) or `WakeFd` (a descriptor that becomes readable when the token fires).

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "zuv/base/eventfd.hpp"

namespace zuv_base {

class CancelToken {
  public:
    using Clock = std::chrono::steady_clock;

    // A fresh token that nobody has fired.
    CancelToken();

    // Fires the token (and every child). Safe from any thread; later calls do nothing. True for the one
    // call that fired it (false once it had fired, also through its parent), so two threads can race to
    // decide something with it.
    bool cancel() const noexcept;
    [[nodiscard]] bool cancelled() const noexcept;

    // A token that fires when this one fires, or when it is cancelled itself (which leaves this one alone).
    [[nodiscard]] CancelToken child() const;

    // Blocks until the token fires.
    void wait() const;
    // Blocks until the token fires or the deadline passes; true when it fired.
    bool wait_until(Clock::time_point deadline) const;
    bool wait_for(std::chrono::milliseconds timeout) const { return wait_until(Clock::now() + timeout); }

    // The underlying stop token, for std::condition_variable_any waits and std::jthread-style code.
    [[nodiscard]] std::stop_token stop_token() const noexcept;

    // Runs `fn` once when the token fires (at once, on this thread, when it already has). The callback is
    // unregistered when the returned handle is destroyed; destruction waits for a callback that is running.
    class Callback {
      public:
        Callback() = default;
        Callback(Callback&&) noexcept = default;
        Callback& operator=(Callback&&) noexcept = default;
        ~Callback();

      private:
        friend class CancelToken;
        struct Impl;
        std::unique_ptr<Impl> impl_;
    };
    [[nodiscard]] Callback on_cancel(std::function<void()> fn) const;

  private:
    struct State;
    explicit CancelToken(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// An eventfd that turns readable (POLLIN) once the token fires; for poll loops over pipes and sockets.
class WakeFd {
  public:
    explicit WakeFd(const CancelToken& token);
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;

    // -1 only when the descriptor could not be made (out of descriptors); callers then fall back to
    // short poll time-outs and `cancelled()`.
    [[nodiscard]] int fd() const noexcept { return event_.fd(); }

  private:
    EventFd event_;
    CancelToken::Callback callback_;  // declared after the descriptor it signals, so it goes first
};

}  // namespace zuv_base
