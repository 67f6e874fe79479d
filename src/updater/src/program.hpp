#pragma once
// Which program runs: only an AppImage replaces itself.

#include <expected>
#include <filesystem>
#include <string>

#include "zuv/desktop/updater/updater.hpp"

namespace zuv_desktop::updater::detail {

// The AppImage file this process runs from ($APPIMAGE, symbolic links resolved), or why this installation
// does not update itself: $APPIMAGE must name a regular file, $APPDIR must be set and the running
// executable must lie inside it.
[[nodiscard]] std::expected<std::filesystem::path, std::string> running_appimage(const Host& host);

}  // namespace zuv_desktop::updater::detail
