// Every command through the real channel: the page calls, the shell answers on its threads, the reply
// comes back to the page; the desktop around the program is real (default application, file manager,
// folder-picker portal, GTK dialogs).

#include <gtest/gtest.h>

#include "gui.hpp"

namespace {

using namespace zuv_gui_test;
using nlohmann::json;
using zuv_test::FakeService;

TEST(Channel, EveryPageCommandRoundTrips) {
    ZUV_NEEDS_TEST_BUILD();
    Home home;
    FakeDesktop desktop(home);
    FakeService service;
    // One info answer and a 404 for resolve, so the download started below ends as failed.
    service.info({FakeService::ok(FakeService::info_data("Title", "site"))});
    service.resolve({FakeService::answer(404, {{"error", "not found"}})});
    X11 x11;
    const fs::path kept = home.download_dir() / "kept.mp4";
    fs::create_directories(kept.parent_path());
    zuv_test::write_file(kept, "media");
    // One finished item with a real file on disk, for open_file and open_folder; its small
    // created_at puts it after the new item in list_items.
    store_items(home, {{.id = "done1",
                        .title = "kept",
                        .status = zuv_store::Status::Done,
                        .file_path = kept.string(),
                        .created_at = 5}});

    // ZUV_API_URL sends the program's service requests to the fake service.
    Program program(home, {.env = {{"ZUV_API_URL", service.base()}}});
    WebDriver page(program);
    page.wait_ready();

    // The spaces around the link are trimmed before sending, as the body the service received
    // shows.
    const json info = page.call("video_info", {{"url", " https://site.test/v "}});
    EXPECT_EQ(info, ok({{"title", "Title"},
                        {"author", nullptr},
                        {"thumbnail", nullptr},
                        {"platform", "site"},
                        {"is_live", false}}));
    EXPECT_EQ(service.bodies(FakeService::Endpoint::Info).at(0), (json{{"url", "https://site.test/v"}}));
    // Only http and https are accepted, and a link of over ten million characters is refused for
    // its length; neither is sent, so the info count stays at 1.
    EXPECT_EQ(page.call("video_info", {{"url", "ftp://site.test/v"}}),
              err("Enter a link that starts with http:// or https://"));
    EXPECT_EQ(page.call("video_info", {{"url", "https://site.test/" + std::string(10'000'000, 'v')}}),
              err("The link is too long."));
    EXPECT_EQ(service.count(FakeService::Endpoint::Info), 1u) << "nothing sent for a refused link";

    // start answers at once with a queued item; the store is then polled until that item has
    // failed.
    const json started = page.call(
        "start", {{"item", {{"url", "https://site.test/v"}, {"kind", "audio"}, {"quality", "mp3"}}}});
    ASSERT_TRUE(started.contains("ok")) << started;
    const std::string id = started["ok"]["id"];
    EXPECT_EQ(started["ok"]["status"], "queued");
    ASSERT_TRUE(eventually([&] { return stored_state(home, id).first == "failed"; }));
    // stop still answers ok on an item that has already failed, and retry keeps the same id rather
    // than making a new item.
    EXPECT_EQ(page.call("stop", {{"id", id}}), ok(nullptr));
    EXPECT_EQ(page.call("retry", {{"id", id}})["ok"]["id"], id);
    const json listed = page.call("list_items");
    // The list holds the retried item and done1, with done1 second.
    ASSERT_EQ(listed["ok"].size(), 2u) << listed;
    EXPECT_EQ(listed["ok"][1]["id"], "done1");

    // The defaults are the download folder and three downloads at once.
    EXPECT_EQ(page.call("get_settings"),
              ok({{"output_dir", home.download_dir().string()}, {"max_concurrent", 3}}));
    const fs::path chosen = home.dir / "chosen";
    // A max_concurrent of 0 comes back as 1.
    EXPECT_EQ(
        page.call("set_settings", {{"settings", {{"output_dir", chosen.string()}, {"max_concurrent", 0}}}}),
        ok({{"output_dir", chosen.string()}, {"max_concurrent", 1}}));
    // A legacy export with an empty history imports and answers true.
    EXPECT_EQ(page.call("import_legacy", {{"json", R"({"zuv_download_history":"[]"})"}}), ok(true));

    // open_file hands the file to the default application, while open_folder of an item goes to
    // the file manager's ShowItems with the file's URI; that is why opened() lists only two
    // entries.
    EXPECT_EQ(page.call("open_file", {{"id", "done1"}}), ok(nullptr));
    EXPECT_EQ(page.call("open_folder", {{"id", "done1"}}), ok(nullptr));
    // With the chosen folder gone, open_folder with a null id must create it before it is opened.
    fs::remove_all(chosen);
    EXPECT_EQ(page.call("open_folder", {{"id", nullptr}}), ok(nullptr));
    EXPECT_TRUE(fs::is_directory(chosen)) << "created before it is opened";
    EXPECT_EQ(page.call("open_file", {{"id", "nope"}}), err("This item is no longer in the list."));
    // The default application is a separate process, so its record is polled until both opens show
    // up.
    ASSERT_TRUE(eventually([&] { return desktop.opened().size() == 2; }));
    EXPECT_EQ(desktop.opened(), (std::vector<std::string>{kept.string(), chosen.string()}));
    EXPECT_EQ(desktop.shown(), (std::vector<std::vector<std::string>>{{"file://" + kept.string()}}));

    EXPECT_EQ(page.call("remove_item", {{"id", id}}), ok(nullptr));
    // After the started item is removed, clear_history reports done1 as the only id it cleared.
    EXPECT_EQ(page.call("clear_history"), ok(json::array({"done1"})));
    EXPECT_EQ(page.call("list_items"), ok(json::array()));

    // The folder picker (GTK's own dialog here), dismissed with Escape.
    const XWindow main = program.main_window(x11);
    // The call is started without waiting, because its reply comes only once the modal dialog is
    // closed.
    call_later(page, "choose_folder");
    x11.press_key(dialog_of(x11, program, main), "Escape");
    EXPECT_EQ(pending_reply(page), ok(nullptr));
}

TEST(Channel, WithoutAFileManagerTheFilesFolderOpens) {
    ZUV_NEEDS_TEST_BUILD();
    Home home;
    // With no file manager on the bus, open_folder falls back to the default application and opens
    // the file's parent folder.
    FakeDesktop desktop(home, {.file_manager = false});
    const fs::path kept = home.download_dir() / "kept.mp4";
    fs::create_directories(kept.parent_path());
    zuv_test::write_file(kept, "media");
    store_items(
        home,
        {{.id = "done1", .status = zuv_store::Status::Done, .file_path = kept.string(), .created_at = 5}});
    Program program(home);
    WebDriver page(program);
    page.wait_ready();
    EXPECT_EQ(page.call("open_folder", {{"id", "done1"}}), ok(nullptr));
    ASSERT_TRUE(eventually([&] { return !desktop.opened().empty(); }));
    EXPECT_EQ(desktop.opened(), std::vector<std::string>{kept.parent_path().string()});
}

TEST(Channel, TheFolderPickerAnswersALocalPathOrNull) {
    ZUV_NEEDS_TEST_BUILD();
    Home home;
    FakeDesktop desktop(home);
    // GTK_USE_PORTAL=1 makes GTK ask the fake portal, so each picker's answer is scripted.
    Program program(home, {.env = {{"GTK_USE_PORTAL", "1"}}});
    WebDriver page(program);
    page.wait_ready();
    struct Case {
        std::optional<std::string> uri;
        json reply;
    } cases[] = {
        {"file:///home/u/Vid%C3%A9os", ok("/home/u/Vid\xC3\xA9os")},
        {"file:///home/u/caf%E9", ok("/home/u/caf\xEF\xBF\xBD")},  // not UTF-8: replaced
        {"sftp://host.test/dir", ok(nullptr)},                     // not a local path
        {std::nullopt, ok(nullptr)},                               // cancelled
    };
    // Every call, a cancel included, must reach the portal exactly once.
    int asked = 0;
    for (const Case& c : cases) {
        desktop.answer_pickers(c.uri);
        EXPECT_EQ(page.call("choose_folder"), c.reply) << c.uri.value_or("cancel");
        EXPECT_EQ(desktop.pickers(), ++asked);
        const Picker picker = desktop.last_picker();
        EXPECT_TRUE(picker.directory);
        // A title of its own, and it opens at the download folder (its nearest folder that exists).
        EXPECT_EQ(picker.title, "Choose the download folder");
        EXPECT_EQ(picker.current_folder, home.downloads().string());
    }
    // Once the download folder itself exists, the picker opens right there instead of at its
    // parent.
    fs::create_directories(home.download_dir());
    desktop.answer_pickers(std::nullopt);
    EXPECT_EQ(page.call("choose_folder"), ok(nullptr));
    EXPECT_EQ(desktop.last_picker().current_folder, home.download_dir().string());
}

// GTK's own picker (no portal), as a user drives it from the keyboard: Alt+Home shows the home folder,
// Ctrl+L opens the location entry, a typed path and Return choose that folder. No key is lost to an entry
// that is not there yet, and GTK prints no warning about one.
TEST(Channel, AFolderPathTypedInThePickerIsChosen) {
    ZUV_NEEDS_TEST_BUILD();
    Home home;
    X11 x11;
    const fs::path chosen = home.dir / "chosen";
    fs::create_directories(chosen);
    Program program(home);
    WebDriver page(program);
    page.wait_ready();
    // No portal and no fake desktop here, so GTK's own picker window appears and is driven with
    // X11 keys.
    const XWindow main = program.main_window(x11);
    call_later(page, "choose_folder");
    const XWindow picker = dialog_of(x11, program, main);
    x11.press_key(picker, "Alt_L+Home");
    x11.press_key(picker, "Control_L+l");
    x11.type_text(picker, chosen.string());
    x11.press_key(picker, "Return");
    EXPECT_EQ(pending_reply(page), ok(chosen.string()));
    // The program's captured output must hold no GTK critical warning.
    EXPECT_EQ(program.output().find("Gtk-CRITICAL"), std::string::npos) << program.output();
}

TEST(Channel, EveryPluginCommandRoundTrips) {
    ZUV_NEEDS_TEST_BUILD();
    Home home;
    FakeDesktop desktop(home);
    X11 x11;
    Program program(home);
    WebDriver page(program);
    page.wait_ready();
    const XWindow main = program.main_window(x11);

    // An info box with one OK button; Return accepts it and the reply is true.
    call_later(page, "dialog.message",
               {{"message", "Saved."}, {"title", "Zuvora"}, {"kind", "info"}, {"buttons", "ok"}});
    const XWindow box = dialog_of(x11, program, main);
    EXPECT_EQ(x11.title(box), "Zuvora");
    x11.press_key(box, "Return");
    EXPECT_EQ(pending_reply(page), ok(true));
    call_later(page, "dialog.message",
               {{"message", "Install the update?"},
                {"title", "Update"},
                {"kind", "warning"},
                {"buttons", "yes_no"}});
    // On a yes/no box, Escape answers false.
    x11.press_key(dialog_of(x11, program, main), "Escape");
    EXPECT_EQ(pending_reply(page), ok(false));

    // listen answers with an unsigned listener id, which unlisten takes back below.
    const json listener = page.call("event.listen", {{"event", "ping"}});
    ASSERT_TRUE(listener["ok"].is_number_unsigned()) << listener;
    EXPECT_EQ(page.call("event.emit", {{"event", "ping"}, {"payload", {{"n", 1}}}}), ok(nullptr));
    EXPECT_EQ(page.call("event.emit_to", {{"target", "main"}, {"event", "ping"}, {"payload", 2}}),
              ok(nullptr));
    EXPECT_EQ(page.call("event.unlisten", {{"event", "ping"}, {"id", listener["ok"]}}), ok(nullptr));
    EXPECT_EQ(page.call("event.emit", {{"event", "ping"}, {"payload", 3}}), ok(nullptr));
    // After the unlisten, the payload 3 ping must not arrive; download-progress is sent last, so
    // once it shows up, the full list proves that 3 was dropped.
    EXPECT_EQ(page.call("event.emit", {{"event", "download-progress"}, {"payload", "last"}}), ok(nullptr));
    ASSERT_TRUE(eventually(
        [&] { return page.run("return zuvFixture.events().some((e) => e.payload === 'last')") == true; }));
    EXPECT_EQ(page.run("return zuvFixture.events()"),
              (json::array({{{"event", "ping"}, {"payload", {{"n", 1}}}},
                            {{"event", "ping"}, {"payload", 2}},
                            {{"event", "download-progress"}, {"payload", "last"}}})));

    EXPECT_EQ(page.call("opener.open_url", {{"url", "https://site.test/help"}}), ok(nullptr));
    EXPECT_EQ(page.call("opener.open_url", {{"url", "mailto:help@site.test"}}), ok(nullptr));
    // Any scheme other than http, https, mailto and tel is refused before anything is opened.
    EXPECT_EQ(page.call("opener.open_url", {{"url", "file:///etc/passwd"}}),
              err("only http, https, mailto and tel links can be opened"));
    ASSERT_TRUE(eventually([&] { return desktop.opened().size() == 2; }));
    EXPECT_EQ(desktop.opened(),
              (std::vector<std::string>{"https://site.test/help", "mailto:help@site.test"}));

    // A program that is no AppImage does not update itself; its check says so and stages nothing.
    EXPECT_EQ(page.call("updater.check", {{"timeout_ms", 15000}}),
              err("this copy does not update itself, only the AppImage does ($APPIMAGE is not set)"));
    // With nothing staged, every command that takes a staged id answers the same error for id 1.
    for (const std::string name :
         {"updater.download", "updater.install", "updater.download_and_install", "resources.close"})
        EXPECT_EQ(page.call(name, {{"rid", 1}}), err("no staged update has the id 1")) << name;
    // Every refusal above left the program running.
    EXPECT_TRUE(program.running());
}

TEST(Channel, RefusesWhatIsNotACommand) {
    ZUV_NEEDS_TEST_BUILD();
    Home home;
    Program program(home);
    WebDriver page(program);
    page.wait_ready();
    // Command names are case-sensitive, and names outside the set, such as fs.read, are unknown.
    EXPECT_EQ(page.call("Start", {{"item", json::object()}}), err("unknown command `Start`"));
    EXPECT_EQ(page.call("fs.read", {{"path", "/etc/passwd"}}), err("unknown command `fs.read`"));
    // A wrongly typed argument is named together with its command and the type that was expected.
    EXPECT_EQ(page.call("stop", {{"id", 5}}),
              err("invalid argument `id` of command `stop`: invalid type: integer `5`, expected a string"));
    // raw posts a message past the call wrapper; a rejected promise comes back as {thrown: ...}.
    const auto raw = [&](const std::string& expression) {
        return page.run_async("zuvFixture.post(" + expression +
                              ").then((r) => done(JSON.parse(r)), (e) => done({thrown: String(e)}));");
    };
    // For text that is not JSON, only the prefix of the error is checked.
    EXPECT_EQ(raw("'not json'")["err"].get<std::string>().rfind("invalid command message: ", 0), 0u);
    EXPECT_EQ(raw("{cmd: 'list_items', args: {}}"), err("invalid command message: expected a JSON text"))
        << "an object, not a text";
    // A JSON text without args is refused with the expected shape.
    EXPECT_EQ(raw("JSON.stringify({cmd: 'list_items'})"),
              err(R"(invalid command message: expected {"cmd": NAME, "args": {...}})"));
    // Many calls at once, each on its own thread, each answered.
    const json replies = page.run_async(
        "Promise.all(Array.from({length: 40}, (_, i) => zuvFixture.call('event.listen', {event: 'e' + "
        "i}))).then(done);");
    ASSERT_EQ(replies.size(), 40u);
    std::set<std::uint64_t> ids;
    for (const auto& reply : replies) ids.insert(reply["ok"].get<std::uint64_t>());
    // 40 distinct ids show that each concurrent listen got its own registration.
    EXPECT_EQ(ids.size(), 40u);
}

}  // namespace
