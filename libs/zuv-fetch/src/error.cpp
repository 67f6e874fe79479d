/*
 * Builds each Error case's display text by visiting the variant: Io puts the path before the
 * system error's message, and AllLinksFailed joins the per-link texts with "; ".
 */
#include "text.hpp"
#include "zuv/base/overload.hpp"
#include "zuv/fetch/lib.hpp"

namespace zuv_fetch {

std::string Error::text() const {
    return std::visit(
        zuv_base::Overload{
            [](const Cancelled&) -> std::string { return "cancelled"; },
            [](const InvalidRequest& e) { return "invalid request: " + e.text; },
            [](const AllLinksFailed& e) { return "download failed: " + text::join(e.texts, "; "); },
            [](const Io& e) { return text::path_text(e.path) + ": " + e.error.message(); },
            [](const Process& e) { return "could not process the media: " + e.text; },
        },
        case_);
}

}  // namespace zuv_fetch
