// The program's one way of starting threads.

#include "zuv/base/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace {

using zuv_base::Threads;

// Waiting for idle means every piece of work has returned and let go of what it held.
TEST(Threads, IdleOnceEveryWorkHasReturnedAndLetGo) {
    Threads threads;
    const auto held = std::make_shared<int>(0);
    std::promise<void> go;
    const std::shared_future<void> release = go.get_future().share();
    std::atomic<int> returned = 0;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(threads.start([held, release, &returned] {
            release.wait();
            ++returned;
        }));
    }
    go.set_value();
    threads.wait_idle();
    EXPECT_EQ(returned, 8);
    EXPECT_EQ(held.use_count(), 1);
    threads.wait_idle();  // nothing left: returns at once
}

// The owner of a set whose last reference goes with the work of one of its own threads: the set goes on
// that thread, which then only returns (no join of itself, no state used after it went).
TEST(Threads, TheOwnersLastReferenceMayGoOnItsOwnThread) {
    struct Owner {
        Threads threads;
        std::promise<void>* gone = nullptr;
        ~Owner() { gone->set_value(); }
    };
    std::promise<void> gone;
    auto owner = std::make_shared<Owner>();
    owner->gone = &gone;
    std::promise<void> go;
    const std::shared_future<void> release = go.get_future().share();
    ASSERT_TRUE(owner->threads.start([owner, release] { release.wait(); }));
    owner.reset();
    go.set_value();
    gone.get_future().wait();
}

}  // namespace
