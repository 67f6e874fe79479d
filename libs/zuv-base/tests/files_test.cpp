/*
 * Tests zuv_base's file helpers. Exclusive flock locks wait for another holder, retry on a clock's
 * interval, or stop on a fired CancelToken. write_atomic replaces a file's content and leaves no
 * temporary. read_small_file reads regular files and refuses everything else at once. The prefix
 * reads can work relative to an open folder and refuse a link there. rename_no_replace never
 * overwrites a name, and a helper child makes renameat2 fail to test the other path. A lock is
 * held by the helper process, by a second open in this process, or across threads. ManualClock
 * steps time, so retry intervals are checked without real sleeps.
 */
#include "zuv/base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "child_helpers.hpp"
#include "zuv/base/clock.hpp"
#include "zuv/test/support.hpp"

using namespace std::chrono_literals;
using zuv_base::CancelToken;
using zuv_base::LockFail;

namespace {

using zuv_test::names_in;

// True while some holder waits in a blocking flock for the file (the kernel lists it with "->").
bool someone_waits_for(const std::filesystem::path& file) {
    // A missing file means nobody can be waiting for it, so the search stops there.
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) return false;
    // /proc/locks shows a file as major:minor:inode. The leading ':' and the trailing space match
    // the whole number, so inode 12 does not match a line for 312 or 123.
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::istringstream locks(zuv_test::read_file("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        // A blocked flock's line has "->" before "FLOCK". The holder's own line does not, so only
        // a waiter matches.
        if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

TEST(LockExclusive, WaitsUntilAnotherProcessReleases) {
    zuv_test::TempDir dir;
    const auto path = dir / "zuv.lock";
    auto opts = zuv_base_test::helper({"lock", path.string()});
    // A stdin pipe lets close_stdin end the helper's input later, and that is when the helper lets
    // go of the lock.
    opts.in = zuv_base::Stdio::Pipe;
    auto holder = zuv_base::Child::spawn(opts);
    ASSERT_TRUE(holder);
    // The helper prints "locked" only after its flock returns, so the lock is held before the
    // waiter thread starts.
    ASSERT_EQ(zuv_base_test::read_line(*holder), "locked");

    std::atomic<bool> released{false};
    std::atomic<bool> acquired{false};
    std::atomic<bool> acquired_after_release{false};
    std::thread waiter([&] {
        auto lock = zuv_base::lock_exclusive(path);
        // This is true only if `released` was set before lock_exclusive returned, which shows that
        // the call blocked until the helper let go.
        acquired_after_release = released.load();
        acquired = lock.has_value() && lock->held();
    });
    // The kernel lists the waiter's flock as blocked only once the thread is inside
    // lock_exclusive. Checking `acquired` earlier could pass just because the thread had not yet
    // run.
    ASSERT_TRUE(zuv_test::wait_for([&] { return someone_waits_for(path); }));
    EXPECT_FALSE(acquired);

    // The flag is set before stdin closes, so any acquisition after the real release sees it true.
    released = true;
    holder->close_stdin();  // the helper lets go at the end of its input
    // The helper exits only after its read loop sees the end of stdin, after it has held the lock.
    EXPECT_TRUE(holder->wait()->success());
    waiter.join();
    EXPECT_TRUE(acquired);
    EXPECT_TRUE(acquired_after_release);
}

// The lock keeps an existing file's content, both while held and after release. It creates a
// missing file. It does not create a missing parent folder.
TEST(LockExclusive, CreatesTheFileOrKeepsItsContent) {
    zuv_test::TempDir dir;
    const auto existing = dir / "kept.lock";
    zuv_test::write_file(existing, "content");
    {
        auto lock = zuv_base::lock_exclusive(existing);
        ASSERT_TRUE(lock);
        EXPECT_EQ(zuv_test::read_file(existing), "content");
    }
    EXPECT_EQ(zuv_test::read_file(existing), "content");

    EXPECT_TRUE(zuv_base::lock_exclusive(dir / "new.lock"));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "new.lock"));

    auto missing = zuv_base::lock_exclusive(dir / "missing" / "zuv.lock");
    ASSERT_FALSE(missing);
    // The open's ENOENT comes back as the error code.
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// The lock stays held for the whole call. After 20ms the token fires, and the 1ms retry loop has
// to notice it between tries.
TEST(LockExclusiveRetry, CancelledWhileAnotherHolderKeepsIt) {
    zuv_test::TempDir dir;
    const auto path = dir / ".lock";
    // A second open of the file excludes the first within one process too.
    auto held = zuv_base::lock_exclusive(path);
    ASSERT_TRUE(held);

    CancelToken token;
    std::thread firer([&] {
        std::this_thread::sleep_for(20ms);
        token.cancel();
    });
    auto retried = zuv_base::lock_exclusive_retry(path, token, 1ms);
    firer.join();
    ASSERT_FALSE(retried);
    EXPECT_EQ(retried.error().kind, LockFail::Cancelled);
}

TEST(LockExclusiveRetry, TriesAgainEveryIntervalOfTheClock) {
    zuv_test::TempDir dir;
    const auto path = dir / ".lock";
    auto held = zuv_base::lock_exclusive(path);
    ASSERT_TRUE(held);
    zuv_base::ManualClock manual;
    // Starts as an error, so a taker that never assigns a result fails the ASSERT below.
    std::expected<zuv_base::FileLock, zuv_base::LockError> retried = std::unexpected(zuv_base::LockError{});
    std::thread taker(
        [&] { retried = zuv_base::lock_exclusive_retry(path, CancelToken{}, 100ms, manual.clock()); });
    // Taken, it waits one interval after each try.
    EXPECT_EQ(manual.advance_to_next(), 100ms);
    // Each step of exactly 100ms shows that one deadline was set one interval after each failed
    // try.
    EXPECT_EQ(manual.advance_to_next(), 100ms);
    // The taker is waiting on a new deadline before the lock is freed, so the next try is the one
    // that can succeed.
    ASSERT_EQ(manual.next_deadline(), 100ms);
    *held = zuv_base::FileLock{};  // released
    manual.advance(100ms);
    taker.join();
    ASSERT_TRUE(retried);
    EXPECT_TRUE(retried->held());
}

// A fired token is checked before any open. An open failure reports LockFail::Io with its errno
// and is not retried.
TEST(LockExclusiveRetry, FailsWithoutTrying) {
    zuv_test::TempDir dir;
    CancelToken fired;
    fired.cancel();
    // A fired token wins even over a free lock.
    auto cancelled = zuv_base::lock_exclusive_retry(dir / ".lock", fired, 1ms);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, LockFail::Cancelled);

    auto unopenable = zuv_base::lock_exclusive_retry(dir / "missing" / ".lock", CancelToken{}, 1ms);
    ASSERT_FALSE(unopenable);
    EXPECT_EQ(unopenable.error().kind, LockFail::Io);
    EXPECT_EQ(unopenable.error().error, std::errc::no_such_file_or_directory);
}

TEST(WriteAtomic, ReplacesTheContentAndLeavesNoTemporary) {
    zuv_test::TempDir dir;
    const auto path = dir / ".newest";
    // A longer content follows a shorter one, and an empty one comes last, so leftover bytes of an
    // earlier write would show.
    for (const std::string content : {"2024.01.01", "2025.10.22 longer than before", ""}) {
        ASSERT_TRUE(zuv_base::write_atomic(path, content)) << content;
        EXPECT_EQ(zuv_test::read_file(path), content);
        // Only the target name is left after each write, so no temporary stays in the folder.
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".newest"}) << content;
    }
}

TEST(WriteAtomic, NamedTemporaryIsReusedAndGone) {
    zuv_test::TempDir dir;
    const auto path = dir / ".newest";
    const auto temp = dir / ".newest.tmp";
    // The leftover is longer than the new content. Reading exactly "2025.10.22" shows that the
    // reused temporary is cut to the new size.
    zuv_test::write_file(temp, "a leftover of an interrupted write, longer than the new content");
    ASSERT_TRUE(zuv_base::write_atomic(path, "2025.10.22", temp));
    EXPECT_EQ(zuv_test::read_file(path), "2025.10.22");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".newest"});
}

TEST(WriteAtomic, FailureLeavesWhatWasThere) {
    zuv_test::TempDir dir;
    const auto folder = dir / "installed.json";  // a folder in the way of the file
    std::filesystem::create_directory(folder);
    zuv_test::write_file(folder / "inside", "old");
    struct Case {
        const char* name;
        std::filesystem::path path;
        std::errc expected;
    };
    // The first case fails because the parent folder is missing. The second reports is_a_directory
    // because a folder stands at the name. In both, nothing new stays in the folder and the
    // folder's own file is untouched.
    for (const auto& c :
         {Case{.name = "missing folder",
         .path = dir / "missing" / "file",
         .expected = std::errc::no_such_file_or_directory},
          Case{.name = "folder in the way", .path = folder, .expected = std::errc::is_a_directory}}) {
        auto written = zuv_base::write_atomic(c.path, "new");
        ASSERT_FALSE(written) << c.name;
        EXPECT_EQ(written.error(), c.expected) << c.name << ": " << written.error().message();
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"installed.json"}) << c.name;
        EXPECT_EQ(zuv_test::read_file(folder / "inside"), "old") << c.name;
    }
}

// Four writers write a 256 KiB block 20 times each while a reader keeps rereading the file. A read
// that is not exactly one whole payload counts as torn.
TEST(WriteAtomic, ConcurrentWritersNeverMixTheirContent) {
    zuv_test::TempDir dir;
    const auto path = dir / "settings";
    constexpr int kWriters = 4;
    std::vector<std::string> payloads;
    // Payloads are all 'a', all 'b', all 'c' and all 'd', so a mix of two can never equal any
    // payload.
    for (int i = 0; i < kWriters; ++i) payloads.emplace_back(256 * 1024, static_cast<char>('a' + i));
    auto is_a_payload = [&](const std::string& text) {
        return std::find(payloads.begin(), payloads.end(), text) != payloads.end();
    };
    std::atomic<bool> writing{true};
    std::atomic<int> torn_reads{0};
    // Readers only ever see one whole version of the file.
    std::thread reader([&] {
        while (writing) {
            // Reads start only once the file exists, because before the first write there is no
            // version to check.
            if (std::filesystem::exists(path) && !is_a_payload(zuv_test::read_file(path))) ++torn_reads;
        }
    });
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round) EXPECT_TRUE(zuv_base::write_atomic(path, payloads[i]));
        });
    }
    for (auto& w : writers) w.join();
    writing = false;
    reader.join();
    EXPECT_EQ(torn_reads, 0);
    const std::string final_content = zuv_test::read_file(path);
    EXPECT_TRUE(is_a_payload(final_content)) << "mixed content of " << final_content.size() << " bytes";
    // No temporaries remain, even with writers racing.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings"});
}

// Only regular files are read; a FIFO or a device at the name is refused at once instead of blocking the
// reader (a FIFO without a writer) or never ending (/dev/zero).
TEST(ReadSmallFile, ReadsRegularFilesAndRefusesEverythingElseAtOnce) {
    zuv_test::TempDir dir;
    zuv_test::write_file(dir / "text", "one\ntwo\n");
    zuv_test::write_file(dir / "empty", "");
    std::filesystem::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "text", dir / "link");
    struct Case {
        const char* name;
        std::filesystem::path path;
        std::string content;
        // 0 means the read must succeed.
        int error = 0;  // the errno of a refusal
    };
    const Case cases[] = {
        {.name = "regular file", .path = dir / "text", .content = "one\ntwo\n"},
        {.name = "empty file", .path = dir / "empty", .content = ""},
        {.name = "link to a regular file", .path = dir / "link", .content = "one\ntwo\n"},
        {.name = "folder", .path = dir / "folder", .content = "", .error = EISDIR},
        {.name = "FIFO without a writer", .path = dir / "fifo", .content = "", .error = EINVAL},
        {.name = "endless device", .path = "/dev/zero", .content = "", .error = EINVAL},
        {.name = "missing", .path = dir / "missing", .content = "", .error = ENOENT},
    };
    for (const Case& c : cases) {
        const auto read = zuv_base::read_small_file(c.path);
        // A success maps to 0, so one comparison checks both success and the exact errno of a
        // refusal.
        EXPECT_EQ(read ? 0 : read.error().value(), c.error) << c.name;
        // A refused read must give no content, so it is compared as "".
        EXPECT_EQ(read.value_or(""), c.content) << c.name;
    }
}

// read_prefix stops at the limit or at the end of the file. read_prefix_at opens a name relative
// to a folder descriptor and refuses a link there with ELOOP.
TEST(ReadPrefix, StopsAtTheLimitAndAtAFolderEntryNeverFollowsALink) {
    zuv_test::TempDir dir;
    zuv_test::write_file(dir / "text", "zuv-fetch 1\nrest");
    std::filesystem::create_symlink(dir / "text", dir / "link");
    EXPECT_EQ(zuv_base::read_prefix(dir / "text", 4), "zuv-");
    EXPECT_EQ(zuv_base::read_prefix(dir / "text", 100), "zuv-fetch 1\nrest");

    auto folder = zuv_base::open_cloexec(dir.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(folder);
    // A limit of 12 covers "zuv-fetch 1" and its line end, and stops before "rest".
    EXPECT_EQ(zuv_base::read_prefix_at(folder->get(), "text", 12), "zuv-fetch 1\n");
    const auto link = zuv_base::read_prefix_at(folder->get(), "link", 12);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().value(), ELOOP);
}

// Without renameat2_error the call runs in this process. With it, the call runs in the helper
// child, where renameat2 fails with that errno. That tests the path taken when the file system
// lacks renameat2 or refuses its flag.
TEST(RenameNoReplace, MovesOntoAFreeNameOnlyWithOrWithoutRenameat2) {
    const zuv_test::TempDir dir;
    const auto from = dir / "part_0.mp4";
    const auto to = dir / "show.mp4";
    struct Case {
        const char* name;
        std::optional<int> renameat2_error;  // none: the file system's own renameat2
        std::string taken_by;                // what stands at the name already: a file's content, "link"
        std::string result;                  // "ok" or the errno
    };
    const Case cases[] = {
        {"free", std::nullopt, "", "ok"},
        {"taken", std::nullopt, "someone's", std::to_string(EEXIST)},
        {"taken by a dangling link", std::nullopt, "link", std::to_string(EEXIST)},
        {"free, without renameat2", ENOSYS, "", "ok"},
        {"free, renameat2 refusing the flag", EINVAL, "", "ok"},
        {"taken, without renameat2", ENOSYS, "someone's", std::to_string(EEXIST)},
        {"taken by a dangling link, renameat2 refusing the flag", EINVAL, "link", std::to_string(EEXIST)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's result, a link included, so each case starts from a free or
        // freshly taken name.
        std::filesystem::remove(to);
        zuv_test::write_file(from, "merged");
        if (c.taken_by == "link") {
            // The link points at a name that never exists. The rename must still see the name as
            // taken and keep the link.
            std::filesystem::create_symlink(dir / "nowhere", to);
        } else if (!c.taken_by.empty()) {
            zuv_test::write_file(to, c.taken_by);
        }
        std::string result;
        if (c.renameat2_error) {
            auto run = zuv_base::run_to_end(
                zuv_base_test::helper({"rename-without-renameat2", std::to_string(*c.renameat2_error),
                                       from.string(), to.string()}),
                CancelToken());
            ASSERT_TRUE(run && run->status && run->status->success());
            // The helper prints "ok", an errno or "unsupported" as its first line.
            result = run->out.substr(0, run->out.find('\n'));
            // GTEST_SKIP ends the whole test, so the remaining cases are skipped as well.
            if (result == "unsupported") GTEST_SKIP() << "no seccomp filter can be installed here";
        } else {
            const auto renamed = zuv_base::rename_no_replace(from, to);
            result = renamed ? "ok" : std::to_string(renamed.error().value());
        }
        EXPECT_EQ(result, c.result);
        if (c.result == "ok") {
            EXPECT_FALSE(std::filesystem::exists(from));
            EXPECT_EQ(zuv_test::read_file(to), "merged");
        } else {
            EXPECT_EQ(zuv_test::read_file(from), "merged");
            if (c.taken_by == "link") {
                EXPECT_TRUE(std::filesystem::is_symlink(to));
            } else {
                EXPECT_EQ(zuv_test::read_file(to), c.taken_by);
            }
        }
        // A success leaves only the target. A refusal leaves both the source and what stood at the
        // target.
        EXPECT_EQ(names_in(dir.path()).size(), c.result == "ok" ? 1U : 2U);
    }
}
