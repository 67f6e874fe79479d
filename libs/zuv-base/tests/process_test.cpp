#include "zuv/base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "child_helpers.hpp"
#include "zuv/base/files.hpp"
#include "zuv/test/processes.hpp"
#include "zuv/test/support.hpp"

using namespace std::chrono_literals;
using zuv_base::CancelToken;
using zuv_base::Child;
using zuv_base::ReadEnd;
using zuv_base::SpawnOpts;
using zuv_base::Stdio;
using zuv_base_test::helper;
using zuv_base_test::read_line;
using zuv_test::running;

namespace {

// The program ignores SIGPIPE; so does this test binary, which is what the children must not inherit.
class IgnoreSigpipe : public ::testing::Environment {
  public:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};
[[maybe_unused]] const auto* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

// A deadline that never comes: the clock of a manual clock nobody moves, for waits that must end by
// something else (their end of file, a token).
struct Never {
    zuv_base::ManualClock manual;
    zuv_base::Clock clock = manual.clock();
    zuv_base::Clock::TimePoint at = manual.now() + 1h;
};

// Runs the program to its end and gives its standard output; fails the test when it does not succeed.
std::string output_of(const SpawnOpts& opts) {
    auto run = zuv_base::run_to_end(opts, CancelToken{});
    if (!run) {
        ADD_FAILURE() << "spawn: " << run.error().message();
        return {};
    }
    EXPECT_TRUE(run->status && run->status->success()) << opts.argv.at(1) << ": " << run->err;
    return run->out;
}

SpawnOpts program(std::string path) {
    SpawnOpts opts;
    opts.argv = {std::move(path)};
    return opts;
}

// Waits for an orphaned grandchild to end; one that does not is killed, so a failing test leaves nothing
// running behind it.
bool ends(pid_t grandchild) {
    if (zuv_test::wait_for([&] { return !running(grandchild); })) return true;
    ::kill(grandchild, SIGKILL);
    return false;
}

// True when `pid` is no longer a child of this process waiting to be reaped.
bool reaped(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// The pids on a line that the helper's "family" mode prints: its own, then its two lingering children's.
std::vector<pid_t> pids_in(const std::string& line) {
    std::vector<pid_t> pids;
    std::istringstream words(line);
    for (pid_t pid = 0; words >> pid;) pids.push_back(pid);
    return pids;
}

// The spawn behaviours hold for both ways of starting a child: posix_spawn, and through a keeper for
// children bound to die with their parent.
class Spawn : public ::testing::TestWithParam<bool> {
  protected:
    [[nodiscard]] SpawnOpts in_mode(SpawnOpts opts) const {
        opts.die_with_parent = GetParam();
        return opts;
    }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Child, Spawn, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "Supervised" : "PosixSpawn"; });

TEST_P(Spawn, PassesArgumentsVerbatim) {
    const std::vector<std::string> words = {"two words",        "",  "$HOME", "a;b|c && d",
                                            "'quoted' \"too\"", "*", "-x"};
    std::vector<std::string> argv = {"args"};
    argv.insert(argv.end(), words.begin(), words.end());
    std::string expected;
    for (const auto& w : words) expected += w + "\n";
    EXPECT_EQ(output_of(in_mode(helper(argv))), expected);
}

TEST_P(Spawn, ExitCodesAndTheirTexts) {
    struct Case {
        const char* code;
        int expected;
        const char* text;
    };
    for (const auto& c : {Case{.code = "0", .expected = 0, .text = "exit status 0"},
                          Case{.code = "3", .expected = 3, .text = "exit status 3"},
                          Case{.code = "255", .expected = 255, .text = "exit status 255"}}) {
        auto child = Child::spawn(in_mode(helper({"exit", c.code})));
        ASSERT_TRUE(child) << c.code;
        auto status = child->wait();
        ASSERT_TRUE(status) << c.code;
        EXPECT_EQ(status->code, c.expected) << c.code;
        EXPECT_EQ(status->signal, 0) << c.code;
        EXPECT_EQ(status->success(), c.expected == 0) << c.code;
        EXPECT_EQ(status->describe(), c.text) << c.code;
        // A reaped child keeps its status for every later wait.
        EXPECT_EQ(child->wait()->code, c.expected) << c.code;
        EXPECT_EQ(child->try_wait()->code, c.expected) << c.code;
    }
}

TEST_P(Spawn, SpawnFailuresCarryTheErrno) {
    zuv_test::TempDir dir;
    const auto not_executable = dir / "plain-file";
    zuv_test::write_file(not_executable, "#!/bin/sh\n");
    chmod(not_executable.c_str(), 0644);
    struct Case {
        const char* name;
        SpawnOpts opts;
        std::errc expected;
    };
    auto in_missing_folder = helper({"exit", "0"});
    in_missing_folder.cwd = (dir / "missing").string();
    const Case cases[] = {
        {.name = "missing path",
         .opts = program((dir / "nothing-here").string()),
         .expected = std::errc::no_such_file_or_directory},
        {.name = "name not in PATH",
         .opts = program("zuv-no-such-program"),
         .expected = std::errc::no_such_file_or_directory},
        {.name = "not executable",
         .opts = program(not_executable.string()),
         .expected = std::errc::permission_denied},
        {.name = "missing working folder",
         .opts = in_missing_folder,
         .expected = std::errc::no_such_file_or_directory},
        {.name = "no program", .opts = {}, .expected = std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        auto child = Child::spawn(in_mode(c.opts));
        ASSERT_FALSE(child) << c.name;
        EXPECT_EQ(child.error(), c.expected) << c.name << ": " << child.error().message();
    }
}

TEST_P(Spawn, EnvironmentOverridesAndWorkingFolder) {
    zuv_test::TempDir dir;
    ASSERT_EQ(setenv("ZUV_TEST_INHERITED", "from parent", 1), 0);
    ASSERT_EQ(setenv("ZUV_TEST_REMOVED", "should go", 1), 0);
    struct Case {
        const char* name;
        SpawnOpts opts;
        std::string expected;
    };
    auto with = [](SpawnOpts opts, const std::function<void(SpawnOpts&)>& change) {
        change(opts);
        return opts;
    };
    const Case cases[] = {
        {.name = "inherited", .opts = helper({"env", "ZUV_TEST_INHERITED"}), .expected = "from parent\n"},
        {.name = "set",
         .opts = with(helper({"env", "ZUV_TEST_INHERITED"}),
                      [](SpawnOpts& o) { o.env["ZUV_TEST_INHERITED"] = "overridden"; }),
         .expected = "overridden\n"},
        {.name = "added",
         .opts = with(helper({"env", "ZUV_TEST_NEW"}), [](SpawnOpts& o) { o.env["ZUV_TEST_NEW"] = "a=b"; }),
         .expected = "a=b\n"},
        {.name = "removed",
         .opts = with(helper({"env", "ZUV_TEST_REMOVED"}),
                      [](SpawnOpts& o) { o.env["ZUV_TEST_REMOVED"] = std::nullopt; }),
         .expected = "(unset)\n"},
        {.name = "working folder",
         .opts = with(helper({"cwd"}), [&](SpawnOpts& o) { o.cwd = dir.path().string(); }),
         .expected = std::filesystem::canonical(dir.path()).string() + "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(output_of(in_mode(c.opts)), c.expected) << c.name;
    unsetenv("ZUV_TEST_INHERITED");
    unsetenv("ZUV_TEST_REMOVED");
}

TEST_P(Spawn, StartsWithOnlyTheStandardDescriptors) {
    zuv_test::TempDir dir;
    // Descriptors this process holds without close-on-exec, on purpose.
    const int duplicate = dup(STDERR_FILENO);
    const int plain = open((dir / "held").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(duplicate, 0);
    ASSERT_GE(plain, 0);
    for (const Stdio in : {Stdio::Null, Stdio::Pipe}) {
        auto opts = helper({"fds"});
        opts.in = in;
        EXPECT_EQ(output_of(in_mode(opts)), "0\n1\n2\n") << "stdin " << static_cast<int>(in);
    }
    close(duplicate);
    close(plain);
}

TEST_P(Spawn, GetsDefaultSignalsAndAnEmptyMask) {
    // This thread blocks a signal and the process ignores SIGPIPE; the child must start clean anyway.
    sigset_t block;
    sigset_t old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    EXPECT_EQ(output_of(in_mode(helper({"signals"}))), "SIGPIPE default\nmask empty\n");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(Child, LargeOutputOnBothPipesAtOnce) {
    constexpr std::size_t kSize = 8 * 1024 * 1024;
    auto child = Child::spawn(helper({"output", std::to_string(kSize)}));
    ASSERT_TRUE(child);
    std::string out;
    std::string err;
    const auto end =
        child->read_output([&](std::span<const char> c) { out.append(c.data(), c.size()); },
                           [&](std::span<const char> c) { err.append(c.data(), c.size()); }, CancelToken{});
    EXPECT_EQ(end, ReadEnd::Eof);
    std::string expected_out(kSize, '\0');
    std::string expected_err(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) {
        expected_out[i] = static_cast<char>('a' + i % 26);
        expected_err[i] = static_cast<char>('A' + i % 26);
    }
    // Compared as a whole: a mismatch would print megabytes.
    EXPECT_TRUE(out == expected_out) << "stdout: " << out.size() << " bytes";
    EXPECT_TRUE(err == expected_err) << "stderr: " << err.size() << " bytes";
    EXPECT_TRUE(child->wait()->success());
}

TEST(Child, AReadErrorClosesItsPipeAndIsKept) {
    auto opts = helper({"echo"});
    opts.in = Stdio::Pipe;
    auto child = Child::spawn(opts);
    ASSERT_TRUE(child);
    ASSERT_TRUE(zuv_test::break_pipe_to(child->pid(), STDOUT_FILENO));
    child->close_stdin();  // the helper ends, and with it its error output
    EXPECT_EQ(child->read_output(nullptr, nullptr, CancelToken{}), ReadEnd::Eof);
    EXPECT_TRUE(child->out_error() == std::errc::is_a_directory) << child->out_error().message();
    EXPECT_EQ(child->err_error(), std::error_code());
    EXPECT_TRUE(child->wait());
}

TEST(Child, StdinFromAnotherThreadWhileTheOutputIsRead) {
    std::string input(4 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 % 251);
    auto opts = helper({"echo"});
    opts.in = Stdio::Pipe;
    auto child = Child::spawn(opts);
    ASSERT_TRUE(child);
    std::thread writer([&] {
        EXPECT_TRUE(child->write_stdin(input));
        child->close_stdin();
    });
    std::string echoed;
    EXPECT_EQ(child->read_output([&](std::span<const char> c) { echoed.append(c.data(), c.size()); }, nullptr,
                                 CancelToken{}),
              ReadEnd::Eof);
    writer.join();
    EXPECT_TRUE(echoed == input) << "echoed " << echoed.size() << " of " << input.size() << " bytes";
    EXPECT_TRUE(child->wait()->success());

    // A child that has gone: the write fails instead of killing this process.
    auto gone = Child::spawn([&] {
        auto o = helper({"exit", "0"});
        o.in = Stdio::Pipe;
        return o;
    }());
    ASSERT_TRUE(gone);
    ASSERT_TRUE(gone->wait());
    EXPECT_EQ(gone->write_stdin(std::string(1024, 'x')).error(), std::errc::broken_pipe);
}

TEST(Child, TokenStopsReadAndWait) {
    struct Case {
        const char* name;
        std::function<bool(Child&, const CancelToken&, const Never&)>
            stopped;  // true when the token is reported
    };
    const Case cases[] = {
        {.name = "read_output",
         .stopped =
             [](Child& c, const CancelToken& t, const Never& n) {
                 return c.read_output(nullptr, nullptr, t, n.at, n.clock) == ReadEnd::Cancelled;
             }},
        {.name = "wait",
         .stopped =
             [](Child& c, const CancelToken& t, const Never& n) {
                 auto waited = c.wait(t, n.at, n.clock);
                 return !waited && waited.error().end == zuv_base::WaitEnd::Cancelled;
             }},
    };
    for (const auto& c : cases) {
        auto child = Child::spawn(helper({"sleep", "60000"}));
        ASSERT_TRUE(child) << c.name;
        CancelToken token;
        const Never never;
        // Fired from another thread while the call is blocked in poll; nothing else could end it.
        std::thread firer([&] {
            std::this_thread::sleep_for(20ms);
            token.cancel();
        });
        EXPECT_TRUE(c.stopped(*child, token, never)) << c.name;
        firer.join();
        // The child is left running: the caller decides what to do with it.
        EXPECT_FALSE(child->try_wait()) << c.name;
    }
}

TEST(Child, DeadlineOnTheInjectedClockEndsReadAndWaitButLeavesTheChildRunning) {
    auto child = Child::spawn(helper({"sleep", "60000"}));
    ASSERT_TRUE(child);
    const CancelToken token;
    zuv_base::ManualClock manual;
    const auto clock = manual.clock();
    const auto deadline = manual.now() + 30s;

    auto read = std::async(std::launch::async,
                           [&] { return child->read_output(nullptr, nullptr, token, deadline, clock); });
    ASSERT_EQ(manual.next_deadline(), 30s);
    manual.advance(29s);
    EXPECT_EQ(manual.next_deadline(), 1s) << "still reading one second before its deadline";
    manual.advance(1s);
    EXPECT_EQ(read.get(), ReadEnd::TimedOut);

    auto waited =
        std::async(std::launch::async, [&] { return child->wait(token, manual.now() + 5s, clock); });
    EXPECT_EQ(manual.advance_to_next(), 5s);
    const auto status = waited.get();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().end, zuv_base::WaitEnd::TimedOut);

    EXPECT_FALSE(child->try_wait());
    EXPECT_TRUE(running(child->pid()));
    child->kill();
    auto ended = child->wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signal, SIGKILL);
    EXPECT_EQ(ended->code, -1);
    EXPECT_FALSE(ended->success());
    EXPECT_EQ(ended->describe(), "signal 9");
}

TEST_P(Spawn, AFailedWaitIsNeitherACancelNorATimeOut) {
    auto child = Child::spawn(in_mode(helper({"sleep", "60000"})));
    ASSERT_TRUE(child);
    // The process this one waits for: the child, or its keeper.
    const pid_t waited = GetParam() ? zuv_test::parent_of(child->pid()) : child->pid();
    ASSERT_NE(waited, getpid());
    // Reaped behind the Child's back (as a stray waitpid(-1) elsewhere in the program would).
    ::kill(child->pid(), SIGKILL);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(waited), &info, WEXITED), 0);
    const Never never;
    const auto waited_for = child->wait(CancelToken{}, never.at, never.clock);
    if (GetParam()) {
        // The keeper reported the child's status before it ended: a stray reaper of the keeper takes
        // nothing from the wait.
        ASSERT_TRUE(waited_for);
        EXPECT_EQ(waited_for->signal, SIGKILL);
        return;
    }
    ASSERT_FALSE(waited_for);
    EXPECT_EQ(waited_for.error().end, zuv_base::WaitEnd::Failed);
    EXPECT_EQ(waited_for.error().error, std::errc::no_child_process);
}

TEST(Child, ABoundChildOutlivesTheThreadThatSpawnedIt) {
    std::optional<Child> child;
    std::thread spawner([&] {
        auto spawned = Child::spawn(helper({"exit", "7"}));
        if (spawned) child.emplace(std::move(*spawned));
    });
    spawner.join();
    ASSERT_TRUE(child);
    const auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 7);
}

// The test's child plays the program: it starts a bound child that has children of its own, one in a
// session of its own, and is killed with SIGKILL. Nothing below it may be left.
TEST(Child, NothingBelowABoundChildOutlivesAKilledProgram) {
    for (const bool own_group : {false, true}) {
        SCOPED_TRACE(own_group ? "own group" : "shared group");
        auto opts = helper({"bound-family", own_group ? "group" : ""});
        opts.die_with_parent = false;  // this test is the parent, and must see what the program leaves
        auto program = Child::spawn(opts);
        ASSERT_TRUE(program);
        const auto family = pids_in(read_line(*program));
        ASSERT_EQ(family.size(), 3u);
        for (const pid_t pid : family) ASSERT_TRUE(running(pid)) << pid;
        if (own_group) {
            EXPECT_EQ(getpgid(family[0]), family[0]);
        }
        EXPECT_EQ(getsid(family[2]), family[2]) << "the second child leads a session of its own";

        ASSERT_EQ(::kill(program->pid(), SIGKILL), 0);
        ASSERT_TRUE(program->wait());
        for (const pid_t pid : family) EXPECT_TRUE(ends(pid)) << pid;
    }
}

// Killed by this program or ended by itself, a bound child takes what it started with it; its status and
// its output still arrive whole.
TEST(Child, ABoundChildTakesItsDescendantsWithIt) {
    struct Case {
        const char* name;
        const char* exit_code;  // empty: lingers until killed
        int code;
        int signal;
    };
    for (const auto& c : {Case{.name = "killed", .exit_code = "", .code = -1, .signal = SIGKILL},
                          Case{.name = "ended", .exit_code = "3", .code = 3, .signal = 0}}) {
        SCOPED_TRACE(c.name);
        for (const bool own_group : {false, true}) {
            SCOPED_TRACE(own_group ? "own group" : "shared group");
            auto opts = helper({"family", c.exit_code});
            opts.own_group = own_group;
            auto child = Child::spawn(opts);
            ASSERT_TRUE(child);
            std::string out;
            CancelToken got_line;
            child->read_output(
                [&](std::span<const char> chunk) {
                    out.append(chunk.data(), chunk.size());
                    if (out.find('\n') != std::string::npos) got_line.cancel();
                },
                nullptr, got_line);
            const auto family = pids_in(out);
            ASSERT_EQ(family.size(), 3u) << out;
            EXPECT_EQ(family[0], child->pid());
            if (c.signal != 0) child->kill();
            const auto status = child->wait();
            ASSERT_TRUE(status);
            EXPECT_EQ(status->code, c.code);
            EXPECT_EQ(status->signal, c.signal);
            for (const pid_t pid : family) EXPECT_TRUE(ends(pid)) << pid;
            // The lingering children held the output pipe too; with them gone it ends.
            EXPECT_EQ(child->read_output(
                          [&](std::span<const char> chunk) { out.append(chunk.data(), chunk.size()); },
                          nullptr, CancelToken{}),
                      ReadEnd::Eof);
            EXPECT_EQ(pids_in(out), family);
        }
    }
}

// The keeper can be killed or stopped by someone else while its child runs, with the child's own children
// holding its output pipes. The reads end once the child has ended and the drain limit has passed, the
// wait gives a status, and the family goes: a stopped keeper is woken, the group of a killed one is killed
// from here.
TEST(Child, AKilledOrStoppedKeeperEndsTheReadsAndTheWaitAndLeavesNothing) {
    struct Case {
        const char* name;
        const char* exit_code;  // the child's own end; empty: it lingers until killed
        int keeper_signal;
        bool kill_child;  // then Child::kill ends it
        int code;
        int signal;
    };
    const Case cases[] = {
        {.name = "keeper killed",
         .exit_code = "",
         .keeper_signal = SIGKILL,
         .kill_child = false,
         .code = -1,
         .signal = SIGKILL},
        {.name = "keeper stopped, child killed",
         .exit_code = "",
         .keeper_signal = SIGSTOP,
         .kill_child = true,
         .code = -1,
         .signal = SIGKILL},
        {.name = "keeper stopped, child ends",
         .exit_code = "3",
         .keeper_signal = SIGSTOP,
         .kill_child = false,
         .code = 3,
         .signal = 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A child that ends by itself does so once its stdin ends, after the keeper was stopped.
        const bool ends_itself = *c.exit_code != '\0';
        auto opts = helper({ends_itself ? "family-until-eof" : "family", c.exit_code});
        opts.in = ends_itself ? Stdio::Pipe : Stdio::Null;
        opts.own_group = true;
        opts.drain_limit = 100ms;
        auto child = Child::spawn(opts);
        ASSERT_TRUE(child);
        const pid_t keeper = child->keeper();
        ASSERT_EQ(zuv_test::parent_of(child->pid()), keeper);
        std::string out = read_line(*child) + "\n";
        ASSERT_EQ(::kill(keeper, c.keeper_signal), 0);
        if (c.kill_child) child->kill();
        if (ends_itself) child->close_stdin();
        // The lingering children hold both pipes, and none of them ends by itself.
        EXPECT_EQ(child->read_output([&](std::span<const char> b) { out.append(b.data(), b.size()); },
                                     nullptr, CancelToken{}),
                  ReadEnd::Eof);
        const auto status = child->wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, c.code);
        EXPECT_EQ(status->signal, c.signal);
        EXPECT_TRUE(reaped(keeper));
        const auto family = pids_in(out);
        ASSERT_EQ(family.size(), 3u) << out;
        EXPECT_TRUE(ends(family[0]));
        EXPECT_TRUE(ends(family[1])) << "in the child's group";
        // Only the keeper reaches a descendant that left the child's group: with the keeper killed, the
        // one in a session of its own is this test's to end.
        if (c.keeper_signal == SIGKILL) ::kill(family[2], SIGKILL);
        EXPECT_TRUE(ends(family[2]));
    }
}

// The keeper is a small program of its own, whatever the size of this one.
TEST(Child, TheKeeperIsASmallProgramOfItsOwn) {
    auto child = Child::spawn(helper({"sleep", "60000"}));
    ASSERT_TRUE(child);
    const pid_t keeper = child->keeper();
    ASSERT_GT(keeper, 0);
    EXPECT_EQ(zuv_test::parent_of(child->pid()), keeper);
    EXPECT_EQ(zuv_base::read_prefix("/proc/" + std::to_string(keeper) + "/comm", 64).value_or(""),
              "zuv-keeper\n");
    const auto status = zuv_base::read_prefix("/proc/" + std::to_string(keeper) + "/status", 16384);
    ASSERT_TRUE(status);
    const std::size_t at = status->find("VmRSS:");
    ASSERT_NE(at, std::string::npos);
    const long rss_kb = std::strtol(status->c_str() + at + 6, nullptr, 10);
    EXPECT_GT(rss_kb, 0);
    EXPECT_LE(rss_kb, 4 * 1024) << "resident kB";
}

TEST_P(Spawn, KillReachesGrandchildrenInAGroupOfItsOwnOrThroughTheSupervisor) {
    struct Case {
        const char* name;
        bool own_group;
    };
    for (const auto& c :
         {Case{.name = "own group", .own_group = true}, Case{.name = "shared group", .own_group = false}}) {
        auto opts = helper({"grandchild"});
        opts.own_group = c.own_group;
        auto child = Child::spawn(in_mode(opts));
        ASSERT_TRUE(child) << c.name;
        const pid_t grandchild = std::stoi(read_line(*child));
        ASSERT_TRUE(running(grandchild)) << c.name;
        if (c.own_group) {
            EXPECT_EQ(getpgid(child->pid()), child->pid()) << c.name;
        }

        child->kill();
        auto status = child->wait();
        ASSERT_TRUE(status) << c.name;
        EXPECT_EQ(status->signal, SIGKILL) << c.name;
        EXPECT_TRUE(reaped(child->pid())) << c.name;
        // A kept child's keeper kills what it started in any group.
        if (c.own_group || GetParam()) {
            EXPECT_TRUE(ends(grandchild)) << c.name;
            // The grandchild held the output pipe; with it gone the pipe ends.
            EXPECT_EQ(child->read_output(nullptr, nullptr, CancelToken{}), ReadEnd::Eof) << c.name;
        } else {
            EXPECT_TRUE(running(grandchild)) << c.name;
            ::kill(grandchild, SIGKILL);
            EXPECT_TRUE(ends(grandchild)) << c.name;
        }
        child->kill();  // after reaping: nothing is signalled
    }
}

TEST(Child, DroppingARunningChildKillsAndReapsIt) {
    struct Case {
        const char* name;
        std::function<void(Child&&)> drop;
    };
    const Case cases[] = {
        {.name = "destroyed", .drop = [](Child&& c) { Child gone = std::move(c); }},
        {.name = "assigned over",
         .drop =
             [](Child&& c) {
                 Child gone = std::move(c);
                 gone = std::move(*Child::spawn(helper({"exit", "0"})));
             }},
    };
    for (const auto& c : cases) {
        auto opts = helper({"grandchild"});
        opts.own_group = true;
        auto child = Child::spawn(opts);
        ASSERT_TRUE(child) << c.name;
        const pid_t pid = child->pid();
        const pid_t grandchild = std::stoi(read_line(*child));
        c.drop(std::move(*child));
        EXPECT_TRUE(reaped(pid)) << c.name;
        EXPECT_TRUE(ends(grandchild)) << c.name;
        // The moved-from handle is inert.
        EXPECT_EQ(child->pid(), -1) << c.name;
        EXPECT_FALSE(child->try_wait()) << c.name;
    }
}

TEST(Child, KillFromAnotherThreadEndsABlockingWait) {
    auto child = Child::spawn(helper({"sleep", "60000"}));
    ASSERT_TRUE(child);
    std::thread killer([&] { child->kill(); });
    auto status = child->wait();
    killer.join();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
}

TEST(RunToEnd, CollectsBothOutputsOrKillsTheProgram) {
    CancelToken fired;
    fired.cancel();
    struct Case {
        const char* name;
        std::vector<std::string> words;
        CancelToken token;
        bool advance;  // move the clock past the deadline once the run waits for it
        ReadEnd end;
        bool has_status;
        std::size_t out_size;
    };
    const Case cases[] = {
        {.name = "to the end",
         .words = {"output", "100000"},
         .token = {},
         .advance = false,
         .end = ReadEnd::Eof,
         .has_status = true,
         .out_size = 100000},
        {.name = "deadline",
         .words = {"sleep", "60000"},
         .token = {},
         .advance = true,
         .end = ReadEnd::TimedOut,
         .has_status = false,
         .out_size = 0},
        {.name = "token",
         .words = {"sleep", "60000"},
         .token = fired,
         .advance = false,
         .end = ReadEnd::Cancelled,
         .has_status = false,
         .out_size = 0},
    };
    for (const auto& c : cases) {
        zuv_base::ManualClock manual;
        auto run = std::async(std::launch::async, [&] {
            return zuv_base::run_to_end(helper(c.words), c.token, manual.now() + 10s, manual.clock());
        });
        if (c.advance) {
            EXPECT_EQ(manual.advance_to_next(), 10s) << c.name;
        }
        const auto ran = run.get();
        ASSERT_TRUE(ran) << c.name;
        EXPECT_EQ(ran->end, c.end) << c.name;
        EXPECT_EQ(ran->status.has_value(), c.has_status) << c.name;
        EXPECT_EQ(ran->out.size(), c.out_size) << c.name;
        EXPECT_EQ(ran->err.size(), c.out_size) << c.name;
        EXPECT_FALSE(ran->wait_failed) << c.name;
    }
}
