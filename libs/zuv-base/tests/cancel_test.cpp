/*
 * Checks that a CancelToken fires only once and wakes its waiters, that firing reaches its
 * children but never its parent, that callbacks run once and only while registered, and that its
 * WakeFd turns readable.
 */
#include "zuv/base/cancel.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using zuv_base::CancelToken;

TEST(CancelToken, FiresOnceAndWakesWaiters) {
    CancelToken token;
    EXPECT_FALSE(token.cancelled());
    EXPECT_FALSE(token.wait_for(1ms));

    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        token.wait();
        woke = true;
    });
    // cancel returns true only for the call that actually fired the token.
    EXPECT_TRUE(token.cancel());
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(token.cancelled());
    EXPECT_FALSE(token.cancel());  // a second time does nothing
    EXPECT_TRUE(token.wait_for(0ms));
}

TEST(CancelToken, ChildFiresWithParentOrAlone) {
    CancelToken parent;
    CancelToken alone = parent.child();
    CancelToken grandchild = alone.child();
    alone.cancel();
    EXPECT_TRUE(alone.cancelled());
    EXPECT_TRUE(grandchild.cancelled());
    EXPECT_FALSE(parent.cancelled());

    CancelToken with_parent = parent.child();
    parent.cancel();
    EXPECT_TRUE(with_parent.cancelled());
    EXPECT_FALSE(with_parent.cancel()) << "its parent fired it";
    // A child made after the parent fired starts fired.
    EXPECT_TRUE(parent.child().cancelled());
}

TEST(CancelToken, OfCallsRacingToFireItOneFiresIt) {
    for (int round = 0; round < 200; ++round) {
        CancelToken token;
        std::atomic<int> fired{0};
        {
            // The jthreads in the inner block join on leaving it, so both cancels have returned
            // before fired is read. Running 200 rounds gives the race room to show.
            std::jthread a([&] { fired += token.cancel() ? 1 : 0; });
            std::jthread b([&] { fired += token.cancel() ? 1 : 0; });
        }
        EXPECT_EQ(fired.load(), 1) << "round " << round;
    }
}

TEST(CancelToken, CallbackRunsOnceAndNotAfterRelease) {
    CancelToken token;
    int runs = 0;
    {
        // This handle dies at the end of the block, before the cancel, so its callback never runs.
        // The callback held by kept runs once despite two cancels.
        auto released = token.on_cancel([&] { ++runs; });
    }
    auto kept = token.on_cancel([&] { ++runs; });
    token.cancel();
    token.cancel();
    EXPECT_EQ(runs, 1);
    int late = 0;
    // On a token that has already fired, on_cancel runs the callback within the call itself.
    auto immediate = token.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(CancelToken, WakeFdBecomesReadable) {
    CancelToken token;
    zuv_base::WakeFd wake(token);
    ASSERT_GE(wake.fd(), 0);
    pollfd p{wake.fd(), POLLIN, 0};
    // With a zero timeout the poll does not block, and the descriptor must not be readable yet.
    EXPECT_EQ(poll(&p, 1, 0), 0);
    std::thread firer([&] {
        std::this_thread::sleep_for(5ms);
        token.cancel();
    });
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    firer.join();
}
