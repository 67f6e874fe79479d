// The program at the edges of its environment: a second launch that no session bus hands over, odd files
// where the program keeps its own, relative XDG folders.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "gui.hpp"

namespace {

using namespace zuv_gui_test;

constexpr std::string_view kAlreadyRunning = "Zuvora is already running.\n";

// A session bus of the test's own, as a second login session over the same home has.
class OtherBus {
  public:
    explicit OtherBus(const Home& home) {
        const fs::path folder = home.dir / "other-bus";
        fs::create_directories(folder);
        address_ = "unix:path=" + (folder / "socket").string();
        zuv_test::write_file(folder / "session.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)" + address_ + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*"/><allow own="*"/></policy>
</busconfig>
)");
        zuv_base::SpawnOpts opts;
        opts.argv = {"dbus-daemon", "--nofork", "--nopidfile",
                     "--config-file=" + (folder / "session.conf").string()};
        opts.out = zuv_base::Stdio::Null;
        auto daemon = zuv_base::Child::spawn(opts);
        if (!daemon) throw std::runtime_error("cannot start dbus-daemon: " + daemon.error().message());
        daemon_.emplace(std::move(*daemon));
        if (!eventually([&] { return fs::exists(folder / "socket"); }))
            throw std::runtime_error("the other bus did not come up");
    }
    ~OtherBus() {
        daemon_->kill();
        static_cast<void>(daemon_->wait());
    }
    OtherBus(const OtherBus&) = delete;
    OtherBus& operator=(const OtherBus&) = delete;

    [[nodiscard]] const std::string& address() const { return address_; }

  private:
    std::string address_;
    std::optional<zuv_base::Child> daemon_;
};

// A second launch over the same home that no bus hands over to the running instance (none reaches it, or
// it is another session's bus) says that the program is already running, in one line, and ends: it never
// waits as for a previous run that is still finishing, and the running instance goes on.
TEST(Environment, ASecondLaunchThatCannotReachTheRunningOneSaysSoAndEnds) {
    for (const bool other_bus : {false, true}) {
        Home home;
        X11 x11;
        const std::string no_bus = "unix:path=" + (home.dir / "no-bus").string();
        std::optional<OtherBus> bus;
        if (other_bus) bus.emplace(home);
        // The first instance: without a bus, or on the tests' own session bus.
        std::map<std::string, std::optional<std::string>> env;
        if (!other_bus) env["DBUS_SESSION_BUS_ADDRESS"] = no_bus;
        Program first(home, {.env = env, .webdriver = false});
        static_cast<void>(first.main_window(x11));
        ASSERT_TRUE(eventually([&] { return fs::exists(home.data_dir() / "zuv.db"); })) << first.output();

        Program second(home, {.env = {{"DBUS_SESSION_BUS_ADDRESS", other_bus ? bus->address() : no_bus}},
                              .webdriver = false});
        const auto ended = second.wait_exit();
        ASSERT_TRUE(ended) << "the second launch waited: " << second.output();
        EXPECT_FALSE(ended->success()) << ended->describe();
        EXPECT_EQ(second.output(), kAlreadyRunning) << (other_bus ? "another bus" : "no bus");
        EXPECT_TRUE(first.running()) << first.output();
    }
}

// What stands where the program keeps its own files is opened without waiting and refused unless it is a
// regular file: the start says why and ends (a FIFO at zuv.lock held it before any window, deaf to
// SIGTERM).
TEST(Environment, OwnFilesThatAreNoRegularFilesAreRefusedAtOnce) {
    for (const char* name : {"zuv.lock", "zuv.db"}) {
        Home home;
        fs::create_directories(home.data_dir());
        ASSERT_EQ(::mkfifo((home.data_dir() / name).c_str(), 0600), 0);
        Program program(home, {.webdriver = false});
        const auto ended = program.wait_exit();
        ASSERT_TRUE(ended) << name << ": the start is held";
        EXPECT_FALSE(ended->success()) << name;
        EXPECT_NE(program.output().find("Failed to setup app: " + (home.data_dir() / name).string() +
                                        ": not a regular file"),
                  std::string::npos)
            << program.output();
    }
}

// A relative XDG_DATA_HOME, XDG_CONFIG_HOME or XDG_CACHE_HOME is ignored, as the XDG rules say: the history
// is the home's default one wherever the program is started from.
TEST(Environment, RelativeXdgFoldersAreIgnored) {
    Home home;
    X11 x11;
    const fs::path elsewhere = home.dir / "elsewhere";
    fs::create_directories(elsewhere);
    Program program(
        home, {.env = {{"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"}},
               .webdriver = false,
               .cwd = elsewhere});
    static_cast<void>(program.main_window(x11));
    const fs::path standard = home.dir / "home" / ".local" / "share" / "app.zuvora.desktop" / "zuv.db";
    EXPECT_TRUE(eventually([&] { return fs::exists(standard); })) << program.output();
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing is made relative to the working folder";
}

}  // namespace
