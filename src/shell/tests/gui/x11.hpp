#pragma once
// The X server as a window manager and a user would see it: windows by process, their titles, places,
// size hints, icons and classes, the keyboard focus, a close request, and key presses through XTEST.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zuv_gui_test {

using XWindow = unsigned long;

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

class X11 {
  public:
    X11();  // the display of $DISPLAY; throws when there is none
    ~X11();
    X11(const X11&) = delete;
    X11& operator=(const X11&) = delete;

    [[nodiscard]] Geometry screen() const;

    // The mapped top-level windows of a process (by _NET_WM_PID), in stacking order.
    [[nodiscard]] std::vector<XWindow> windows_of(pid_t pid) const;
    [[nodiscard]] std::string title(XWindow window) const;  // _NET_WM_NAME, else WM_NAME
    [[nodiscard]] Geometry geometry(XWindow window) const;  // in root coordinates
    [[nodiscard]] std::optional<std::pair<int, int>> min_size(XWindow window) const;  // WM_NORMAL_HINTS
    [[nodiscard]] std::vector<std::pair<int, int>> icon_sizes(XWindow window) const;  // _NET_WM_ICON
    [[nodiscard]] std::optional<XWindow> transient_for(XWindow window) const;
    // WM_CLASS: the instance name and the class name.
    [[nodiscard]] std::pair<std::string, std::string> wm_class(XWindow window) const;

    // The window that holds the keyboard focus, as its top-level (0 for none or the root).
    [[nodiscard]] XWindow focused_toplevel() const;

    // Asks the window to close, as a window manager does for the user (WM_DELETE_WINDOW).
    void request_close(XWindow window) const;

    // Minimises the window as a window manager does: unmapped, with WM_STATE IconicState.
    void minimise(XWindow window) const;

    // A window of our own that takes the focus away; destroyed with this object.
    void take_focus();

    // Clicks the first pointer button at (x, y) inside the window, with XTEST.
    void click(XWindow window, int x, int y) const;

    // Moves the pointer over the window and presses a key there ("Return", "Escape", …) with XTEST; a chord
    // names its keys joined by "+" ("Alt_L+y").
    void press_key(XWindow window, const std::string& keysym) const;
    // Types the text there key by key (ASCII letters, digits and the punctuation of paths and links), with
    // Shift where the character needs it.
    void type_text(XWindow window, const std::string& text) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zuv_gui_test
