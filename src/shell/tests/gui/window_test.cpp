// The window, the single instance and the start's failures, on the real program under Xvfb.

#include <gtest/gtest.h>

#include "gui.hpp"

namespace {

using namespace zuv_gui_test;

TEST(Window, OpensCentredWithItsTitleSizeAndIcon) {
    Home home;
    X11 x11;
    Program program(home, {.webdriver = kTestBuild});
    if (kTestBuild) {
        WebDriver page(program);
        page.wait_ready();
        // The page sets its own document title; the window keeps its own.
        EXPECT_EQ(page.run("return document.title"), "a title the window must not take");
    }
    // Found by the process: a window found by its title would pass any title check.
    const XWindow window = program.first_window(x11);
    EXPECT_EQ(x11.title(window), kTitle);
    const Geometry at = x11.geometry(window), screen = x11.screen();
    EXPECT_EQ(at.width, 1100);
    EXPECT_EQ(at.height, 780);
    EXPECT_EQ(at.x, (screen.width - 1100) / 2);
    EXPECT_EQ(at.y, (screen.height - 780) / 2);
    EXPECT_EQ(x11.min_size(window), std::pair(400, 480));
    EXPECT_EQ(x11.icon_sizes(window), (std::vector<std::pair<int, int>>{{32, 32}}));
    EXPECT_EQ(x11.windows_of(program.pid()).size(), 1u) << "one window";
}

// Behind another window or minimised, the first window comes back, un-minimised and focused.
TEST(SingleInstance, ASecondLaunchRaisesTheFirstWindowAndEnds) {
    for (const bool minimised : {false, true}) {
        Home home;
        X11 x11;
        Program first(home, {.webdriver = false});
        const XWindow window = first.main_window(x11);
        ASSERT_TRUE(eventually([&] { return fs::exists(home.data_dir() / "zuv.db"); }));
        x11.take_focus();
        ASSERT_NE(x11.focused_toplevel(), window);
        if (minimised) {
            x11.minimise(window);
            ASSERT_TRUE(x11.windows_of(first.pid()).empty());
        }

        // Another home for the second launch: whatever it would build would land there.
        Home elsewhere;
        Program second(elsewhere,
                       {.args = {"--new-window", "https://site.test/x", "file.mp4"}, .webdriver = false});
        const auto ended = second.wait_exit();
        ASSERT_TRUE(ended) << second.output();
        EXPECT_TRUE(ended->success()) << ended->describe() << "\n" << second.output();
        EXPECT_TRUE(eventually([&] { return x11.windows_of(first.pid()) == std::vector<XWindow>{window}; }))
            << "the first window is shown again (minimised: " << minimised << ")";
        EXPECT_TRUE(eventually([&] { return x11.focused_toplevel() == window; }))
            << "the first window took the focus (minimised: " << minimised << ")";
        EXPECT_TRUE(first.running());
        EXPECT_FALSE(fs::exists(elsewhere.data_dir())) << "no data folder, no zuv.lock, no engine";
        EXPECT_FALSE(fs::exists(elsewhere.dir / "cache" / "app.zuvora.desktop")) << "no web context";
    }
}

TEST(Start, AStoreNewerThanTheProgramEndsTheStart) {
    Home home;
    fs::create_directories(home.data_dir());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home.data_dir() / "zuv.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 2", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    Program program(home, {.webdriver = false});
    const auto ended = program.wait_exit();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->success());
    EXPECT_NE(program.output().find("Failed to setup app: database schema 2 is newer than this app\n"),
              std::string::npos)
        << program.output();
}

TEST(Start, WithoutADisplayTheStartEndsWithOurMessage) {
    Home home;
    Program program(
        home, {.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}, .webdriver = false});
    const auto ended = program.wait_exit();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 1);
    EXPECT_TRUE(program.output().starts_with("failed to build the application: cannot open the display"))
        << program.output();
    EXPECT_FALSE(fs::exists(home.data_dir()));
}

// True when something accepts connections on 127.0.0.1:port.
bool listening(int port) {
    return static_cast<bool>(zuv_test::connect_loopback(static_cast<std::uint16_t>(port)));
}

// WebKit's remote inspector opens whenever one of its variables is set (one server at a time: with both,
// one of them); only a test build may keep it, for WebDriver. The test build shows that the check sees an
// open port.
TEST(Start, AReleaseBuildOpensNoRemoteInspector) {
    const std::vector<std::vector<std::string>> variable_sets{
        {"WEBKIT_INSPECTOR_SERVER"},
        {"WEBKIT_INSPECTOR_HTTP_SERVER"},
        {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"},
    };
    for (const auto& variables : variable_sets) {
        for (const bool release : {true, false}) {
            if (!release && !kTestBuild) continue;
            Home home;
            X11 x11;
            Launch launch{.binary = release ? release_program() : test_program(), .webdriver = false};
            std::vector<int> ports;
            for (const std::string& name : variables) {
                ports.push_back(free_port());
                launch.env[name] = "127.0.0.1:" + std::to_string(ports.back());
            }
            Program program(home, launch);
            // The inspector's port opens with the web context, which comes with the view once the start's
            // sandbox check has answered, maybe after the window shows: by the time the web process runs.
            static_cast<void>(program.main_window(x11));
            ASSERT_TRUE(eventually([&] { return web_process_of(program.pid()).has_value(); }))
                << program.output();
            const auto open = [&] {
                int count = 0;
                for (const int port : ports) count += listening(port) ? 1 : 0;
                return count;
            };
            if (release) {
                EXPECT_EQ(open(), 0) << variables.back() << "\n" << program.output();
            } else {
                EXPECT_TRUE(eventually([&] { return open() == 1; })) << variables.back() << "\n"
                                                                     << program.output();
            }
        }
    }
}

TEST(RealProgram, ShowsItsEmbeddedPage) {
    ZUV_NEEDS_TEST_BUILD();
    Home home;
    X11 x11;
    Program program(home, {.binary = real_program()});
    WebDriver page(program);
    EXPECT_TRUE(eventually([&] {
        return page.run(
                   "return document.readyState === 'complete' && typeof globalThis.__zuvDeliver === "
                   "'function'") == true;
    }));
    EXPECT_EQ(x11.title(program.first_window(x11)), kTitle);
    EXPECT_EQ(page.run("return location.href"), "zuv://localhost/");
}

}  // namespace
