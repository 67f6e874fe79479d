// Reading the mount table (/proc/self/mountinfo) for the source of the AppImage's mount.

#include "program.hpp"

#include <gtest/gtest.h>

#include "mount_table.hpp"

namespace {

using zuv_desktop::updater::detail::mount_source;
using zuv_desktop::updater::test::fuse_mount;

// Each case pairs a mount table with a mount point and the source that mount_source must return
// for it, or none. The tables are built from the shared mount lines, so their fields are laid out
// the way the process's own table lays them out.
TEST(MountTable, GivesTheSourceOfTheMountAtAPoint) {
    const std::string& root = zuv_desktop::updater::test::kRootMount;
    struct Case {
        const char* name;
        std::string table;
        const char* point;
        // Empty means the point must not be found, or that its line cannot be read.
        std::optional<std::string> source;
    };
    // The escaped case gives the point decoded while the table holds \040 and \134, so
    // mount_source must decode both before comparing and return the source decoded as well. The
    // case with no optional fields leaves two blanks before the " - " separator, and the case with
    // several adds more, so fields after the separator cannot be found by a fixed count.
    const Case cases[] = {
        {.name = "an AppImage's mount",
         .table = root + fuse_mount("/tmp/.mount_ZuvoraAbC123", "Zuvora-x86_64.AppImage"),
         .point = "/tmp/.mount_ZuvoraAbC123",
         .source = "Zuvora-x86_64.AppImage"},
        {.name = "blanks and backslashes are escaped in octal",
         .table = root + fuse_mount("/tmp/my\\040mounts/.mount_a\\134b", "My\\040App.AppImage"),
         .point = "/tmp/my mounts/.mount_a\\b",
         .source = "My App.AppImage"},
        {.name = "no optional fields, or several",
         .table = fuse_mount("/a", "A", "1", "") +
                  fuse_mount("/b", "B", "2", "shared:1 master:2 propagate_from:3"),
         .point = "/b",
         .source = "B"},
        {.name = "the last of two mounts on one point is the one seen",
         .table = root + fuse_mount("/tmp/.mount_x", "Old.AppImage", "1") +
                  fuse_mount("/tmp/.mount_x", "New.AppImage", "2"),
         .point = "/tmp/.mount_x",
         .source = "New.AppImage"},
        {.name = "a folder that is no mount point",
         .table = root + fuse_mount("/tmp/.mount_ZuvoraAbC123", "Zuvora-x86_64.AppImage"),
         .point = "/tmp/.mount_Zuvora",
         .source = std::nullopt},
        {.name = "a line that is cut short",
         .table = root + "1247 22 0:85 / /tmp/.mount_x ro shared:650\n",
         .point = "/tmp/.mount_x",
         .source = std::nullopt},
    };
    // Every case runs even after one fails, and the streamed name tells which case failed.
    for (const Case& c : cases) EXPECT_EQ(mount_source(c.table, c.point), c.source) << c.name;
}

// Reads the real table of this test process through Host::system and expects "/" to have a source.
// On failure it prints the whole table.
TEST(MountTable, TheProcessReadsItsOwn) {
    const auto table = zuv_desktop::updater::Host::system({}).mount_table();
    ASSERT_TRUE(table);
    EXPECT_TRUE(mount_source(*table, "/")) << *table;
}

}  // namespace
