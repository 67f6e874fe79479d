// The end of a run: the exit hook waits for running jobs up to its limit, then the process ends.

#include <gtest/gtest.h>
#include <signal.h>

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

TEST(Exit, ClosingTheWindowWaitsForTheJobsFinalState) {
    Busy busy;
    busy.x11.request_close(busy.program->main_window(busy.x11));
    const auto ended = busy.program->wait_exit();
    ASSERT_TRUE(ended) << busy.program->output();
    EXPECT_TRUE(ended->success()) << ended->describe();
    EXPECT_EQ(stored_state(busy.home, "a1"), (std::pair<std::string, std::string>("failed", "interrupted")));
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
    // Another connection holds the database: the job's final store waits for it (for the store's busy
    // time-out) long after the shutdown's limit.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((busy.home.data_dir() / "zuv.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    busy.x11.request_close(busy.program->main_window(busy.x11));
    const auto ended = busy.program->wait_exit();
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success()) << ended->describe();
    // The process was gone before the job's store attempt gave up.
    EXPECT_EQ(busy.program->output().find("cannot save"), std::string::npos) << busy.program->output();
    EXPECT_EQ(stored_state(busy.home, "a1").first, "running");
}

}  // namespace
