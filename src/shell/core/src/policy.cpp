/*
 * Applies the link rule declared in the header, leaving the address check and its normalising to
 * commands::outside_address.
 */
#include "zuv/desktop/shell/policy.hpp"

#include "zuv/desktop/commands/commands.hpp"

namespace zuv_desktop::shell {

std::optional<std::string> opens_outside(const LinkClick& click) {
    if (!click.link_clicked || click.button != 1 || click.alt || click.meta) return std::nullopt;
    // A plain primary click on a same-window link stays in the window.
    if (!click.new_window && !click.ctrl && !click.shift) return std::nullopt;
    auto address = commands::outside_address(click.uri);
    if (!address) return std::nullopt;
    return std::move(*address);
}

}  // namespace zuv_desktop::shell
