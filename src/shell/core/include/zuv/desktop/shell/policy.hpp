#pragma once
// The shell's rules for what the web view may do, apart from GTK so they can be checked on their own.

#include <optional>
#include <string>
#include <string_view>

#include "zuv/desktop/shell/assets.hpp"  // own_page

namespace zuv_desktop::shell {

// A navigation the page asked for, as the web view describes it.
struct LinkClick {
    bool link_clicked = false;  // the user clicked a link (not a script, a form or a reload)
    unsigned button = 0;        // the mouse button: 1 primary, 2 middle, 3 secondary, 0 none
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool meta = false;        // Meta or Super
    bool new_window = false;  // the link's target is a new window
    std::string_view uri;
};

// The opener's link rule: a click with the primary button, without Meta or Alt, on a link whose target is
// a new window or with Ctrl or Shift held, to an address that `opener.open_url` accepts, goes to the
// desktop's default application instead of the window. The address to hand on then, in the opener's
// normalised form (the same as `open_url` hands on), else none.
[[nodiscard]] std::optional<std::string> opens_outside(const LinkClick& click);

}  // namespace zuv_desktop::shell
