#pragma once
// Which program runs: only an AppImage replaces itself.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zuv/desktop/updater/updater.hpp"

namespace zuv_desktop::updater::detail {

// The AppImage file this process runs from ($APPIMAGE, symbolic links resolved), or why this installation
// does not update itself: $APPIMAGE must name a regular file, $APPDIR must be set, the running executable
// must lie inside it, and $APPDIR must be the mount point of $APPIMAGE itself. An AppImage's runtime mounts
// its file with FUSE, and the mount's source in the mount table is the file's name (libfuse's default when
// no fsname is given) or, from a runtime that names it, its whole canonical path; either counts.
[[nodiscard]] std::expected<std::filesystem::path, std::string> running_appimage(const Host& host);

// The source of the mount seen at `mount_point` in a mount table in the form of /proc/self/mountinfo (the
// last of several mounts on one point), or none when nothing is mounted there.
[[nodiscard]] std::optional<std::string> mount_source(std::string_view table,
                                                      const std::filesystem::path& mount_point);

}  // namespace zuv_desktop::updater::detail
