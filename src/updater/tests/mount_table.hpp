#pragma once
// Lines of a mount table as /proc/self/mountinfo writes them, for the tests of the AppImage check.

#include <string>

namespace zuv_desktop::updater::test {

// The root folder's mount.
inline const std::string kRootMount = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";

// A FUSE mount of `source` at `mount_point` as an AppImage's runtime makes it; `optional` holds the
// line's optional fields.
inline std::string fuse_mount(const std::string& mount_point, const std::string& source,
                              const std::string& id = "1247", const std::string& optional = "shared:650") {
    return id + " 22 0:85 / " + mount_point + " ro,nosuid,nodev,relatime " + optional + " - fuse." + source +
           " " + source + " ro,user_id=1000,group_id=1000\n";
}

}  // namespace zuv_desktop::updater::test
