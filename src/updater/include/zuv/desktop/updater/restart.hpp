#pragma once
// The environment of the program that replaces this one at a restart.
//
// An AppImage's runtime sets APPDIR (its mount), APPIMAGE, ARGV0 and OWD, and its start script points
// variables into the mount. After the exec the old mount is gone (its name can be made again, by
// another user too), and the new program's own runtime sets all of them afresh: none of it is handed on.

#include <span>
#include <string>
#include <vector>

namespace zuv_desktop::updater {

// `environment` ("NAME=value" entries, in order) without APPDIR, APPIMAGE, ARGV0 and OWD, and without
// what names the old mount: every folder an APPDIR entry names (the environment may hold it twice). The
// lists that programs read as lists (PATH, LD_LIBRARY_PATH, XDG_DATA_DIRS …) lose only their entries that
// name a mount, their other entries (empty ones included) staying as they were, and go as a whole only when
// no entry is left. Any other variable whose value names a mount anywhere (a path, a path in normal form,
// inside a URL, an option or quotes) goes as a whole: start scripts point single files and folders
// (GDK_PIXBUF_MODULE_FILE, GIO_MODULE_DIR, PYTHONHOME, SSL_CERT_FILE …) into the mount, and some of those
// name code to load. Every other entry stays as it is.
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
