#include "zuv/desktop/shell/policy.hpp"

#include "zuv/desktop/commands/commands.hpp"

namespace zuv_desktop::shell {

bool opens_outside(const LinkClick& click) {
    if (!click.link_clicked || click.button != 1 || click.alt || click.meta) return false;
    if (!click.new_window && !click.ctrl && !click.shift) return false;
    return commands::external_link(click.uri);
}

}  // namespace zuv_desktop::shell
