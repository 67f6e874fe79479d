#pragma once
// The environment of the program that replaces this one at a restart.
//
// An AppImage's runtime sets APPDIR (its mount), APPIMAGE, ARGV0 and OWD, and its start script puts the
// mount in front of search paths. After the exec the old mount is gone (its name can be made again, by
// another user too), and the new program's own runtime sets all of them afresh: none of it is handed on.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zuv_desktop::updater {

// The path lists that AppImage start scripts extend with folders of the mount: AppImageKit's AppRun
// (PATH, LD_LIBRARY_PATH, PYTHONPATH, XDG_DATA_DIRS, PERLLIB, GSETTINGS_SCHEMA_DIR, QT_PLUGIN_PATH), its
// common variants (the GStreamer plug-in paths, GI_TYPELIB_PATH) and linuxdeploy's GTK hook (GTK_PATH,
// GTK_DATA_PREFIX, GTK_EXE_PREFIX, GTK_IM_MODULE_DIR, GDK_PIXBUF_MODULEDIR, GIO_EXTRA_MODULES), whose
// single folders count as lists of one.
inline constexpr std::string_view kPathLists[] = {
    "PATH",
    "LD_LIBRARY_PATH",
    "XDG_DATA_DIRS",
    "PYTHONPATH",
    "PERLLIB",
    "GSETTINGS_SCHEMA_DIR",
    "QT_PLUGIN_PATH",
    "GST_PLUGIN_SYSTEM_PATH",
    "GST_PLUGIN_SYSTEM_PATH_1_0",
    "GI_TYPELIB_PATH",
    "GTK_PATH",
    "GTK_DATA_PREFIX",
    "GTK_EXE_PREFIX",
    "GTK_IM_MODULE_DIR",
    "GDK_PIXBUF_MODULEDIR",
    "GIO_EXTRA_MODULES",
};

// `environment` ("NAME=value" entries, in order) without APPDIR, APPIMAGE, ARGV0 and OWD, and without the
// entries of the path lists above that lie in the folder $APPDIR names (the folder itself or below it); a
// list left with no folder goes as a whole. Every other entry stays as it is.
[[nodiscard]] std::vector<std::string> restart_environment(std::span<const std::string> environment);

// The same for the process's own environment (environ), ready for execve.
class ExecEnvironment {
  public:
    explicit ExecEnvironment(const char* const* environ);
    ExecEnvironment(const ExecEnvironment&) = delete;
    ExecEnvironment& operator=(const ExecEnvironment&) = delete;

    // Null-terminated, valid while this object lives.
    [[nodiscard]] char* const* get() const noexcept { return pointers_.data(); }

  private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

}  // namespace zuv_desktop::updater
