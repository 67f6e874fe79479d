// The event queue between the emitting threads and the page.

#include "zuv/desktop/commands/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using zuv_desktop::commands::EventHub;

struct Hub {
    std::atomic<int> wakes{0};
    EventHub hub{[this] { ++wakes; }};
};

TEST(Events, HeldUntilThePageListensThenDeliveredInOrder) {
    Hub h;
    // Emitted while the page is still loading: held, no drain asked for yet.
    h.hub.emit("download-progress", ordered_json{{"n", 1}});
    h.hub.emit("other", ordered_json(2));
    h.hub.emit("download-progress", ordered_json{{"n", 3}});
    EXPECT_EQ(h.wakes, 0);
    EXPECT_EQ(h.hub.take_batch(), std::nullopt) << "nothing leaves before the page listens";

    h.hub.listen("download-progress");
    EXPECT_EQ(h.wakes, 1);
    h.hub.emit("download-progress", ordered_json{{"n", 4}});
    EXPECT_EQ(h.wakes, 1) << "one drain for the whole batch";
    EXPECT_EQ(h.hub.take_batch(), R"([{"event":"download-progress","payload":{"n":1}},)"
                                  R"({"event":"download-progress","payload":{"n":3}},)"
                                  R"({"event":"download-progress","payload":{"n":4}}])");
    EXPECT_EQ(h.hub.take_batch(), std::nullopt);

    // After a drain, the next event asks for the next one; events nobody listens to are dropped.
    h.hub.emit("other", ordered_json(5));
    EXPECT_EQ(h.wakes, 1);
    h.hub.emit("download-progress", ordered_json(6));
    EXPECT_EQ(h.wakes, 2);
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

TEST(Events, UnlistenedAndReloadedPagesGetNothingOld) {
    Hub h;
    const auto a = h.hub.listen("e");
    const auto b = h.hub.listen("e");
    EXPECT_NE(a, b);
    h.hub.unlisten("e", a);
    h.hub.emit("e", ordered_json(1));
    h.hub.unlisten("e", b);
    // The listener went before the drain: the event is not delivered.
    EXPECT_EQ(h.hub.take_batch(), std::nullopt);

    h.hub.listen("e");
    h.hub.page_loading();
    h.hub.emit("e", ordered_json(2));
    EXPECT_EQ(h.hub.take_batch(), std::nullopt);
    h.hub.listen("f");
    h.hub.listen("e");
    EXPECT_EQ(h.hub.take_batch(), R"([{"event":"e","payload":2}])") << "held for the new page";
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
