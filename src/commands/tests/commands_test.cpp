// The commands against the real engine and its store, set up as the shell sets it up, with the online
// service faked on loopback and the desktop recorded.

#include "zuv/desktop/commands/commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "zuv/base/threads.hpp"
#include "zuv/contract/limits.hpp"
#include "zuv/desktop/engine/setup.hpp"
#include "zuv/store/store.hpp"
#include "zuv/test/fake_service.hpp"
#include "zuv/test/support.hpp"

namespace {

using namespace zuv_desktop::commands;
namespace engine = zuv_desktop::engine;
namespace fs = std::filesystem;
using nlohmann::json;
using zuv_test::FakeService;
using Endpoint = FakeService::Endpoint;

// Builds the text the dispatcher parses, an object with "cmd" and "args"; args defaults to an
// empty object so a command that takes no arguments still receives one.
std::string message(std::string_view name, const json& args = json::object()) {
    return json{{"cmd", name}, {"args", args}}.dump();
}

// A started application: the engine set up in a temporary home, the desktop recorded, and one log of
// the events and the replies in the order they happened.
struct App {
    // Declared first so it is destroyed last, after every other member (history, engine, service)
    // has been torn down and nothing can still write into the folder.
    zuv_test::TempDir dir{"zuv-commands"};
    FakeService service;
    // Shared by every held resolve reply; the destructor opens it so no job is left waiting on the
    // fake service.
    std::shared_ptr<zuv_test::Gate> resolving = std::make_shared<zuv_test::Gate>();

    // Guards log, opened, shown and picker_starts, which the engine's event callback and the
    // call_async threads write while the test thread reads them.
    std::mutex mutex;
    std::vector<std::string> log;  // "<id> <status>" for each stored change announced, "reply <tag>"
    std::vector<std::string> opened, shown;
    std::optional<std::string> picked;
    std::vector<std::string> picker_starts;  // where each picker opened

    // Handed to the dispatcher as its quit token; cancelling it makes a call that is still waiting
    // on the service reply with a failure, as AQuitEndsAWaitingPreview shows.
    zuv_base::CancelToken quit;
    std::shared_ptr<engine::Engine> engine;
    std::unique_ptr<Dispatcher> dispatcher;
    // Threads for call_async; wait_idle blocks until every started call has returned and logged
    // its reply.
    zuv_base::Threads calls;

    App() {
        // Every job stays in its resolve step until the test lets it go (or the job is cancelled).
        zuv_test::Reply held = FakeService::answer(500, json{{"error", "held"}});
        held.hold = resolving;
        service.resolve({held});

        engine::Host host;
        // Every host folder lives inside the temporary dir, so the engine never touches the real
        // user folders; the default download folder later appears as Downloads/ZUV_Downloads.
        host.data_dir = [this] { return std::expected<fs::path, std::string>(dir / "data"); };
        host.download_dir = [this] { return std::expected<fs::path, std::string>(dir / "Downloads"); };
        host.home_dir = [this] { return std::expected<fs::path, std::string>(dir / "home"); };
        host.resource_dir = [this] { return std::expected<fs::path, std::string>(dir / "res"); };
        // Only the "updater" section gets a config, pointing at port 9 on loopback; every other
        // section reads as absent.
        host.plugin_config = [](std::string_view section) -> std::optional<json> {
            if (section != "updater") return std::nullopt;
            return json{{"endpoints", {"http://127.0.0.1:9/latest.json"}}, {"pubkey", ""}};
        };
        // Progress payloads are skipped, so the log holds only status changes written as "<id>
        // <status>", the exact lines tests look up with position().
        host.emit = [this](std::string_view, const nlohmann::ordered_json& payload) {
            if (!payload["progress"].is_null()) return;
            note(payload["item"]["id"].get<std::string>() + " " +
                 payload["item"]["status"].get<std::string>());
        };
        engine::SetupOptions options;
        // Only ZUV_API_URL is answered, with the fake service's address; every other variable
        // reads as unset so the real environment cannot steer the engine.
        options.getenv = [this](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "ZUV_API_URL") return service.base();
            return std::nullopt;
        };
        auto made = engine::setup(host, std::move(options));
        // Throwing here fails the test before any command runs, with setup's own error text.
        if (!made) throw std::runtime_error(made.error());
        engine = *made;
        // Opened while no job runs: opening repairs items left running, which would end a running job's.
        auto db = zuv_store::Store::open(dir / "data" / "zuv.db");
        if (!db) throw std::runtime_error(zuv_store::text(db.error()));
        // Kept open for store(), which writes items straight into the engine's database without
        // going through a command.
        history.emplace(std::move(*db));
        if (auto resumed = engine->resume(); !resumed) throw std::runtime_error(resumed.error());

        Services services;
        // The lambda holds its own copy of the shared pointer, which is why the destructor resets
        // the dispatcher before waiting for the engine's use count to drop to one.
        services.engine = [e = engine] { return e; };
        // The desktop hooks record the path and report success instead of opening anything, so
        // tests can check exactly which paths were opened or shown.
        services.desktop.open_path = [this](const std::string& path) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex);
            opened.push_back(path);
            return {};
        };
        services.desktop.show_file = [this](const std::string& path) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex);
            shown.push_back(path);
            return {};
        };
        // Records where the picker would start and returns picked; an empty optional stands for a
        // dismissed picker.
        services.desktop.choose_folder = [this](const std::string& start) {
            std::lock_guard lock(mutex);
            picker_starts.push_back(start);
            return picked;
        };
        services.quit = quit;
        dispatcher = std::make_unique<Dispatcher>(all_commands(), std::move(services));
    }

    // Order matters: opening the gate lets held jobs leave their resolve step, so async calls such
    // as a remove waiting on a running job can return; only then are the dispatcher and its engine
    // copy dropped.
    ~App() {
        resolving->open();
        calls.wait_idle();
        dispatcher.reset();
        engine->shutdown();
        // Waits up to 30 seconds for every other holder of the engine to let go, so no engine
        // thread outlives the temporary folder.
        zuv_test::wait_for([&] { return engine.use_count() == 1; }, std::chrono::seconds(30));
        engine.reset();
    }

    void note(std::string line) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(line));
    }
    std::vector<std::string> logged() {
        std::lock_guard lock(mutex);
        return log;
    }
    // Index of the first exact match in a snapshot of the log, or -1 when absent; tests compare
    // two positions to prove an event came before a reply.
    std::ptrdiff_t position(const std::string& line) {
        const auto all = logged();
        const auto found = std::ranges::find(all, line);
        return found == all.end() ? -1 : found - all.begin();
    }

    // Runs the command on the calling thread and returns its reply directly.
    Reply call(std::string_view name, const json& args = json::object()) {
        return dispatcher->handle(message(name, args), true);
    }

    // Starts the call on a thread of its own, as the channel does; its reply goes into the log with `tag`.
    void call_async(std::string tag, std::string name, json args = json::object()) {
        auto started =
            calls.start([this, tag = std::move(tag), name = std::move(name), args = std::move(args)] {
                const Reply reply = call(name, args);
                // A failed reply logs "reply <tag> failed", a distinct line, so looking up "reply
                // <tag>" alone matches only a success.
                note("reply " + tag + (reply ? "" : " failed"));
            });
        // ASSERT_TRUE inside a void helper returns from the helper only; the test keeps running
        // after a failed start.
        ASSERT_TRUE(started) << started.error();
    }

    // Admits a video download; its id.
    std::string start(const std::string& title) {
        // The URL carries surrounding spaces on purpose; the engine trims them, as
        // StartListAndSettings checks on source_url.
        const Reply item = call("start", {{"item",
                                           {{"url", " https://site.test/watch "},
                                            {"kind", "video"},
                                            {"quality", "720"},
                                            {"title", title}}}});
        if (!item) throw std::runtime_error(item.error());
        return (*item)["id"];
    }

    // Stores an item of the history directly, through a connection of the test's own to the engine's
    // database.
    zuv_store::Item store(zuv_store::Item item) {
        // An upsert, so storing the same id twice replaces the row rather than failing.
        if (auto stored = history->upsert_item(item); !stored)
            throw std::runtime_error(zuv_store::text(stored.error()));
        return item;
    }
    // Optional because the store can only be opened after setup has created the database; declared
    // last, it is closed first on destruction.
    std::optional<zuv_store::Store> history;
};

TEST(Commands, StartListAndSettingsReachTheEngineAndStore) {
    App app;
    // A max_concurrent of 50 comes back as 10, and the nested output folder is created along with
    // its missing parents.
    ASSERT_EQ(app.call("set_settings",
                       {{"settings",
                         {{"output_dir", (app.dir / "out" / "nested").string()}, {"max_concurrent", 50}}}}),
              Reply(Value{{"output_dir", (app.dir / "out" / "nested").string()}, {"max_concurrent", 10}}));
    EXPECT_TRUE(fs::is_directory(app.dir / "out" / "nested"));
    EXPECT_EQ(app.call("get_settings")->at("max_concurrent"), 10);
    // A relative output folder is refused with the engine's full-path text.
    EXPECT_EQ(
        app.call("set_settings", {{"settings", {{"output_dir", "relative/dir"}, {"max_concurrent", 1}}}}),
        std::unexpected(std::string(engine::kNeedFullPath)));

    const Reply started = app.call(
        "start", {{"item", {{"url", " https://site.test/watch "}, {"kind", "video"}, {"quality", "720"}}}});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["source_url"], "https://site.test/watch");
    EXPECT_EQ((*started)["status"], "queued");
    // The admitted item carries all 14 keys of the item record.
    EXPECT_EQ(started->size(), 14u);
    EXPECT_EQ(app.call("start",
                       {{"item", {{"url", "https://site.test/"}, {"kind", "video"}, {"quality", "1080p"}}}}),
              std::unexpected(std::string("Unknown quality or format: 1080p")));

    const Reply listed = app.call("list_items");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["id"], (*started)["id"]);

    // Stopping an unknown id is not an error; both stops reply null.
    EXPECT_EQ(app.call("stop", {{"id", (*started)["id"]}}), Reply(nullptr));
    EXPECT_EQ(app.call("stop", {{"id", "not-there"}}), Reply(nullptr));
    // Cancelling is announced asynchronously, so the test waits for the canceled line rather than
    // reading the log at once.
    ASSERT_TRUE(zuv_test::wait_for(
        [&] { return app.position((*started)["id"].get<std::string>() + " canceled") >= 0; }));
    // Retry reuses the same item and id instead of admitting a new one.
    const Reply retried = app.call("retry", {{"id", (*started)["id"]}});
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ((*retried)["id"], (*started)["id"]);
    EXPECT_EQ(app.call("retry", {{"id", "not-there"}}), std::unexpected(std::string(engine::kNotListed)));

    EXPECT_EQ(app.call("import_legacy", {{"json", R"({"zuv_download_history":"[]"})"}}), Reply(true));
    EXPECT_EQ(app.call("import_legacy", {{"json", "not json"}}), Reply(true)) << "the import runs once";
}

TEST(Commands, FilesAndFolders) {
    App app;
    const fs::path kept = app.dir / "Downloads" / "kept.mp4";
    // The file exists while the item is stored and is deleted right after, leaving the history
    // pointing at a missing file.
    zuv_test::write_file(app.dir / "gone.mp4", "x");
    fs::create_directories(kept.parent_path());
    zuv_test::write_file(kept, "media");
    app.store({.id = "kept", .status = zuv_store::Status::Done, .file_path = kept.string(), .created_at = 1});
    app.store({.id = "gone",
               .status = zuv_store::Status::Done,
               .file_path = (app.dir / "gone.mp4").string(),
               .created_at = 2});
    fs::remove(app.dir / "gone.mp4");
    app.store({.id = "nofile", .status = zuv_store::Status::Failed, .created_at = 3});
    // A relative stored path counts as gone even though, read against the working folder below, it
    // would name kept.mp4.
    app.store(
        {.id = "relative", .status = zuv_store::Status::Done, .file_path = "kept.mp4", .created_at = 4});
    // Stored paths that name something other than a regular file, and a link to the kept file.
    const fs::path fifo = app.dir / "fifo.mp4", folder_link = app.dir / "folder.mp4",
                   file_link = app.dir / "link.mp4";
    // A FIFO, a folder, a device and a folder link all exist on disk but are not regular files, so
    // open_file treats each of them as gone.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory_symlink(app.dir / "Downloads", folder_link);
    fs::create_symlink(kept, file_link);
    const std::pair<std::string, fs::path> others[] = {{"folder", app.dir / "Downloads"},
                                                       {"fifo", fifo},
                                                       {"device", "/dev/null"},
                                                       {"folder link", folder_link},
                                                       {"file link", file_link}};
    for (const auto& [id, path] : others)
        app.store({.id = id, .status = zuv_store::Status::Done, .file_path = path.string(), .created_at = 5});
    // Copied into strings so each Case can hold them as its expected error.
    const std::string gone(kFileGone), not_listed(engine::kNotListed);

    struct Case {
        std::string_view name;
        std::string command;
        json args;
        Reply reply;
    } cases[] = {
        {"open an existing file", "open_file", {{"id", "kept"}}, Reply(nullptr)},
        {"show an existing file", "open_folder", {{"id", "kept"}}, Reply(nullptr)},
        {"file deleted on disk", "open_file", {{"id", "gone"}}, std::unexpected(gone)},
        {"file deleted, folder", "open_folder", {{"id", "gone"}}, std::unexpected(gone)},
        {"item without a file", "open_file", {{"id", "nofile"}}, std::unexpected(gone)},
        {"item without a file, folder", "open_folder", {{"id", "nofile"}}, std::unexpected(gone)},
        {"relative stored path", "open_file", {{"id", "relative"}}, std::unexpected(gone)},
        {"a folder is no file to play", "open_file", {{"id", "folder"}}, std::unexpected(gone)},
        {"a FIFO", "open_file", {{"id", "fifo"}}, std::unexpected(gone)},
        {"a device", "open_file", {{"id", "device"}}, std::unexpected(gone)},
        {"a link to a folder", "open_file", {{"id", "folder link"}}, std::unexpected(gone)},
        {"a link to a file", "open_file", {{"id", "file link"}}, Reply(nullptr)},
        {"id not stored", "open_file", {{"id", "nope"}}, std::unexpected(not_listed)},
        {"id not stored, folder", "open_folder", {{"id", "nope"}}, std::unexpected(not_listed)},
    };
    // The relative path would name an existing file if it were read against the working folder.
    const fs::path before = fs::current_path();
    fs::current_path(kept.parent_path());
    for (const Case& c : cases) EXPECT_EQ(app.call(c.command, c.args), c.reply) << c.name;
    // EXPECT_EQ never returns early, so the working folder is restored even when cases fail.
    fs::current_path(before);
    // Only two opens reached the desktop: the kept file and the file link, passed as the link's
    // own path, not its target.
    EXPECT_EQ(app.opened, (std::vector<std::string>{kept.string(), file_link.string()}));
    // Only the kept file's open_folder succeeded, so it is the single path shown.
    EXPECT_EQ(app.shown, std::vector<std::string>{kept.string()});

    // Without an id: the download folder, created with its parents first.
    const fs::path folder = app.dir / "Downloads" / "ZUV_Downloads";
    ASSERT_FALSE(fs::exists(folder));
    // A null id asks for the download folder itself, which is created first and then opened.
    EXPECT_EQ(app.call("open_folder", {{"id", nullptr}}), Reply(nullptr));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(app.opened.back(), folder.string());

    // `open` itself refuses a path that is not there with the system's text.
    EXPECT_EQ(open((app.dir / "missing").string(), Desktop{}),
              std::unexpected(std::string("No such file or directory")));
}

TEST(Commands, HistoryLimitsAndClearing) {
    App app;
    // With the resolve step held, this job stays running for the whole test.
    const std::string a = app.start("a");  // running, held in its resolve step
    ASSERT_TRUE(zuv_test::wait_for([&] { return app.position(a + " running") >= 0; }));
    // One job at a time, so the next admitted item waits in the queue.
    ASSERT_TRUE(app.call("set_settings",
                         {{"settings", {{"output_dir", (app.dir / "dl").string()}, {"max_concurrent", 1}}}}));
    const std::string b = app.start("b");  // queued behind it
    // The reply lists the ids deleted; with only active items present it is empty.
    EXPECT_EQ(app.call("clear_history"), Reply(Value::array())) << "queued and running items stay";
    EXPECT_EQ(app.call("list_items")->size(), 2u);

    // The reply holds the contract's limit of items, the page's as well, however many there are.
    const int limit = zuv_contract::kListLimit;
    // Three more stored items than the list shows, with created_at rising from 10, so the newest
    // is old(limit+2).
    const int old = limit + 3;
    for (int i = 0; i < old; ++i)
        app.store({.id = "old" + std::to_string(i), .status = zuv_store::Status::Done, .created_at = 10 + i});
    const Reply listed = app.call("list_items");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), static_cast<std::size_t>(limit));
    // Active items come first, then stored ones newest first; with a limit of 10, slots 2 to 9
    // would hold old12 down to old5, hence old5 in the last slot.
    EXPECT_EQ((*listed)[0]["id"], b);
    EXPECT_EQ((*listed)[1]["id"], a);
    EXPECT_EQ((*listed)[2]["id"], "old" + std::to_string(old - 1));
    EXPECT_EQ((*listed)[limit - 1]["id"], "old5");
    const Reply cleared = app.call("clear_history");
    ASSERT_TRUE(cleared);
    // The clear deletes all limit+3 old items and neither active one.
    EXPECT_EQ(cleared->size(), static_cast<std::size_t>(old))
        << "every id the clear deleted, also those past the list's limit";
    EXPECT_EQ(std::ranges::count(*cleared, Value("old0")), 1);
    EXPECT_EQ(std::ranges::count(*cleared, Value(a)), 0);
}

TEST(Commands, RemovingWaitsForARunningJobsFinalState) {
    App app;
    // One job at a time keeps the second item queued behind the running one.
    ASSERT_TRUE(app.call("set_settings",
                         {{"settings", {{"output_dir", (app.dir / "dl").string()}, {"max_concurrent", 1}}}}));
    const std::string running = app.start("running");
    ASSERT_TRUE(zuv_test::wait_for([&] { return app.position(running + " running") >= 0; }));
    const std::string queued = app.start("queued");

    // A queued item is cancelled, announced and deleted.
    EXPECT_EQ(app.call("remove_item", {{"id", queued}}), Reply(nullptr));
    // Checked without waiting: for a queued item the canceled line is logged before remove_item
    // returns.
    EXPECT_GE(app.position(queued + " canceled"), 0);
    // The removed item is gone from the store, so file commands no longer find it.
    EXPECT_EQ(app.call("open_file", {{"id", queued}}), std::unexpected(std::string(engine::kNotListed)));
    EXPECT_EQ(app.call("remove_item", {{"id", "never-stored"}}), Reply(nullptr));

    // A running one: the reply comes only after the job stored and announced its final state.
    app.call_async("remove", "remove_item", {{"id", running}});
    app.calls.wait_idle();
    const auto final_state = app.position(running + " canceled");
    ASSERT_GE(final_state, 0);
    // The job's canceled line precedes the reply, proving the remove waited for the final state.
    EXPECT_LT(final_state, app.position("reply remove"));
    EXPECT_EQ(app.call("retry", {{"id", running}}), std::unexpected(std::string(engine::kNotListed)));
}

TEST(Commands, SlowCallsReplyInTheOrderTheyFinish) {
    App app;
    auto slow = std::make_shared<zuv_test::Gate>();
    // The first info request is held until slow opens; the second one answers at once.
    zuv_test::Reply held = FakeService::ok(FakeService::info_data("Slow", "site"));
    held.hold = slow;
    app.service.info({held, FakeService::ok(FakeService::info_data("Fast", "site"))});

    app.call_async("slow", "video_info", {{"url", "https://site.test/slow"}});
    // Waits until the slow request has reached the service, so the fast call is surely the second
    // request.
    ASSERT_TRUE(app.service.server().wait_for_requests(FakeService::path(Endpoint::Info), 1));
    app.call_async("fast", "video_info", {{"url", "https://site.test/fast"}});
    ASSERT_TRUE(zuv_test::wait_for([&] { return app.position("reply fast") >= 0; }));
    // The slow call is still pending while the fast one has already replied.
    EXPECT_EQ(app.position("reply slow"), -1);
    slow->open();
    app.calls.wait_idle();
    EXPECT_LT(app.position("reply fast"), app.position("reply slow"));
    // Once released, the slow call succeeds; it finished later but did not fail.
    EXPECT_EQ(app.position("reply slow failed"), -1);
}

TEST(Commands, VideoInfoSendsOnlyWellFormedLinks) {
    App app;
    app.service.info({FakeService::ok(json{{"title", "T"}, {"platform", "site"}, {"author", "A"}})});
    // Whitespace and tabs around the link are trimmed; the reply fills a missing thumbnail with
    // null and is_live with false.
    EXPECT_EQ(app.call("video_info", {{"url", " \t https://site.test/v?1 \n"}}),
              Reply(Value{{"title", "T"},
                          {"author", "A"},
                          {"thumbnail", nullptr},
                          {"platform", "site"},
                          {"is_live", false}}));
    ASSERT_EQ(app.service.count(Endpoint::Info), 1u);
    // The service receives the trimmed link, not the text the page sent.
    EXPECT_EQ(app.service.bodies(Endpoint::Info)[0], (json{{"url", "https://site.test/v?1"}}));

    // A non-http scheme, a link without a scheme, an empty and a blank string are all refused
    // before any request is made.
    for (const std::string link : {"ftp://site.test/v", "site.test/v", "", "   "})
        EXPECT_EQ(app.call("video_info", {{"url", link}}), std::unexpected(std::string(engine::kBadLink)))
            << link;
    EXPECT_EQ(app.service.count(Endpoint::Info), 1u) << "nothing sent for a refused link";

    // The service's own text reaches the page as it came.
    app.service.info({FakeService::answer(404, json{{"message", "This video is private."}})});
    EXPECT_EQ(app.call("video_info", {{"url", "https://site.test/v"}}),
              std::unexpected(std::string("This video is private.")));
}

TEST(Commands, AQuitEndsAWaitingPreview) {
    App app;
    zuv_test::Reply held = FakeService::ok(FakeService::info_data("Never", "site"));
    // This gate is never opened; only the quit token can end the waiting call.
    held.hold = std::make_shared<zuv_test::Gate>();
    app.service.info({held});
    app.call_async("preview", "video_info", {{"url", "https://site.test/v"}});
    ASSERT_TRUE(app.service.server().wait_for_requests(FakeService::path(Endpoint::Info), 1));
    app.quit.cancel();
    app.calls.wait_idle();
    EXPECT_GE(app.position("reply preview failed"), 0);
}

// The picker opens at the download folder in force, or where the desktop chooses while there is no engine.
TEST(Commands, ChoosingAFolderNeedsNoEngineAndNeverFails) {
    App app;
    // An empty picked value means the picker was dismissed, which replies null rather than
    // failing.
    EXPECT_EQ(app.call("choose_folder"), Reply(nullptr)) << "dismissed";
    app.picked = "/home/u/Vid\xe9os";
    // The chosen path's bytes are not valid UTF-8; the reply carries the stray byte replaced by
    // the sequence shown.
    EXPECT_EQ(app.call("choose_folder"), Reply("/home/u/Vid\xEF\xBF\xBDos"));
    const fs::path chosen = app.dir / "chosen";
    ASSERT_TRUE(
        app.call("set_settings", {{"settings", {{"output_dir", chosen.string()}, {"max_concurrent", 2}}}}));
    EXPECT_EQ(app.call("choose_folder"), Reply("/home/u/Vid\xEF\xBF\xBDos"));
    // The first two pickers start at the default download folder; after set_settings the third
    // starts at the chosen output folder.
    EXPECT_EQ(app.picker_starts, (std::vector<std::string>{(app.dir / "Downloads" / "ZUV_Downloads").string(),
                                                           (app.dir / "Downloads" / "ZUV_Downloads").string(),
                                                           chosen.string()}));

    Services services;
    std::string start = "unset";
    services.desktop.choose_folder = [&start](const std::string& from) {
        start = from;
        return std::optional<std::string>("/picked");
    };
    // Default Services hold no engine hook, yet choose_folder still works through the desktop hook
    // alone.
    const Dispatcher without_engine(all_commands(), std::move(services));
    EXPECT_EQ(without_engine.handle(message("choose_folder"), true), Reply("/picked"));
    // Without an engine the picker is handed an empty start path.
    EXPECT_EQ(start, "");
}

}  // namespace
