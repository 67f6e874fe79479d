/*
 * Tests install::extract on zip files written by test::write_zip. Every entry lands under the
 * destination, and only the owner-execute bit decides the executable mode. Names that climb out,
 * links and the marker names are refused after earlier entries were written. Links already on disk
 * are never followed, exactly one executable must sit at the root, and a missing file is told
 * apart from a non-archive. Each test gets a fresh temporary folder with the zip beside a
 * destination named like a version folder.
 */
#include "archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "zuv/test/file_mode.hpp"
#include "zuv/test/support.hpp"
#include "zuv/test/ytdlp/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zuv_ytdlp;
using install::extract;
using test::ZipEntry;

class Archive : public ::testing::Test {
  protected:
    // The destination exists before every extraction; the looping tests remove and recreate it for
    // each case.
    void SetUp() override { fs::create_directory(dest_); }

    // Each call writes to the same zip path, so it replaces the previous archive.
    std::expected<std::string, Error> extract_entries(const std::vector<ZipEntry>& entries) {
        test::write_zip(zip_, entries);
        return extract(zip_, dest_);
    }

    zuv_test::TempDir dir_{"zuv-archive"};
    fs::path zip_ = dir_ / "release.zip";
    fs::path dest_ = dir_ / "2024.10.22";
};

// The modes include the file-type bits, as zip entries made on Unix carry them in their external
// attributes.
constexpr std::uint32_t kFile = S_IFREG | 0644;
constexpr std::uint32_t kExe = S_IFREG | 0755;

// A directory entry, a file whose parent folders have no entry, an entry with no Unix mode and a
// name with a byte above 0x7F are all written. That last name arrives on disk converted from code
// page 437 to UTF-8. The returned name is that of the only root entry with an execute bit.
TEST_F(Archive, FindsTheRootExecutableAndWritesEveryEntry) {
    auto exe = extract_entries({
        {.name = "docs/", .data = "", .unix_mode = S_IFDIR | 0755},
        {.name = "docs/readme.txt", .data = "read me", .unix_mode = kFile},
        {.name = "docs/installed.json", .data = "{}", .unix_mode = kFile},
        {.name = "lib/deep/a.so", .data = "so", .unix_mode = std::nullopt},
        {.name = "yt-dlp_linux", .data = "#!/bin/sh\n", .unix_mode = kExe},
        {.name = "docs/\x81"
                 "ber.txt",
         .data = "cp437",
         .unix_mode = std::nullopt},
    });
    ASSERT_TRUE(exe.has_value()) << text(exe.error());
    EXPECT_EQ(*exe, "yt-dlp_linux");
    EXPECT_EQ(zuv_test::read_file(dest_ / "yt-dlp_linux"), "#!/bin/sh\n");
    EXPECT_EQ(zuv_test::read_file(dest_ / "docs/readme.txt"), "read me");
    EXPECT_EQ(zuv_test::read_file(dest_ / "lib/deep/a.so"), "so");
    EXPECT_EQ(zuv_test::read_file(dest_ / "docs/installed.json"), "{}");
    EXPECT_EQ(zuv_test::read_file(dest_ / "docs/\xc3\xbc"
                                          "ber.txt"),
              "cp437");
}

TEST_F(Archive, SetsExecutableModeOnlyFromTheOwnerExecuteBit) {
    // umask can only be read by setting it, so the old value is restored at once and then used for
    // the expected modes.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    auto exe = extract_entries({
        {.name = "yt-dlp", .data = "x", .unix_mode = S_IFREG | 0744},
        {.name = "other", .data = "y", .unix_mode = S_IFREG | 0655},
        {.name = "dos", .data = "z", .unix_mode = std::nullopt},
    });
    ASSERT_TRUE(exe.has_value()) << text(exe.error());
    // 0744 has the owner-execute bit and becomes 0755. 0655 lacks it and, like the entry with no
    // mode, becomes 0666 minus the umask, which is 0644 with a umask of 022.
    EXPECT_EQ(zuv_test::mode_of(dest_ / "yt-dlp"), 0755u);
    EXPECT_EQ(zuv_test::mode_of(dest_ / "other"), 0666u & ~mask);
    EXPECT_EQ(zuv_test::mode_of(dest_ / "dos"), 0666u & ~mask);
}

TEST_F(Archive, RefusesUnsafeEntriesAfterWritingTheOnesBefore) {
    struct Case {
        const char* name;
        std::uint32_t mode;
    };
    // These names climb out of the destination, are absolute, hold a dot segment, a backslash or a
    // drive-like colon, or are a link. The last four use the marker names as a file, a folder or a
    // path inside one.
    const Case cases[] = {
        {.name = "../x", .mode = kFile},
        {.name = "/x", .mode = kFile},
        {.name = "a/../../x", .mode = kFile},
        {.name = "./yt-dlp", .mode = kExe},
        {.name = "a\\b", .mode = kFile},
        {.name = "c:x", .mode = kFile},
        {.name = "yt-dlp", .mode = S_IFLNK | 0777},
        // Only the installer puts the marker into a version folder, after the trial run.
        {.name = "installed.json", .mode = kFile},
        {.name = "installed.tmp", .mode = kFile},
        {.name = "installed.json/", .mode = S_IFDIR | 0755},
        {.name = "installed.tmp/x", .mode = kFile},
    };
    for (const auto& c : cases) {
        // A fresh destination for each case, so first.txt proves that the earlier entry was
        // written before the refusal.
        fs::remove_all(dest_);
        fs::create_directory(dest_);
        auto exe = extract_entries({{.name = "first.txt", .data = "1", .unix_mode = kFile},
                                    {.name = c.name, .data = "/etc/passwd", .unix_mode = c.mode}});
        EXPECT_FALSE(exe.has_value()) << c.name;
        if (exe) continue;
        // The message quotes the name with the same escaping that quoted applies, so the backslash
        // appears doubled.
        EXPECT_EQ(text(exe.error()), std::string("bad yt-dlp archive: unsafe entry ") + '"' +
                                         (std::string(c.name) == "a\\b" ? "a\\\\b" : c.name) + '"')
            << c.name;
        EXPECT_TRUE(fs::exists(dest_ / "first.txt")) << c.name;
        // A climbing name would land as x beside the destination, and nothing appears there.
        EXPECT_FALSE(fs::exists(dir_ / "x")) << c.name;
    }
}

// A folder link inside the destination must make the write fail with an Io error and leave the
// linked folder empty.
TEST_F(Archive, NeverFollowsALinkOnDisk) {
    zuv_test::TempDir outside{"zuv-outside"};
    fs::create_directory_symlink(outside.path(), dest_ / "sub");
    auto exe = extract_entries({{.name = "sub/yt-dlp", .data = "x", .unix_mode = kExe}});
    ASSERT_FALSE(exe.has_value());
    EXPECT_TRUE(std::holds_alternative<error::Io>(exe.error())) << text(exe.error());
    EXPECT_TRUE(fs::is_empty(outside.path()));

    fs::remove_all(dest_);
    fs::create_directory(dest_);
    // A file link at the executable's name must not be written through, so its target never
    // appears.
    fs::create_symlink(outside / "target", dest_ / "yt-dlp");
    exe = extract_entries({{.name = "yt-dlp", .data = "x", .unix_mode = kExe}});
    ASSERT_FALSE(exe.has_value());
    EXPECT_FALSE(fs::exists(outside / "target"));
}

// Executables count only at the root and are matched case-sensitively. Two of them are refused,
// and so are none.
TEST_F(Archive, NeedsExactlyOneRootExecutable) {
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        const char* error;
    };
    const Case cases[] = {
        {.name = "two",
         .entries = {{.name = "yt-dlp", .data = "a", .unix_mode = kExe},
                     {.name = "yt-dlp_linux", .data = "b", .unix_mode = kExe}},
         .error = "bad yt-dlp archive: several yt-dlp executables"},
        {.name = "only deeper",
         .entries = {{.name = "bin/yt-dlp", .data = "a", .unix_mode = kExe}},
         .error = "bad yt-dlp archive: no yt-dlp executable at the archive root"},
        {.name = "other case",
         .entries = {{.name = "YT-DLP", .data = "a", .unix_mode = kExe}},
         .error = "bad yt-dlp archive: no yt-dlp executable at the archive root"},
        {.name = "empty",
         .entries = {},
         .error = "bad yt-dlp archive: no yt-dlp executable at the archive root"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dest_);
        fs::create_directory(dest_);
        auto exe = extract_entries(c.entries);
        EXPECT_FALSE(exe.has_value()) << c.name;
        if (!exe) {
            EXPECT_EQ(text(exe.error()), c.error) << c.name;
        }
    }
}

// A missing file is an Io error and bytes that are not a zip are a BadArchive, so callers can tell
// the two apart.
TEST_F(Archive, TellsAMissingFileFromANonArchive) {
    auto missing = extract(dir_ / "absent.zip", dest_);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(std::holds_alternative<error::Io>(missing.error()));

    zuv_test::write_file(zip_, "not a zip at all");
    auto garbage = extract(zip_, dest_);
    ASSERT_FALSE(garbage.has_value());
    EXPECT_TRUE(std::holds_alternative<error::BadArchive>(garbage.error())) << text(garbage.error());
}

}  // namespace
