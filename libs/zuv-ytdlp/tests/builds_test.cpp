/*
 * Tests the tool folder's bookkeeping. write_atomic replaces a file through a .tmp sibling,
 * installed lists the version folders that hold a marker in version order, and prune keeps only
 * the new build and the previous one. add_build lays out a version folder with an optional marker
 * and an optional executable, and names lists the top of the folder so the tests can compare.
 */
#include "builds.hpp"

#include <gtest/gtest.h>

#include "zuv/test/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zuv_ytdlp;
using namespace zuv_ytdlp::install;

// The parse result is dereferenced without a check, so this is only for texts the tests know are
// valid versions.
Version v(const char* text) {
    return *Version::parse(text);
}

class Builds : public ::testing::Test {
  protected:
    // A version folder with the given marker (none: no marker file) and, when named, an executable.
    void add_build(const std::string& name, const std::optional<std::string>& marker,
                   const std::optional<std::string>& exe = std::nullopt) {
        // The executable's parent folders are created first, so a name like sub/file makes sub a
        // folder.
        fs::create_directories(dir_ / name);
        if (marker) zuv_test::write_file(dir_ / name / "installed.json", *marker);
        if (exe) {
            fs::create_directories((dir_ / name / *exe).parent_path());
            zuv_test::write_file(dir_ / name / *exe, "#!/bin/sh\n");
        }
    }

    std::vector<std::string> names() const { return zuv_test::names_in(dir_.path()); }

    zuv_test::TempDir dir_{"zuv-builds"};
};

TEST_F(Builds, WriteAtomicReplacesTheFileThroughItsTmpSibling) {
    const auto newest = dir_ / ".newest";
    zuv_test::write_file(newest, "old");
    // The leftover .tmp is longer than the new content, so an exact result shows that none of its
    // old bytes survive.
    zuv_test::write_file(dir_ / ".newest.tmp", "stale and longer than the new content");
    ASSERT_TRUE(write_atomic(newest, "2024.1.2").has_value());
    EXPECT_EQ(zuv_test::read_file(newest), "2024.1.2");
    EXPECT_FALSE(fs::exists(dir_ / ".newest.tmp"));

    fs::create_directory(dir_ / "1.0");
    ASSERT_TRUE(write_atomic(dir_ / "1.0" / "installed.json", R"({"exe":"yt-dlp"})").has_value());
    // The top level holds only .newest and the folder, so no temporary file is left behind.
    EXPECT_EQ(names(), (std::vector<std::string>{".newest", "1.0"}));
    EXPECT_EQ(zuv_test::read_file(dir_ / "1.0" / "installed.json"), R"({"exe":"yt-dlp"})");

    // A missing parent folder fails with Io instead of being created.
    auto failed = write_atomic(dir_ / "missing-folder" / "installed.json", "x");
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(std::holds_alternative<error::Io>(failed.error()));
}

TEST_F(Builds, ListsFoldersWithAMarkerNewestFirst) {
    add_build("1.9", R"({"exe":"yt-dlp"})", "yt-dlp");
    add_build("1.10", R"({"exe":"yt-dlp_linux"})", "yt-dlp_linux");
    add_build("1.11", std::nullopt, "yt-dlp");            // no marker: not installed
    add_build("1.8", "{}", "yt-dlp");                     // unreadable marker: listed without executable
    add_build("1.7", R"({"exe":"gone"})");                // executable missing
    add_build("1.6", R"({"exe":"sub"})", "sub/file");     // a folder is no executable
    add_build("tools", R"({"exe":"yt-dlp"})", "yt-dlp");  // not a version
    zuv_test::write_file(dir_ / "2.0", "a file named like a version");

    // Order follows the version, not the text: 1.10 comes before 1.9. Folders without a marker,
    // names that are not versions and a plain file named like a version are left out. An
    // unreadable marker, a missing executable or a folder in the executable's place still list the
    // build, only without exe.
    auto builds = installed(dir_.path());
    ASSERT_TRUE(builds.has_value()) << text(builds.error());
    std::vector<std::optional<zuv_sign::Version>> versions;
    for (const auto& b : *builds) versions.emplace_back(b.version);
    std::vector<std::optional<zuv_sign::Version>> newest_first;
    for (const char* v : {"1.10", "1.9", "1.8", "1.7", "1.6"})
        newest_first.push_back(zuv_sign::Version::parse(v));
    EXPECT_EQ(versions, newest_first);
    EXPECT_EQ((*builds)[0].exe, dir_ / "1.10" / "yt-dlp_linux");
    EXPECT_EQ((*builds)[1].exe, dir_ / "1.9" / "yt-dlp");
    EXPECT_FALSE((*builds)[2].exe.has_value());
    EXPECT_FALSE((*builds)[3].exe.has_value());
    EXPECT_FALSE((*builds)[4].exe.has_value());

    // A missing tool folder is an Io error, not an empty list.
    auto missing = installed(dir_ / "absent");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(std::holds_alternative<error::Io>(missing.error()));
}

TEST_F(Builds, PruneKeepsTheNewAndThePreviousBuildOnly) {
    struct Case {
        const char* name;
        const char* new_version;
        std::vector<std::string> kept;
    };
    // 2.0 is the newest listed build. A new 3.0 keeps 2.0, and reinstalling 2.0 keeps the next one
    // down, 1.5. A new 1.2 keeps 2.0 and also 01.2, the same version spelled differently. Every
    // other version folder goes, listed or not: for example, the marker-less 1.2 in the first
    // case.
    const Case cases[] = {
        {.name = "new version", .new_version = "3.0", .kept = {"2.0", "3.0"}},
        {.name = "new equals the newest", .new_version = "2.0", .kept = {"1.5", "2.0"}},
        {.name = "new equals an older spelling", .new_version = "1.2", .kept = {"01.2", "1.2", "2.0"}},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_.path());
        fs::create_directory(dir_.path());
        add_build("2.0", R"({"exe":"yt-dlp"})");  // listed, but lost its executable
        add_build("1.5", R"({"exe":"yt-dlp"})", "yt-dlp");
        add_build("01.2", R"({"exe":"yt-dlp"})", "yt-dlp");
        add_build("1.2", std::nullopt);
        add_build("3.0", std::nullopt);
        zuv_test::write_file(dir_ / ".lock", "");
        zuv_test::write_file(dir_ / ".newest", "1.5");
        zuv_test::write_file(dir_ / ".download", "x");
        add_build("notes", std::nullopt);
        auto before = installed(dir_.path());
        EXPECT_TRUE(before.has_value()) << c.name;
        if (!before) continue;
        // The list made before this update saw 2.0 as the newest build.
        prune(dir_.path(), v(c.new_version), *before);
        auto expected = c.kept;
        // Hidden files and the non-version folder notes survive every case.
        expected.insert(expected.end(), {".download", ".lock", ".newest", "notes"});
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names(), expected) << c.name;
    }
}

}  // namespace
