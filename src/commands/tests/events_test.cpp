// The event queue between the emitting threads and the page.

#include "zuv/desktop/commands/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "zuv/base/clock.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using std::chrono::milliseconds;
using zuv_desktop::commands::EventHub;
using namespace std::chrono_literals;

struct Hub {
    zuv_base::ManualClock clock;
    std::mutex mutex;
    std::vector<milliseconds> wakes;  // the delay of every drain asked for
    EventHub hub{[this](milliseconds delay) {
                     std::lock_guard lock(mutex);
                     wakes.push_back(delay);
                 },
                 {.interval = 250ms, .clock = clock.clock()}};

    std::vector<milliseconds> delays() {
        std::lock_guard lock(mutex);
        return wakes;
    }
};

TEST(Events, HeldUntilThePageListensThenDeliveredInOrder) {
    Hub h;
    // Emitted while the page is still loading: held, no drain asked for yet.
    h.hub.emit("download-progress", ordered_json{{"n", 1}});
    h.hub.emit("other", ordered_json(2));
    h.hub.emit("download-progress", ordered_json{{"n", 3}});
    EXPECT_EQ(h.delays().size(), 0u);
    EXPECT_EQ(h.hub.take_batch(), std::nullopt) << "nothing leaves before the page listens";

    h.hub.listen("download-progress");
    EXPECT_EQ(h.delays().size(), 1u);
    h.hub.emit("download-progress", ordered_json{{"n", 4}});
    EXPECT_EQ(h.delays().size(), 1u) << "one drain for the whole batch";
    EXPECT_EQ(h.hub.take_batch(), R"([{"event":"download-progress","payload":{"n":1}},)"
                                  R"({"event":"download-progress","payload":{"n":3}},)"
                                  R"({"event":"download-progress","payload":{"n":4}}])");
    EXPECT_EQ(h.hub.take_batch(), std::nullopt);

    // After a drain, the next event asks for the next one; events nobody listens to are dropped.
    h.hub.emit("other", ordered_json(5));
    EXPECT_EQ(h.delays().size(), 1u);
    h.hub.emit("download-progress", ordered_json(6));
    EXPECT_EQ(h.delays().size(), 2u);
    EXPECT_EQ(h.hub.take_batch(), R"([{"event":"download-progress","payload":6}])");
}

TEST(Events, KeysKeepTheirOrderAndBadBytesAreReplaced) {
    Hub h;
    h.hub.listen("e");
    h.hub.emit("e",
               ordered_json{{"item", {{"id", "1"}, {"title", "bad \xff\xfe byte"}}}, {"progress", nullptr}});
    h.hub.emit("e", json{{"b", 1}, {"a", 2}});
    EXPECT_EQ(h.hub.take_batch(),
              "[{\"event\":\"e\",\"payload\":{\"item\":{\"id\":\"1\",\"title\":\"bad "
              "\xEF\xBF\xBD\xEF\xBF\xBD byte\"},"
              "\"progress\":null}},{\"event\":\"e\",\"payload\":{\"a\":2,\"b\":1}}]");
}

TEST(Events, ListenedAtEmitIsDeliveredAndHeldWaitsForTheNewPage) {
    Hub h;
    const auto a = h.hub.listen("e");
    const auto b = h.hub.listen("e");
    EXPECT_NE(a, b);
    h.hub.unlisten("e", a);
    h.hub.emit("e", ordered_json(1));
    h.hub.unlisten("e", b);
    h.hub.emit("e", ordered_json(2));
    // Emitted while listened, the first one is delivered though its listener went before the drain.
    EXPECT_EQ(h.hub.take_batch(), R"([{"event":"e","payload":1}])");

    h.hub.listen("e");
    h.hub.emit("e", ordered_json(3));
    h.hub.emit("g", ordered_json(4));
    h.hub.page_loading();
    h.hub.emit("e", ordered_json(5));
    h.hub.emit("g", ordered_json(6));
    EXPECT_EQ(h.hub.take_batch(), std::nullopt);
    h.hub.listen("f");
    h.hub.listen("e");
    // The old page's undelivered event and the new page's go to the new page's listeners only.
    EXPECT_EQ(h.hub.take_batch(), R"([{"event":"e","payload":3},{"event":"e","payload":5}])")
        << "held for the new page";
}

TEST(Events, AListenOfTheReplacedPageLeavesTheEventsHeldForTheNewOne) {
    Hub h;
    h.hub.page_loading();
    const auto first_page = h.hub.page();
    h.hub.listen("e", first_page);
    h.hub.emit("e", ordered_json(1));
    EXPECT_EQ(h.hub.take_batch(), R"([{"event":"e","payload":1}])");

    // The page asks to listen once more, and reloads before that call has run on its thread.
    h.clock.advance(100ms);
    const auto asked_on = h.hub.page();
    h.hub.page_loading();
    EXPECT_NE(h.hub.page(), asked_on);
    h.hub.emit("e", ordered_json(2));
    h.hub.listen("e", asked_on);
    h.hub.emit("e", ordered_json(3));
    EXPECT_EQ(h.delays().size(), 1u) << "no drain for a page that cannot receive it yet";
    h.clock.advance(500ms);
    EXPECT_EQ(h.hub.take_batch(), std::nullopt);

    // The new page's own first listener gets everything held since its load began.
    h.hub.listen("e", h.hub.page());
    EXPECT_EQ(h.delays(), (std::vector<milliseconds>{0ms, 0ms}));
    EXPECT_EQ(h.hub.take_batch(), R"([{"event":"e","payload":2},{"event":"e","payload":3}])");
    // A listener named without its page belongs to the current one.
    h.hub.listen("f");
    h.hub.emit("f", ordered_json(4));
    EXPECT_EQ(h.hub.take_batch(), R"([{"event":"f","payload":4}])");
}

TEST(Events, HoldingKeepsTheNewestAndClosingStopsEverything) {
    Hub h;
    for (std::size_t i = 0; i < EventHub::kHeldLimit + 2; ++i) h.hub.emit("e", ordered_json(i));
    h.hub.listen("e");
    const std::string batch = *h.hub.take_batch();
    const auto delivered = json::parse(batch);
    ASSERT_EQ(delivered.size(), EventHub::kHeldLimit);
    EXPECT_EQ(delivered.front()["payload"], 2);
    EXPECT_EQ(delivered.back()["payload"], EventHub::kHeldLimit + 1);

    h.hub.emit("e", ordered_json("late"));
    h.hub.close();
    h.hub.emit("e", ordered_json("later"));
    EXPECT_EQ(h.hub.take_batch(), std::nullopt);
}

TEST(Events, DrainsArePacedToOneBatchPerInterval) {
    Hub h;
    h.hub.listen("e");
    // A lone event goes out at once.
    h.hub.emit("e", ordered_json(1));
    EXPECT_EQ(h.delays(), (std::vector<milliseconds>{0ms}));
    EXPECT_EQ(h.hub.take_batch(), R"([{"event":"e","payload":1}])");

    // A burst within the interval: one drain, asked for the interval's end, and one batch in order.
    h.clock.advance(100ms);
    h.hub.emit("e", ordered_json(2));
    h.clock.advance(50ms);
    h.hub.emit("e", ordered_json(3));
    h.hub.emit("e", ordered_json(4));
    EXPECT_EQ(h.delays(), (std::vector<milliseconds>{0ms, 150ms}));
    h.clock.advance(100ms);
    EXPECT_EQ(h.hub.take_batch(),
              R"([{"event":"e","payload":2},{"event":"e","payload":3},{"event":"e","payload":4}])");

    // Right after that batch the next one waits a whole interval; after a quiet interval, none.
    h.hub.emit("e", ordered_json(5));
    EXPECT_EQ(h.delays().back(), 250ms);
    h.clock.advance(250ms);
    EXPECT_EQ(h.hub.take_batch(), R"([{"event":"e","payload":5}])");
    h.clock.advance(300ms);
    h.hub.emit("e", ordered_json(6));
    EXPECT_EQ(h.delays().back(), 0ms);
    EXPECT_EQ(h.hub.take_batch(), R"([{"event":"e","payload":6}])");
}

TEST(Events, PacingKeepsHoldingForANewPageAndClosing) {
    Hub h;
    h.hub.listen("e");
    h.hub.emit("e", ordered_json(1));
    EXPECT_EQ(h.hub.take_batch(), R"([{"event":"e","payload":1}])");

    // A page that loads within the interval: its events are held without a drain, and its first listener
    // asks for one at the interval's end.
    h.clock.advance(40ms);
    h.hub.page_loading();
    h.hub.emit("e", ordered_json(2));
    h.hub.emit("e", ordered_json(3));
    EXPECT_EQ(h.delays().size(), 1u);
    h.hub.listen("e");
    EXPECT_EQ(h.delays(), (std::vector<milliseconds>{0ms, 210ms}));
    h.clock.advance(210ms);
    EXPECT_EQ(h.hub.take_batch(), R"([{"event":"e","payload":2},{"event":"e","payload":3}])");

    // Closed with a drain on its way: that drain finds nothing, and nothing asks for another.
    h.hub.emit("e", ordered_json(4));
    h.hub.close();
    h.clock.advance(250ms);
    EXPECT_EQ(h.hub.take_batch(), std::nullopt);
    h.hub.emit("e", ordered_json(5));
    EXPECT_EQ(h.delays().size(), 3u);
}

TEST(Events, ManyThreadsKeepEachThreadsOrder) {
    Hub h;
    h.hub.listen("e");
    constexpr int kThreads = 4, kEach = 500;
    std::vector<json> delivered;
    std::atomic<bool> done{false};
    // The drain runs meanwhile, as the GUI thread does.
    std::thread drain([&] {
        while (!done) {
            if (auto batch = h.hub.take_batch()) {
                for (auto& event : json::parse(*batch)) delivered.push_back(event["payload"]);
            }
            std::this_thread::yield();
        }
    });
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&h, t] {
                for (int i = 0; i < kEach; ++i) h.hub.emit("e", ordered_json{{"t", t}, {"i", i}});
            });
        }
    }
    done = true;
    drain.join();
    if (auto batch = h.hub.take_batch()) {
        for (auto& event : json::parse(*batch)) delivered.push_back(event["payload"]);
    }
    ASSERT_EQ(delivered.size(), static_cast<std::size_t>(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (const auto& payload : delivered) {
        const int t = payload["t"];
        EXPECT_EQ(payload["i"], next[t]++) << "thread " << t;
    }
}

}  // namespace
