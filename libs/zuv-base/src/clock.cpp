/*
 * Clock bundles a wall-clock reader, a monotonic reader and an optional `jumps` hook that
 * registers a callback run whenever time is moved by hand; the system clock leaves the hook null.
 * Sleepers and pollers check for the hook: without it they wait for the real deadline, and with it
 * they wait for a move and then re-check the monotonic reading. ManualClock supplies the hook and
 * keeps its times and registered waiters in a shared state that the returned Clock's callables
 * capture. A waiter may announce its deadline through ClockWatch::expect, so a driver can see how
 * far to advance.
 */
#include "zuv/base/clock.hpp"

#include <time.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "zuv/base/cancel.hpp"

namespace zuv_base {

std::int64_t unix_ms() noexcept {
    timespec ts{};
    // Gives 0 when the clock cannot be read or stands before 1970, so the result is never
    // negative; for example, tv_sec 2 and tv_nsec 999'999'999 give 2999.
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// ---- ClockWatch ---------------------------------------------------------------------------------------

ClockWatch& ClockWatch::operator=(ClockWatch&& other) noexcept {
    // Without this guard, reset would release the registration that is about to be taken over.
    if (this != &other) {
        reset();
        expect_ = std::move(other.expect_);
        // The moved-from watch keeps no release, so a later reset on it unregisters nothing.
        release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
}

void ClockWatch::reset() noexcept {
    // release_ is cleared before it is called, so a second reset calls nothing.
    if (release_) std::exchange(release_, nullptr)();
    expect_ = nullptr;
}

// ---- Clock --------------------------------------------------------------------------------------------

const Clock& Clock::system() {
    static const Clock clock{[] { return unix_ms(); }, [] { return Monotonic::now(); }, nullptr};
    return clock;
}

ClockWatch Clock::watch(std::function<void()> on_move) const {
    // With no hook the watch is empty and on_move is never called.
    if (!jumps) return {};
    return jumps(std::move(on_move));
}

bool Clock::sleep_until(TimePoint deadline, const CancelToken& token) const {
    // With no hook this is a plain timed wait on the token, which gives true when cancelled.
    if (!jumps) return token.wait_until(deadline);

    struct Wake {
        std::mutex mutex;
        std::condition_variable_any cv;
        bool moved = false;
    };
    auto wake = std::make_shared<Wake>();
    const ClockWatch watch = jumps([wake] {
        std::lock_guard lock(wake->mutex);
        wake->moved = true;
        wake->cv.notify_all();
    });
    // Announcing the deadline lets ManualClock::next_deadline see this sleeper.
    watch.expect(deadline);
    // Declared after the watch, so it is unlocked before the watch unregisters: the clock runs the
    // callback above under its own lock.
    std::unique_lock lock(wake->mutex);
    // There is no timed wait here: only a move of the clock or a stop request wakes the loop,
    // which gives true on cancellation and false once the monotonic time reaches the deadline.
    for (;;) {
        if (token.cancelled()) return true;
        if (monotonic() >= deadline) return false;
        wake->cv.wait(lock, token.stop_token(), [&] { return wake->moved; });
        // Cleared after each wake, so the next wait sleeps until the following move.
        wake->moved = false;
    }
}

// ---- PollClock ----------------------------------------------------------------------------------------

PollClock::PollClock(const Clock& clock) : clock_(clock) {
    // Without a descriptor the poll would never learn of a move; callers then see -1 and fall back to
    // their own short slices, as for a token without a wake descriptor.
    if (!clock_.jumps || event_.fd() < 0) return;
    // Each move writes to the descriptor, which wakes a poll that includes it.
    watch_ = clock_.watch([this] { event_.signal(); });
}

// With a hook this gives 0 once the deadline has passed and -1 otherwise, leaving the descriptor
// to wake the poll. Without a hook it gives the milliseconds left, rounded up and clamped: 1.2 ms
// left gives 2, and a past deadline gives 0.
int PollClock::timeout_ms(std::optional<Clock::TimePoint> deadline) const {
    if (clock_.jumps) {
        // The deadline is re-announced on every call, and nullopt clears the previous one.
        watch_.expect(deadline);
        if (deadline && clock_.monotonic() >= *deadline) return 0;
        return -1;
    }
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock_.monotonic()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

void PollClock::clear() const noexcept {
    // Draining the descriptor after a wake lets the next poll block again.
    event_.clear();
}

// ---- ManualClock --------------------------------------------------------------------------------------

struct ManualClock::State {
    std::atomic<std::int64_t> unix_ms;
    // The monotonic time starts at 1'000'000 ms, apart from the wall time given to the
    // constructor.
    std::atomic<std::int64_t> mono_ms{1'000'000};

    struct Waiter {
        std::function<void()> on_move;
        std::optional<Clock::TimePoint> deadline;
    };
    // Guards the waiters; held while their callbacks run, so unregistering waits for a running one.
    mutable std::mutex mutex;
    mutable std::condition_variable expected;  // a waiter announced a deadline
    // Keyed by registration id; ids come from next_id and are never reused.
    std::map<std::uint64_t, Waiter> waiters;
    std::uint64_t next_id = 0;

    explicit State(std::int64_t ms) : unix_ms(ms) {}

    [[nodiscard]] Clock::TimePoint now() const {
        return Clock::TimePoint(std::chrono::milliseconds(mono_ms.load()));
    }

    // Every callback runs under the mutex, which is not recursive, so a callback must not
    // register, expect or release on this same clock.
    void moved() {
        std::lock_guard lock(mutex);
        for (auto& [id, waiter] : waiters) waiter.on_move();
    }

    // The caller holds the mutex. This gives the time left to each deadline still ahead, rounded
    // up and sorted; for example, at 1'000'000 the deadlines 1'000'250 and 999'000 give {250}.
    [[nodiscard]] std::vector<std::chrono::milliseconds> ahead() const {
        const auto at = now();
        std::vector<std::chrono::milliseconds> out;
        for (const auto& [id, waiter] : waiters) {
            if (waiter.deadline && *waiter.deadline > at)
                out.push_back(std::chrono::ceil<std::chrono::milliseconds>(*waiter.deadline - at));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

ManualClock::ManualClock(std::int64_t unix_ms) : state_(std::make_shared<State>(unix_ms)) {}
ManualClock::~ManualClock() = default;

void ManualClock::advance(std::chrono::milliseconds by) {
    // Both counters move together, so sleepers on the monotonic reading see the advance.
    state_->unix_ms += by.count();
    state_->mono_ms += by.count();
    state_->moved();
}

void ManualClock::set_unix_ms(std::int64_t ms) {
    // Only the wall time changes, but waiters are still woken so they re-check.
    state_->unix_ms = ms;
    state_->moved();
}

Clock::TimePoint ManualClock::now() const {
    return state_->now();
}

Clock ManualClock::clock() const {
    // The captured shared_ptr keeps the state alive for as long as the Clock's callables are.
    auto state = state_;
    return Clock{
        [state] { return state->unix_ms.load(); },
        [state] { return state->now(); },
        [state](std::function<void()> on_move) {
            std::uint64_t id = 0;
            {
                std::lock_guard lock(state->mutex);
                id = state->next_id++;
                // A new waiter has no deadline until expect is called.
                state->waiters.emplace(id, State::Waiter{std::move(on_move), std::nullopt});
            }
            return ClockWatch(
                [state, id](std::optional<Clock::TimePoint> deadline) {
                    std::lock_guard lock(state->mutex);
                    // The lookup ignores an expect made after the release.
                    if (auto it = state->waiters.find(id); it != state->waiters.end())
                        it->second.deadline = deadline;
                    state->expected.notify_all();
                },
                [state, id] {
                    std::lock_guard lock(state->mutex);
                    state->waiters.erase(id);
                });
        },
    };
}

std::vector<std::chrono::milliseconds> ManualClock::pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->ahead();
}

std::optional<std::chrono::milliseconds> ManualClock::next_deadline(
    std::chrono::milliseconds patience) const {
    std::unique_lock lock(state_->mutex);
    std::vector<std::chrono::milliseconds> ahead;
    // The predicate runs before any sleep and again on each announcement; waiting ends after
    // `patience` at most.
    state_->expected.wait_for(lock, patience, [&] {
        ahead = state_->ahead();
        return !ahead.empty();
    });
    if (ahead.empty()) return std::nullopt;
    return ahead.front();
}

std::optional<std::chrono::milliseconds> ManualClock::advance_to_next(std::chrono::milliseconds patience) {
    const auto step = next_deadline(patience);
    // The advance is exactly the nearest deadline, so that sleeper's monotonic check succeeds.
    if (step) advance(*step);
    return step;
}

}  // namespace zuv_base
