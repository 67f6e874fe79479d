#pragma once
// The desktop around the program in a test, all real peers: a default application (a .desktop file the
// home's mimeapps.list names) that records what it was asked to open, and on the session bus a file
// manager (org.freedesktop.FileManager1) and the folder-picker portal (org.freedesktop.portal.FileChooser,
// used by GTK when the program runs with GTK_USE_PORTAL=1).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "program.hpp"

namespace zuv_gui_test {

struct DesktopParts {
    bool file_manager = true;
    bool portal = true;
};

// A picker as the program asked the portal for it.
struct Picker {
    bool directory = false;      // a folder, not a file
    std::string title;           // its title bar
    std::string current_folder;  // where it opens; empty when the program named none
};

class FakeDesktop {
  public:
    explicit FakeDesktop(const Home& home, DesktopParts parts = {});
    ~FakeDesktop();
    FakeDesktop(const FakeDesktop&) = delete;
    FakeDesktop& operator=(const FakeDesktop&) = delete;

    // What the default application was given, one argument (a URI) a line, in order.
    [[nodiscard]] std::vector<std::string> opened() const;
    // The URIs of every ShowItems call, in order.
    [[nodiscard]] std::vector<std::vector<std::string>> shown() const;
    // How many folder pickers the portal was asked for, and what the last one asked for.
    [[nodiscard]] int pickers() const;
    [[nodiscard]] Picker last_picker() const;
    // The portal's answer to the next pickers: the chosen folder's URI, or none for a cancel.
    void answer_pickers(std::optional<std::string> uri);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zuv_gui_test
