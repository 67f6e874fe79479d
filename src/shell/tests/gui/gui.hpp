#pragma once
// Shared pieces of the gui tests: the program's fixed texts and the history as the tests prepare it.

#include <sqlite3.h>

#include <string>

#include "desktop_fakes.hpp"
#include "program.hpp"
#include "x11.hpp"
#include "zuv/store/store.hpp"
#include "zuv/test/fake_service.hpp"

namespace zuv_gui_test {

// WebDriver automation and the program's test variables exist only in a test build of the program.
inline constexpr bool kTestBuild = ZUV_TEST_BUILD;
#define ZUV_NEEDS_TEST_BUILD() \
    if (!::zuv_gui_test::kTestBuild) GTEST_SKIP() << "needs a test build of the program (ZUV_TEST_BUILD)"

// A reply of the channel as the page receives it.
inline nlohmann::json ok(nlohmann::json value) {
    return nlohmann::json{{"ok", std::move(value)}};
}
inline nlohmann::json err(std::string text) {
    return nlohmann::json{{"err", std::move(text)}};
}

// Stores items in the home's history before the program starts (the program re-admits queued ones).
inline void store_items(const Home& home, const std::vector<zuv_store::Item>& items) {
    fs::create_directories(home.data_dir());
    auto store = zuv_store::Store::open(home.data_dir() / "zuv.db");
    if (!store) throw std::runtime_error(zuv_store::text(store.error()));
    for (const auto& item : items) {
        if (!store->upsert_item(item)) throw std::runtime_error("cannot store " + item.id);
    }
}

// The stored status and error of an item, read straight from the file (opening the store would repair
// items left running).
inline std::pair<std::string, std::string> stored_state(const Home& home, const std::string& id) {
    sqlite3* db = nullptr;
    std::pair<std::string, std::string> out;
    if (sqlite3_open_v2((home.data_dir() / "zuv.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT status, coalesce(error, '') FROM items WHERE id = ?", -1, &statement,
                           nullptr);
        sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(statement) == SQLITE_ROW) {
            out.first = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            out.second = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return out;
}

// A queued video download, as an earlier run left it.
inline zuv_store::Item queued_item(std::string id, std::int64_t created_at) {
    return zuv_store::Item{.id = std::move(id),
                           .source_url = "https://site.test/watch",
                           .title = "held",
                           .kind = zuv_store::Kind::Video,
                           .quality = "720",
                           .status = zuv_store::Status::Queued,
                           .created_at = created_at};
}

// The fake service's resolve step held open: jobs stay running until they are cancelled.
struct HeldService {
    zuv_test::FakeService service;
    std::shared_ptr<zuv_test::Gate> gate = std::make_shared<zuv_test::Gate>();
    HeldService() {
        zuv_test::Reply held = zuv_test::FakeService::answer(500, {{"error", "held"}});
        held.hold = gate;
        service.resolve({held});
    }
    ~HeldService() { gate->open(); }
    [[nodiscard]] bool resolving(std::size_t n = 1) const {
        return service.server().wait_for_requests(
            zuv_test::FakeService::path(zuv_test::FakeService::Endpoint::Resolve), n,
            std::chrono::milliseconds(kPatience));
    }
};

// Starts a call the page does not wait for yet (a dialog stays open until the test answers it).
inline void call_later(WebDriver& page, const std::string& name,
                       const nlohmann::json& args = nlohmann::json::object()) {
    page.run("window.pending = zuvFixture.call(arguments[0], arguments[1]); return true;",
             nlohmann::json::array({name, args}));
}
inline nlohmann::json pending_reply(WebDriver& page) {
    return page.run_async("window.pending.then(done, (e) => done({thrown: String(e)}));");
}

// Waits for a dialog window of the program over its main window.
inline XWindow dialog_of(const X11& x11, const Program& program, XWindow main) {
    XWindow found = 0;
    eventually([&] {
        found = dialog_over(x11, program.pid(), main);
        return found != 0;
    });
    if (found == 0) throw std::runtime_error("no dialog appeared");
    return found;
}

}  // namespace zuv_gui_test
