#pragma once
// Time, injectable for tests: wall-clock milliseconds since the Unix epoch and a monotonic clock.
//
// Code that decides by time takes a `const Clock&`; production passes `Clock::system()`, tests a
// `ManualClock` whose time they move by hand.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace zuv_base {

// Milliseconds since the Unix epoch from the system clock, the fraction dropped; 0 before the epoch.
[[nodiscard]] std::int64_t unix_ms() noexcept;

struct Clock {
    using Monotonic = std::chrono::steady_clock;

    std::function<std::int64_t()> now_ms;            // Unix time in milliseconds
    std::function<Monotonic::time_point()> monotonic;  // for durations and deadlines

    // The real clocks.
    [[nodiscard]] static const Clock& system();
};

// A clock that stands still until moved.
class ManualClock {
public:
    explicit ManualClock(std::int64_t unix_ms = 1'700'000'000'000) : unix_ms_(unix_ms) {}

    void advance(std::chrono::milliseconds by) { unix_ms_ += by.count(), mono_ms_ += by.count(); }
    void set_unix_ms(std::int64_t ms) { unix_ms_ = ms; }

    // A Clock reading this one; valid while this object lives.
    [[nodiscard]] Clock clock() {
        return Clock{[this] { return unix_ms_.load(); },
                     [this] { return Clock::Monotonic::time_point(std::chrono::milliseconds(mono_ms_.load())); }};
    }

private:
    std::atomic<std::int64_t> unix_ms_;
    std::atomic<std::int64_t> mono_ms_{1'000'000};
};

}  // namespace zuv_base
