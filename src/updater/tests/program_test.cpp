// Reading the mount table (/proc/self/mountinfo) for the source of the AppImage's mount.

#include "program.hpp"

#include <gtest/gtest.h>

namespace {

using zuv_desktop::updater::detail::mount_source;

// A line of the table as the kernel writes it, for a FUSE mount as an AppImage's runtime makes it.
std::string line(const std::string& id, const std::string& mount_point, const std::string& source,
                 const std::string& optional = "shared:650") {
    return id + " 22 0:85 / " + mount_point + " ro,nosuid,nodev,relatime " + optional + " - fuse." + source +
           " " + source + " ro,user_id=1000,group_id=1000\n";
}

TEST(MountTable, GivesTheSourceOfTheMountAtAPoint) {
    const std::string root = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    struct Case {
        const char* name;
        std::string table;
        const char* point;
        std::optional<std::string> source;
    };
    const Case cases[] = {
        {.name = "an AppImage's mount",
         .table = root + line("1247", "/tmp/.mount_ZuvoraAbC123", "Zuvora-x86_64.AppImage"),
         .point = "/tmp/.mount_ZuvoraAbC123",
         .source = "Zuvora-x86_64.AppImage"},
        {.name = "blanks and backslashes are escaped in octal",
         .table = root + line("1247", "/tmp/my\\040mounts/.mount_a\\134b", "My\\040App.AppImage"),
         .point = "/tmp/my mounts/.mount_a\\b",
         .source = "My App.AppImage"},
        {.name = "no optional fields, or several",
         .table = line("1", "/a", "A", "") + line("2", "/b", "B", "shared:1 master:2 propagate_from:3"),
         .point = "/b",
         .source = "B"},
        {.name = "the last of two mounts on one point is the one seen",
         .table =
             root + line("1", "/tmp/.mount_x", "Old.AppImage") + line("2", "/tmp/.mount_x", "New.AppImage"),
         .point = "/tmp/.mount_x",
         .source = "New.AppImage"},
        {.name = "a folder that is no mount point",
         .table = root + line("1247", "/tmp/.mount_ZuvoraAbC123", "Zuvora-x86_64.AppImage"),
         .point = "/tmp/.mount_Zuvora",
         .source = std::nullopt},
        {.name = "a line that is cut short",
         .table = root + "1247 22 0:85 / /tmp/.mount_x ro shared:650\n",
         .point = "/tmp/.mount_x",
         .source = std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(mount_source(c.table, c.point), c.source) << c.name;
}

TEST(MountTable, TheProcessReadsItsOwn) {
    const auto table = zuv_desktop::updater::Host::system({}).mount_table();
    ASSERT_TRUE(table);
    EXPECT_TRUE(mount_source(*table, "/")) << *table;
}

}  // namespace
