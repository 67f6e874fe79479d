// The request watchdog on a manual clock: a fixed deadline, and a stall time that every report of
// progress starts again.

#include <gtest/gtest.h>

#include "transfer.hpp"

namespace {

using namespace std::chrono_literals;
using zuv_desktop::updater::detail::Watchdog;

TEST(Watchdog, ProgressStartsTheStallTimeAgain) {
    zuv_base::ManualClock clock;
    const zuv_base::CancelToken request;
    Watchdog watchdog(clock.clock(), request, std::nullopt, 1'000ms);
    EXPECT_EQ(clock.next_deadline(), 1'000ms);
    clock.advance(600ms);
    watchdog.progress();
    clock.advance(400ms);
    // The first deadline passed, but bytes came 400 ms ago: it waits for the rest of the new stall time.
    EXPECT_EQ(clock.next_deadline(), 600ms);
    EXPECT_FALSE(request.cancelled());
    clock.advance(600ms);
    request.wait();
    EXPECT_TRUE(watchdog.fired());
}

TEST(Watchdog, ADeadlineHoldsWhateverArrives) {
    zuv_base::ManualClock clock;
    const zuv_base::CancelToken request;
    Watchdog watchdog(clock.clock(), request, clock.now() + 1'500ms, 1'000ms);
    for (int i = 0; i < 2; ++i) {
        clock.advance(700ms);
        watchdog.progress();
    }
    EXPECT_EQ(clock.next_deadline(), 100ms);
    clock.advance(100ms);
    request.wait();
    EXPECT_TRUE(watchdog.fired());
}

TEST(Watchdog, EndsQuietly) {
    zuv_base::ManualClock clock;
    const zuv_base::CancelToken request;
    {
        Watchdog watchdog(clock.clock(), request, std::nullopt, 1'000ms);
        EXPECT_EQ(clock.next_deadline(), 1'000ms);
    }
    clock.advance(5'000ms);
    EXPECT_FALSE(request.cancelled());
}

}  // namespace
