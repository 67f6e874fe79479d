// The end of a run: the exit hook waits for running jobs up to its limit, then the process ends.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "gui.hpp"

namespace {

using namespace zuv_gui_test;

// A program whose one download is running (held in its resolve step).
struct Busy {
    Home home;
    HeldService service;
    X11 x11;
    std::unique_ptr<Program> program;

    explicit Busy(std::map<std::string, std::optional<std::string>> env = {}) {
        store_items(home, {queued_item("a1", 1)});
        env["ZUV_API_URL"] = service.service.base();
        program = std::make_unique<Program>(home, Launch{.env = std::move(env), .webdriver = false});
        if (!service.resolving()) throw std::runtime_error("the job did not start: " + program->output());
    }
};

// Another connection holds the database: a job's final store waits for it (for the store's busy
// time-out), so the exit hook's wait lasts until the test lets go.
struct HeldDatabase {
    sqlite3* db = nullptr;
    explicit HeldDatabase(const Home& home) {
        if (sqlite3_open((home.data_dir() / "zuv.db").c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot hold the database");
    }
    ~HeldDatabase() {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
};

bool gone(const X11& x11, const Program& program, XWindow window) {
    return eventually([&] {
        const auto windows = x11.windows_of(program.pid());
        return std::find(windows.begin(), windows.end(), window) == windows.end();
    });
}

TEST(Exit, ClosingTheWindowWaitsForTheJobsFinalState) {
    Busy busy;
    busy.x11.request_close(busy.program->main_window(busy.x11));
    const auto ended = busy.program->wait_exit();
    ASSERT_TRUE(ended) << busy.program->output();
    EXPECT_TRUE(ended->success()) << ended->describe();
    EXPECT_EQ(stored_state(busy.home, "a1"), (std::pair<std::string, std::string>("failed", "interrupted")));
}

// The store closes once every job has stored its final state: the database file alone, copied without its
// write-ahead log as a backup would, holds the history.
TEST(Exit, AfterAnOrderlyExitTheDatabaseFileAloneHoldsTheHistory) {
    Busy busy;
    busy.x11.request_close(busy.program->main_window(busy.x11));
    const auto ended = busy.program->wait_exit();
    ASSERT_TRUE(ended) << busy.program->output();
    EXPECT_TRUE(ended->success()) << ended->describe();
    Home copy;
    fs::create_directories(copy.data_dir());
    fs::copy_file(busy.home.data_dir() / "zuv.db", copy.data_dir() / "zuv.db");
    EXPECT_EQ(stored_state(copy, "a1"), (std::pair<std::string, std::string>("failed", "interrupted")));
    EXPECT_FALSE(fs::exists(busy.home.data_dir() / "zuv.db-wal")) << "the log was written back and removed";
}

TEST(Exit, TerminationActsAsAClose) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        Busy busy;
        static_cast<void>(busy.program->main_window(busy.x11));
        busy.program->signal(signal);
        const auto ended = busy.program->wait_exit();
        ASSERT_TRUE(ended) << signal;
        EXPECT_TRUE(ended->success()) << signal << ": " << ended->describe();
        EXPECT_EQ(stored_state(busy.home, "a1"),
                  (std::pair<std::string, std::string>("failed", "interrupted")))
            << signal;
    }
}

// GTK ignores the window manager's close while a modal dialog is open; a signal still ends the run.
TEST(Exit, AnOpenDialogDoesNotHoldOffTermination) {
    ZUV_NEEDS_TEST_BUILD();
    for (const std::string command : {"choose_folder", "dialog.message"}) {
        Home home;
        X11 x11;
        Program program(home);
        WebDriver page(program);
        page.wait_ready();
        const XWindow main = program.main_window(x11);
        call_later(page, command, {{"message", "Still there?"}, {"buttons", "yes_no"}});
        static_cast<void>(dialog_of(x11, program, main));
        program.signal(SIGTERM);
        const auto ended = program.wait_exit();
        ASSERT_TRUE(ended) << command;
        EXPECT_TRUE(ended->success()) << command << ": " << ended->describe();
    }
}

TEST(Exit, AJobPastTheShutdownLimitDoesNotKeepTheProcess) {
    ZUV_NEEDS_TEST_BUILD();
    Busy busy(std::map<std::string, std::optional<std::string>>{{"ZUV_TEST_SHUTDOWN_LIMIT_MS", "50"}});
    std::optional<zuv_base::ExitStatus> ended;
    {
        // The job's final store waits for the database long after the shutdown's limit.
        HeldDatabase held(busy.home);
        busy.x11.request_close(busy.program->main_window(busy.x11));
        ended = busy.program->wait_exit();
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success()) << ended->describe();
    // The process was gone before the job's store attempt gave up.
    EXPECT_EQ(busy.program->output().find("cannot save"), std::string::npos) << busy.program->output();
    EXPECT_EQ(stored_state(busy.home, "a1").first, "running");
}

// The first signal starts the orderly close; one more while the exit hook waits for a job ends the process
// at once, by that signal, whatever the job still had to do.
TEST(Exit, ASecondSignalDuringTheShutdownWaitEndsTheProcessAtOnce) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        Busy busy;
        const XWindow main = busy.program->main_window(busy.x11);
        HeldDatabase held(busy.home);
        busy.program->signal(signal);
        ASSERT_TRUE(gone(busy.x11, *busy.program, main)) << signal;
        busy.program->signal(signal);
        const auto ended = busy.program->wait_exit();
        ASSERT_TRUE(ended) << signal;
        EXPECT_EQ(ended->signal, signal) << ended->describe();
        EXPECT_EQ(busy.program->output().find("cannot save"), std::string::npos) << busy.program->output();
        EXPECT_EQ(stored_state(busy.home, "a1").first, "running") << "the job's end was never stored";
    }
}

// Whether a name has an owner on the tests' session bus.
bool owned(const char* name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) throw std::runtime_error("no session bus");
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean has = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return has != FALSE;
}

XWindow window_titled(const X11& x11, const Program& program, const std::string& title) {
    XWindow found = 0;
    eventually([&] {
        for (const XWindow window : x11.windows_of(program.pid())) {
            if (x11.title(window) == title) found = window;
        }
        return found != 0;
    });
    return found;
}

// The previous run gives up the single-instance name when its loop ends, then waits for its jobs holding
// zuv.lock: a launch then becomes the instance, says at once that the previous run is still finishing, and
// opens by itself once that run has ended.
TEST(Exit, ALaunchDuringTheShutdownWaitSaysSoAndOpensOnceThePreviousRunHasEnded) {
    Busy first;
    const XWindow main = first.program->main_window(first.x11);
    std::optional<HeldDatabase> held(first.home);
    first.x11.request_close(main);
    ASSERT_TRUE(gone(first.x11, *first.program, main));
    ASSERT_TRUE(eventually([] { return !owned("app.zuvora.desktop"); }));
    // The previous run stays in its wait, holding zuv.lock, until the test lets it go on.
    first.program->signal(SIGSTOP);
    ASSERT_TRUE(first.program->running()) << first.program->output();

    Program second(first.home, {.env = {{"ZUV_API_URL", first.service.service.base()}}, .webdriver = false});
    const XWindow waiting = window_titled(first.x11, second, "Zuvora");
    ASSERT_NE(waiting, 0u) << second.output();
    EXPECT_EQ(first.x11.windows_of(second.pid()).size(), 1u) << "no main window yet";
    // A further launch is handed over to the waiting one.
    Home elsewhere;
    Program third(elsewhere, {.webdriver = false});
    const auto handed = third.wait_exit();
    ASSERT_TRUE(handed);
    EXPECT_TRUE(handed->success()) << third.output();

    held.reset();
    first.program->signal(SIGCONT);
    const auto ended = first.program->wait_exit();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success()) << ended->describe();
    const XWindow opened = second.main_window(first.x11);
    EXPECT_TRUE(gone(first.x11, second, waiting)) << "the waiting window closed";
    EXPECT_EQ(first.x11.windows_of(second.pid()), std::vector<XWindow>{opened});
    // The second run is the instance now and has the engine: its set-up took zuv.lock.
    const int fd = ::open((first.home.data_dir() / "zuv.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
    EXPECT_TRUE(second.running());
}

}  // namespace
