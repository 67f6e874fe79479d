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
#include <thread>

#include "child_helpers.hpp"
#include "zuv/test/support.hpp"

using namespace std::chrono_literals;
using zuv_base::CancelToken;
using zuv_base::Child;
using zuv_base::ReadEnd;
using zuv_base::SpawnOpts;
using zuv_base::Stdio;
using zuv_base_test::helper;
using zuv_base_test::read_line;

namespace {

// The program ignores SIGPIPE; so does this test binary, which is what the children must not inherit.
class IgnoreSigpipe : public ::testing::Environment {
public:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};
[[maybe_unused]] const auto* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

auto far_deadline() { return std::chrono::steady_clock::now() + 20s; }

// Runs the program to its end and gives its standard output; fails the test when it does not succeed.
std::string output_of(const SpawnOpts& opts) {
    auto run = zuv_base::run_to_end(opts, CancelToken{}, far_deadline());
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

// A process that runs and has not ended (a zombie counts as ended).
bool running(pid_t pid) {
    const std::string stat = zuv_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X';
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

}  // namespace

TEST(Child, PassesArgumentsVerbatim) {
    const std::vector<std::string> words = {"two words", "", "$HOME", "a;b|c && d", "'quoted' \"too\"", "*", "-x"};
    std::vector<std::string> argv = {"args"};
    argv.insert(argv.end(), words.begin(), words.end());
    std::string expected;
    for (const auto& w : words) expected += w + "\n";
    EXPECT_EQ(output_of(helper(argv)), expected);
}

TEST(Child, ExitCodesAndTheirTexts) {
    struct Case {
        const char* code;
        int expected;
        const char* text;
    };
    for (const auto& c : {Case{.code = "0", .expected = 0, .text = "exit status 0"},
                          Case{.code = "3", .expected = 3, .text = "exit status 3"},
                          Case{.code = "255", .expected = 255, .text = "exit status 255"}}) {
        auto child = Child::spawn(helper({"exit", c.code}));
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

TEST(Child, SpawnFailuresCarryTheErrno) {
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
        {.name = "missing path", .opts = program((dir / "nothing-here").string()),
         .expected = std::errc::no_such_file_or_directory},
        {.name = "name not in PATH", .opts = program("zuv-no-such-program"),
         .expected = std::errc::no_such_file_or_directory},
        {.name = "not executable", .opts = program(not_executable.string()),
         .expected = std::errc::permission_denied},
        {.name = "missing working folder", .opts = in_missing_folder,
         .expected = std::errc::no_such_file_or_directory},
        {.name = "no program", .opts = {}, .expected = std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        auto child = Child::spawn(c.opts);
        ASSERT_FALSE(child) << c.name;
        EXPECT_EQ(child.error(), c.expected) << c.name << ": " << child.error().message();
    }
}

TEST(Child, EnvironmentOverridesAndWorkingFolder) {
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
    for (const auto& c : cases) EXPECT_EQ(output_of(c.opts), c.expected) << c.name;
    unsetenv("ZUV_TEST_INHERITED");
    unsetenv("ZUV_TEST_REMOVED");
}

TEST(Child, StartsWithOnlyTheStandardDescriptors) {
    zuv_test::TempDir dir;
    // Descriptors this process holds without close-on-exec, on purpose.
    const int duplicate = dup(STDERR_FILENO);
    const int plain = open((dir / "held").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(duplicate, 0);
    ASSERT_GE(plain, 0);
    for (const Stdio in : {Stdio::Null, Stdio::Pipe}) {
        auto opts = helper({"fds"});
        opts.in = in;
        EXPECT_EQ(output_of(opts), "0\n1\n2\n") << "stdin " << static_cast<int>(in);
    }
    close(duplicate);
    close(plain);
}

TEST(Child, GetsDefaultSignalsAndAnEmptyMask) {
    // This thread blocks a signal and the process ignores SIGPIPE; the child must start clean anyway.
    sigset_t block;
    sigset_t old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    EXPECT_EQ(output_of(helper({"signals"})), "SIGPIPE default\nmask empty\n");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(Child, LargeOutputOnBothPipesAtOnce) {
    constexpr std::size_t kSize = 8 * 1024 * 1024;
    auto child = Child::spawn(helper({"output", std::to_string(kSize)}));
    ASSERT_TRUE(child);
    std::string out;
    std::string err;
    const auto end = child->read_output([&](std::span<const char> c) { out.append(c.data(), c.size()); },
                                        [&](std::span<const char> c) { err.append(c.data(), c.size()); },
                                        CancelToken{}, far_deadline());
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
                                 CancelToken{}, far_deadline()),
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

TEST(Child, TokenStopsReadAndWaitAtOnce) {
    struct Case {
        const char* name;
        std::function<bool(Child&, const CancelToken&)> stopped;  // true when the call reports the token
    };
    const Case cases[] = {
        {.name = "read_output",
         .stopped = [](Child& c, const CancelToken& t) {
             return c.read_output(nullptr, nullptr, t, far_deadline()) == ReadEnd::Cancelled;
         }},
        {.name = "wait", .stopped = [](Child& c, const CancelToken& t) { return !c.wait(t, far_deadline()); }},
    };
    for (const auto& c : cases) {
        auto child = Child::spawn(helper({"sleep", "60000"}));
        ASSERT_TRUE(child) << c.name;
        CancelToken token;
        std::atomic<std::chrono::steady_clock::time_point> fired{};
        // Fired from another thread while the call is blocked in poll.
        std::thread firer([&] {
            std::this_thread::sleep_for(20ms);
            fired = std::chrono::steady_clock::now();
            token.cancel();
        });
        EXPECT_TRUE(c.stopped(*child, token)) << c.name;
        const auto returned = std::chrono::steady_clock::now();
        firer.join();
        EXPECT_LT(returned - fired.load(), 1s) << c.name;
        // The child is left running: the caller decides what to do with it.
        EXPECT_FALSE(child->try_wait()) << c.name;
    }
}

TEST(Child, DeadlineEndsReadAndWaitButLeavesTheChildRunning) {
    auto child = Child::spawn(helper({"sleep", "60000"}));
    ASSERT_TRUE(child);
    const CancelToken token;
    EXPECT_EQ(child->read_output(nullptr, nullptr, token, std::chrono::steady_clock::now() + 20ms),
              ReadEnd::TimedOut);
    EXPECT_FALSE(child->wait(token, std::chrono::steady_clock::now() + 20ms));
    EXPECT_FALSE(child->try_wait());
    EXPECT_TRUE(running(child->pid()));
    child->kill();
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_EQ(status->code, -1);
    EXPECT_FALSE(status->success());
    EXPECT_EQ(status->describe(), "signal 9");
}

TEST(Child, KillReachesGrandchildrenOnlyInAGroupOfItsOwn) {
    struct Case {
        const char* name;
        bool own_group;
    };
    for (const auto& c : {Case{.name = "own group", .own_group = true}, Case{.name = "shared group", .own_group = false}}) {
        auto opts = helper({"grandchild"});
        opts.own_group = c.own_group;
        auto child = Child::spawn(opts);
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
        if (c.own_group) {
            EXPECT_TRUE(ends(grandchild)) << c.name;
            // The grandchild held the output pipe; with it gone the pipe ends.
            EXPECT_EQ(child->read_output(nullptr, nullptr, CancelToken{}, far_deadline()), ReadEnd::Eof) << c.name;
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
         .drop = [](Child&& c) {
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
        std::chrono::milliseconds limit;
        ReadEnd end;
        bool has_status;
        std::size_t out_size;
    };
    const Case cases[] = {
        {.name = "to the end", .words = {"output", "100000"}, .token = {}, .limit = 20s, .end = ReadEnd::Eof,
         .has_status = true, .out_size = 100000},
        {.name = "deadline", .words = {"sleep", "60000"}, .token = {}, .limit = 20ms, .end = ReadEnd::TimedOut,
         .has_status = false, .out_size = 0},
        {.name = "token", .words = {"sleep", "60000"}, .token = fired, .limit = 20s, .end = ReadEnd::Cancelled,
         .has_status = false, .out_size = 0},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        auto run = zuv_base::run_to_end(helper(c.words), c.token, started + c.limit);
        ASSERT_TRUE(run) << c.name;
        EXPECT_EQ(run->end, c.end) << c.name;
        EXPECT_EQ(run->status.has_value(), c.has_status) << c.name;
        EXPECT_EQ(run->out.size(), c.out_size) << c.name;
        EXPECT_EQ(run->err.size(), c.out_size) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.name;
    }
}
