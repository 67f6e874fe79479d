/*
 * Checks ManualClock and PollClock. A ManualClock hands out Clock values whose time moves only
 * when the test advances it. Sleepers register deadlines, which next_deadline reports relative to
 * now, and advance wakes those that are reached. PollClock turns such a clock into a descriptor
 * plus a timeout for poll, so a poll loop also wakes when manual time moves.
 */
#include "zuv/base/clock.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "zuv/base/cancel.hpp"

using namespace std::chrono_literals;
using zuv_base::CancelToken;
using zuv_base::ManualClock;

TEST(ManualClock, SleeperWakesExactlyAtItsDeadline) {
    ManualClock manual;
    const auto clock = manual.clock();
    const auto start = manual.now();
    CancelToken token;
    auto slept = std::async(std::launch::async, [&] { return clock.sleep_for(1500ms, token); });

    // The sleeper announces its deadline; moving short of it leaves it asleep.
    ASSERT_EQ(manual.next_deadline(), 1500ms);
    manual.advance(1499ms);
    // next_deadline is relative to the current manual time: 1500 - 1499 = 1 ms.
    EXPECT_EQ(manual.next_deadline(), 1ms);
    EXPECT_EQ(slept.wait_for(0ms), std::future_status::timeout);

    manual.advance(1ms);
    // sleep_for returns false when its deadline is reached and true when the token ends it.
    EXPECT_FALSE(slept.get());  // reached its deadline, not cancelled
    EXPECT_EQ(manual.now() - start, 1500ms);
    EXPECT_TRUE(manual.pending().empty());
}

TEST(ManualClock, StepsThroughASchedule) {
    ManualClock manual;
    const auto clock = manual.clock();
    CancelToken token;
    std::thread sleeper([&] {
        for (auto step : {100ms, 200ms, 400ms}) clock.sleep_for(step, token);
    });
    std::vector<std::chrono::milliseconds> steps;
    // Each call moves to the one pending deadline and returns how far it moved, so the recorded
    // steps equal the sleeps.
    for (int i = 0; i < 3; ++i) steps.push_back(manual.advance_to_next().value());
    sleeper.join();
    EXPECT_EQ(steps, (std::vector{100ms, 200ms, 400ms}));
}

TEST(ManualClock, TokenEndsASleepAndAReachedDeadlineDoesNotWait) {
    ManualClock manual;
    const auto clock = manual.clock();
    CancelToken token;
    auto slept = std::async(std::launch::async, [&] { return clock.sleep_for(1h, token); });
    ASSERT_TRUE(manual.next_deadline());
    token.cancel();
    EXPECT_TRUE(slept.get());

    CancelToken fresh;
    EXPECT_FALSE(clock.sleep_for(0ms, fresh));
    EXPECT_FALSE(clock.sleep_until(manual.now() - 5ms, fresh));
    EXPECT_TRUE(clock.sleep_for(0ms, token));  // a fired token wins over a reached deadline
}

TEST(ManualClock, ClocksOutliveTheManualClockFrozen) {
    zuv_base::Clock clock;
    {
        // The argument is the starting wall time in ms, so 5000 plus the 7 ms advanced gives 5007
        // below.
        ManualClock manual(5000);
        manual.advance(7ms);
        clock = manual.clock();
    }
    // The copied Clock keeps the last time after its ManualClock is gone, and a zero sleep on it
    // still returns at once.
    EXPECT_EQ(clock.now_ms(), 5007);
    CancelToken token;
    EXPECT_FALSE(clock.sleep_for(0ms, token));
}

TEST(ManualClock, WallClockMovesAlone) {
    ManualClock manual(10'000);
    const auto clock = manual.clock();
    const auto before = clock.monotonic();
    // Setting the wall time leaves monotonic time alone, while advance moves both: 2000 + 3 =
    // 2003.
    manual.set_unix_ms(2'000);
    EXPECT_EQ(clock.now_ms(), 2'000);
    EXPECT_EQ(clock.monotonic(), before);
    manual.advance(3ms);
    EXPECT_EQ(clock.now_ms(), 2'003);
}

TEST(PollClock, ManualClockMoveWakesAPoll) {
    ManualClock manual;
    const auto clock = manual.clock();
    // For a manual clock the PollClock has a descriptor, which turns readable when the manual time
    // moves.
    const zuv_base::PollClock poll_clock(clock);
    ASSERT_GE(poll_clock.fd(), 0);
    const auto deadline = clock.monotonic() + 30s;

    std::atomic<bool> reached{false};
    std::thread poller([&] {
        for (;;) {
            if (clock.monotonic() >= deadline) break;
            pollfd p{poll_clock.fd(), POLLIN, 0};
            const int ms = poll_clock.timeout_ms(deadline);
            // clear rearms the descriptor after a wake, so the next poll blocks again. The loop
            // rechecks the deadline on each pass.
            if (::poll(&p, 1, ms) > 0) poll_clock.clear();
        }
        reached = true;
    });
    ASSERT_EQ(manual.next_deadline(), 30s);
    manual.advance(10s);
    EXPECT_EQ(manual.next_deadline(), 20s);
    EXPECT_FALSE(reached);
    manual.advance(20s);
    poller.join();
    EXPECT_TRUE(reached);
}

TEST(PollClock, RealClockGivesTheTimeLeft) {
    const auto& clock = zuv_base::Clock::system();
    const zuv_base::PollClock poll_clock(clock);
    // With the real clock there is no descriptor. Timeouts follow poll's convention: -1 for no
    // deadline, 0 for a deadline already passed.
    EXPECT_EQ(poll_clock.fd(), -1);
    EXPECT_EQ(poll_clock.timeout_ms(std::nullopt), -1);
    EXPECT_EQ(poll_clock.timeout_ms(clock.monotonic() - 1s), 0);
    const int left = poll_clock.timeout_ms(clock.monotonic() + 1h);
    // An hour ahead is 3 600 000 ms, and the lower bound leaves slack for slow runs.
    EXPECT_GT(left, 3'000'000);
    EXPECT_LE(left, 3'600'000);
}
