#pragma once
// Time, injectable for tests: wall-clock milliseconds since the Unix epoch, and the monotonic clock that
// every duration guard of the program reads and waits through (time-outs, stall guards, back-off, report
// throttles, the shutdown limit).
//
// Production passes `Clock::system()`. Tests pass the clock of a `ManualClock`, which stands still until
// the test moves it. Every wait on a manual clock wakes when it moves, and announces the deadline it waits
// for, so a test sees what the code under test is waiting for and steps through its schedule exactly.
//
// Waiting through a clock:
//   - a plain sleep or a wait for a token with a deadline: `Clock::sleep_until` / `sleep_for`;
//   - a poll(2) loop: a `PollClock`, whose descriptor joins the poll set and whose time-out ends the poll
//     at the deadline;
//   - any other wait (a curl multi poll, a condition variable): a `ClockWatch` from `Clock::watch`, whose
//     callback wakes the wait when the clock moves.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zuv/base/eventfd.hpp"

namespace zuv_base {

class CancelToken;

// Milliseconds since the Unix epoch from the system clock, the fraction dropped; 0 before the epoch.
[[nodiscard]] std::int64_t unix_ms() noexcept;

// One waiter's registration with a clock that moves by jumps. Its callback runs on the mover's thread
// after every move until the watch is destroyed (destruction waits for a callback that is running). The
// waiter tells the clock which deadline it is about to block for with `expect` (none: it waits without
// one). A default-constructed watch, the real clock's, does nothing.
class ClockWatch {
  public:
    using Expect = std::function<void(std::optional<std::chrono::steady_clock::time_point>)>;
    using Release = std::function<void()>;

    ClockWatch() = default;
    ClockWatch(Expect expect, Release release) : expect_(std::move(expect)), release_(std::move(release)) {}
    ClockWatch(ClockWatch&& other) noexcept
        : expect_(std::move(other.expect_)), release_(std::move(other.release_)) {
        other.release_ = nullptr;
    }
    ClockWatch& operator=(ClockWatch&& other) noexcept;
    ClockWatch(const ClockWatch&) = delete;
    ClockWatch& operator=(const ClockWatch&) = delete;
    ~ClockWatch() { reset(); }

    void expect(std::optional<std::chrono::steady_clock::time_point> deadline) const {
        if (expect_) expect_(deadline);
    }

  private:
    void reset() noexcept;

    Expect expect_;
    Release release_;
};

struct Clock {
    using Monotonic = std::chrono::steady_clock;
    using TimePoint = Monotonic::time_point;

    std::function<std::int64_t()> now_ms;  // Unix time in milliseconds
    std::function<TimePoint()> monotonic;  // for durations and deadlines
    // Set only by a clock that moves by jumps: registers a waiter whose callback runs after every move.
    std::function<ClockWatch(std::function<void()> on_move)> jumps;

    // The real clocks.
    [[nodiscard]] static const Clock& system();

    // A watch of this clock: a live registration on a manual clock, an empty one on the real clock.
    [[nodiscard]] ClockWatch watch(std::function<void()> on_move) const;

    // Blocks until this clock reaches `deadline` or the token fires; true when the token fired (at once
    // when it already had). A deadline already reached returns false without waiting, unless the token
    // has fired.
    bool sleep_until(TimePoint deadline, const CancelToken& token) const;
    bool sleep_for(std::chrono::milliseconds duration, const CancelToken& token) const {
        return sleep_until(monotonic() + duration, token);
    }
};

// A poll(2) loop's view of a clock. `fd()` is a descriptor to add to the poll set: it turns readable when
// a manual clock moves (-1 on the real clock, which needs none). `timeout_ms` gives the poll time-out that
// ends at the deadline on the real clock (-1 for none) and, on a manual clock, announces the deadline and
// gives -1: the clock's move wakes the poll instead. Call `clear` once the descriptor was readable.
class PollClock {
  public:
    explicit PollClock(const Clock& clock);
    PollClock(const PollClock&) = delete;
    PollClock& operator=(const PollClock&) = delete;

    [[nodiscard]] int fd() const noexcept { return clock_.jumps ? event_.fd() : -1; }
    [[nodiscard]] int timeout_ms(std::optional<Clock::TimePoint> deadline) const;
    void clear() const noexcept;
    [[nodiscard]] const Clock& clock() const noexcept { return clock_; }

  private:
    const Clock& clock_;
    EventFd event_;
    ClockWatch watch_;  // declared after the descriptor it signals, so it goes first
};

// A clock that stands still until moved. Its clocks (`clock()`) stay valid after it is gone, frozen.
class ManualClock {
  public:
    explicit ManualClock(std::int64_t unix_ms = 1'700'000'000'000);
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;
    ~ManualClock();

    // Moves both clocks forward and wakes every waiter.
    void advance(std::chrono::milliseconds by);
    // Sets the wall clock alone (it may go back); the monotonic clock stays.
    void set_unix_ms(std::int64_t ms);

    [[nodiscard]] Clock clock() const;
    [[nodiscard]] Clock::TimePoint now() const;

    // How far ahead of now the deadlines are that waiters are blocked for right now, earliest first.
    // Deadlines the clock has already reached are left out (their waiters are about to wake).
    [[nodiscard]] std::vector<std::chrono::milliseconds> pending() const;
    // Waits, in real time and at most `patience`, until some waiter is blocked for a deadline ahead of
    // the clock, and gives the earliest one's distance from now; none when no waiter came.
    [[nodiscard]] std::optional<std::chrono::milliseconds> next_deadline(
        std::chrono::milliseconds patience = std::chrono::seconds(60)) const;
    // `next_deadline`, then moves the clock onto that deadline; gives the step taken.
    std::optional<std::chrono::milliseconds> advance_to_next(
        std::chrono::milliseconds patience = std::chrono::seconds(60));

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zuv_base
