// Events reach the page in the order they were emitted, whichever thread emitted them, those of the
// set-up step (emitted on the GUI thread before the page had loaded) included.

#include <gtest/gtest.h>

#include "gui.hpp"

namespace {

using namespace zuv_gui_test;
using nlohmann::json;
using zuv_test::FakeService;

TEST(Events, ArriveInOrderFromTheSetUpAndFromJobs) {
    ZUV_NEEDS_TEST_BUILD();
    Home home;
    FakeService service;
    service.resolve({FakeService::answer(404, {{"error", "gone"}})});
    // Five downloads an earlier run left queued: the set-up step announces each (on the GUI thread) while
    // the first jobs already run and end on their own threads.
    std::vector<zuv_store::Item> items;
    for (int i = 0; i < 5; ++i) items.push_back(queued_item("q" + std::to_string(i), 10 + i));
    store_items(home, items);

    Program program(home, {.env = {{"ZUV_API_URL", service.base()}}});
    WebDriver page(program);
    page.wait_ready();
    ASSERT_TRUE(eventually([&] {
        return page.run(
                   "return zuvFixture.events().filter((e) => e.payload.item?.status === 'failed').length") ==
               5;
    }));
    const json events = page.run("return zuvFixture.events()");
    std::map<std::string, std::vector<std::string>> statuses;
    for (const auto& event : events) {
        ASSERT_EQ(event["event"], "download-progress");
        EXPECT_EQ(event["payload"].begin().key(), "item") << "keys in their order";
        if (event["payload"]["progress"].is_null())
            statuses[event["payload"]["item"]["id"]].push_back(event["payload"]["item"]["status"]);
    }
    ASSERT_EQ(statuses.size(), 5u);
    for (const auto& [id, seen] : statuses)
        EXPECT_EQ(seen, (std::vector<std::string>{"queued", "running", "failed"})) << id;
    // The set-up step announced them oldest first.
    std::vector<std::string> queued_order;
    for (const auto& event : events) {
        if (event["payload"]["item"]["status"] == "queued")
            queued_order.push_back(event["payload"]["item"]["id"]);
    }
    EXPECT_EQ(queued_order, (std::vector<std::string>{"q0", "q1", "q2", "q3", "q4"}));
}

}  // namespace
