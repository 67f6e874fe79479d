// Reservation of partial-file names: foreign parts, parts of this process, and concurrent claims.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>
#include <vector>

#include "zuv/fetch/paths.hpp"
#include "zuv/test/support.hpp"

namespace fs = std::filesystem;
using zuv_fetch::paths::claim;

TEST(Claim, SkipsPartsThatBelongToSomebodyElse) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // name in the folder, content
        std::string claimed;
    };
    const Case cases[] = {
        {.name = "nothing there", .files = {}, .claimed = "v.mp4"},
        {.name = "part without side file", .files = {{"v.mp4.part", "x"}}, .claimed = "v (1).mp4"},
        {.name = "our side file",
         .files = {{"v.mp4.part", "x"}, {"v.mp4.part.meta", "zuv-fetch 1\nu\n\n\n"}},
         .claimed = "v.mp4"},
        {.name = "side file cut short but agreeing",
         .files = {{"v.mp4.part", "x"}, {"v.mp4.part.meta", "zuv-fe"}},
         .claimed = "v.mp4"},
        {.name = "empty side file",
         .files = {{"v.mp4.part", "x"}, {"v.mp4.part.meta", ""}},
         .claimed = "v.mp4"},
        {.name = "side file of another program",
         .files = {{"v.mp4.part", "x"}, {"v.mp4.part.meta", "something else\n"}},
         .claimed = "v (1).mp4"},
        {.name = "side file with another version",
         .files = {{"v.mp4.part.meta", "zuv-fetch 2\n"}},
         .claimed = "v (1).mp4"},
        {.name = "only an audio part", .files = {{"v.mp4.audio.part", "x"}}, .claimed = "v (1).mp4"},
        {.name = "foreign audio side file",
         .files = {{"v.mp4.audio.part.meta", "zzz"}},
         .claimed = "v (1).mp4"},
        {.name = "first two variants taken",
         .files = {{"v.mp4.part", "x"}, {"v (1).mp4.audio.part", "x"}},
         .claimed = "v (2).mp4"},
        {.name = "the output itself does not matter", .files = {{"v.mp4", "done"}}, .claimed = "v.mp4"},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, so files from one case cannot affect the name claimed in
        // the next.
        zuv_test::TempDir dir;
        for (const auto& [name, content] : c.files) zuv_test::write_file(dir / name, content);
        auto held = claim(dir / "v.mp4");
        ASSERT_TRUE(held) << c.name << ": " << held.error().text();
        // Both part paths are the claimed name with ".part" or ".audio.part" appended, so they
        // follow the numbered variant too.
        EXPECT_EQ(held->path(), dir / c.claimed) << c.name;
        EXPECT_EQ(held->media_part(), dir / (c.claimed + ".part")) << c.name;
        EXPECT_EQ(held->audio_part(), dir / (c.claimed + ".audio.part")) << c.name;
    }
}

// Claims held in this process block a name even when no file exists. The same folder reached
// through a symlink counts as one folder, and names that differ only in case collide, including É
// and é. When a claim goes out of scope, its name is free again.
TEST(Claim, ReservesAgainstThisProcessIgnoringCaseAndFolderSpelling) {
    zuv_test::TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "alias");
    {
        auto first = claim(dir / "real" / "V.mp4");
        ASSERT_TRUE(first);
        EXPECT_EQ(first->path(), dir / "real" / "V.mp4");
        auto second = claim(dir / "alias" / "v.mp4");
        ASSERT_TRUE(second);
        EXPECT_EQ(second->path(), dir / "alias" / "v (1).mp4");
        auto third = claim(dir / "real" / "É.mp4");
        auto fourth = claim(dir / "real" / "é.mp4");
        ASSERT_TRUE(third && fourth);
        EXPECT_EQ(fourth->path(), dir / "real" / "é (1).mp4");
        // A moved claim still holds its names, once.
        zuv_fetch::paths::Claim moved = std::move(*first);
        auto fifth = claim(dir / "real" / "v.mp4");
        ASSERT_TRUE(fifth);
        EXPECT_EQ(fifth->path(), dir / "real" / "v (2).mp4");
    }
    // All five claims, moved ones included, were destroyed at the end of the block, so "v.mp4" is
    // free again.
    auto after = claim(dir / "real" / "v.mp4");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->path(), dir / "real" / "v.mp4") << "released claims free their names";
}

// The folder must exist to be made canonical. The error names that folder, followed by the system
// message.
TEST(Claim, FailsWhenTheFolderCannotBeMadeCanonical) {
    zuv_test::TempDir dir;
    auto held = claim(dir / "missing" / "v.mp4");
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().text(), (dir / "missing").string() + ": No such file or directory");
}

// A side file that cannot be read fails the whole claim instead of moving on to the next name. The
// retry shows that the failed attempt left nothing reserved in this process.
TEST(Claim, SideFileThatCannotBeReadEndsTheClaim) {
    zuv_test::TempDir dir;
    fs::create_directory(dir / "v.mp4.part.meta");  // reading a folder fails
    auto held = claim(dir / "v.mp4");
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().text(), (dir / "v.mp4.part.meta").string() + ": Is a directory");
    // Nothing was reserved by the failed claim.
    fs::remove(dir / "v.mp4.part.meta");
    auto retry = claim(dir / "v.mp4");
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->path(), dir / "v.mp4");
}

TEST(Claim, PlantedFifoSideFileDoesNotBlock) {
    zuv_test::TempDir dir;
    // Opening a FIFO for reading normally waits for a writer, so this test would hang if the side
    // file were opened that way. Instead the claim must fail at once, with the error given below.
    ASSERT_EQ(::mkfifo((dir / "v.mp4.part.meta").c_str(), 0600), 0);
    auto held = claim(dir / "v.mp4");
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().text(), (dir / "v.mp4.part.meta").string() + ": Invalid argument");
}

// Eight threads claim the same name at once, twenty times over. Every claim must succeed with its
// own name, and together they must include "v.mp4" and "v (7).mp4".
TEST(Claim, ConcurrentClaimsGetDistinctNames) {
    zuv_test::TempDir dir;
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        // One slot per thread index lets the threads store results without a lock. The claims stay
        // alive until the end of the round, so all eight names stay reserved while they are
        // compared.
        std::vector<std::optional<zuv_fetch::paths::Claim>> claims(kThreads);
        {
            // The jthreads join when this block ends, so every slot is filled or left empty before
            // the checks read it.
            std::vector<std::jthread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    auto held = claim(dir / "v.mp4");
                    // A failed claim leaves its slot empty, which the ASSERT below reports.
                    if (held) claims[static_cast<std::size_t>(t)].emplace(std::move(*held));
                });
            }
        }
        std::set<fs::path> names;
        for (const auto& held : claims) {
            ASSERT_TRUE(held) << "round " << round;
            names.insert(held->path());
        }
        EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads)) << "round " << round;
        EXPECT_TRUE(names.contains(dir / "v.mp4")) << "round " << round;
        EXPECT_TRUE(names.contains(dir / "v (7).mp4")) << "round " << round;
    }
}
