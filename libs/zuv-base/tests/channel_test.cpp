/*
 * Checks Channel: bounded sends that never wait, delivery of queued values after close, dropping
 * of queued values on close_discarding, and how recv ends on a deadline, a token or a value sent.
 */
#include "zuv/base/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using zuv_base::Channel;
using zuv_base::RecvEnd;

TEST(Channel, TrySendFailsWhenFullOrClosed) {
    Channel<int> ch(2);
    EXPECT_TRUE(ch.try_send(1));
    EXPECT_TRUE(ch.try_send(2));
    EXPECT_FALSE(ch.try_send(3));  // full: dropped, never waits
    EXPECT_EQ(ch.recv().value(), 1);
    EXPECT_TRUE(ch.try_send(4));
    ch.close();
    EXPECT_FALSE(ch.try_send(5));
    // What was queued before the close is still delivered, then the end.
    EXPECT_EQ(ch.recv().value(), 2);
    EXPECT_EQ(ch.recv().value(), 4);
    // Once the queue is empty, recv reports the end as an error value, RecvEnd::Closed.
    EXPECT_EQ(ch.recv().error(), RecvEnd::Closed);
}

TEST(Channel, CloseDiscardingDropsQueuedReports) {
    Channel<int> ch(8);
    ch.try_send(1);
    ch.try_send(2);
    // Unlike close, this drops the queued values, so the very first recv already ends.
    ch.close_discarding();
    EXPECT_EQ(ch.recv().error(), RecvEnd::Closed);
}

TEST(Channel, RecvEndsOnDeadlineOrToken) {
    Channel<int> ch(8);
    // No token is passed. With a deadline 1 ms ahead on an empty channel, recv gives TimedOut.
    EXPECT_EQ(ch.recv(nullptr, std::chrono::steady_clock::now() + 1ms).error(), RecvEnd::TimedOut);

    zuv_base::CancelToken token;
    std::thread firer([&] {
        std::this_thread::sleep_for(5ms);
        token.cancel();
    });
    EXPECT_EQ(ch.recv(&token).error(), RecvEnd::Cancelled);
    firer.join();

    // A queued value is still handed out after the token fired.
    ch.try_send(7);
    EXPECT_EQ(ch.recv(&token).value(), 7);
}

TEST(Channel, ReceiverWakesForASend) {
    Channel<int> ch(8);
    std::thread sender([&] {
        std::this_thread::sleep_for(5ms);
        ch.try_send(42);
    });
    // The far deadline only bounds the test: the send wakes the receiver about 5 ms in.
    EXPECT_EQ(ch.recv(nullptr, std::chrono::steady_clock::now() + 10s).value(), 42);
    sender.join();
}
