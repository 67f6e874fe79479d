#include "zuv/desktop/updater/restart.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace zuv_desktop::updater {
namespace {

constexpr std::string_view kSetByTheRuntime[] = {"APPDIR", "APPIMAGE", "ARGV0", "OWD"};

std::string_view name_of(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

// True when `path` is `folder` or lies below it, by their text.
bool under(std::string_view path, std::string_view folder) {
    if (!path.starts_with(folder)) return false;
    return path.size() == folder.size() || path[folder.size()] == '/';
}

// The list without its folders under `folder`, or none when no folder is left.
std::optional<std::string> without_folders_under(std::string_view list, std::string_view folder) {
    std::string kept;
    bool any = false;
    bool first = true;
    for (;;) {
        const auto colon = list.find(':');
        const std::string_view entry = list.substr(0, colon);
        if (!under(entry, folder)) {
            if (!first) kept += ':';
            kept += entry;
            first = false;
            any = any || !entry.empty();
        }
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    if (!any) return std::nullopt;
    return kept;
}

}  // namespace

std::vector<std::string> restart_environment(std::span<const std::string> environment) {
    std::string_view appdir;
    for (const auto& entry : environment)
        if (name_of(entry) == "APPDIR" && entry.size() > 7) appdir = std::string_view(entry).substr(7);
    while (appdir.size() > 1 && appdir.back() == '/') appdir.remove_suffix(1);
    // A mount is never the root: "/" would take every folder with it.
    const bool mounted = !appdir.empty() && appdir != "/";

    std::vector<std::string> out;
    for (const auto& entry : environment) {
        const std::string_view name = name_of(entry);
        if (std::ranges::find(kSetByTheRuntime, name) != std::end(kSetByTheRuntime)) continue;
        if (mounted && name.size() < entry.size() &&
            std::ranges::find(kPathLists, name) != std::end(kPathLists)) {
            const auto kept = without_folders_under(std::string_view(entry).substr(name.size() + 1), appdir);
            if (kept) out.push_back(std::string(name) + "=" + *kept);
            continue;
        }
        out.push_back(entry);
    }
    return out;
}

ExecEnvironment::ExecEnvironment(const char* const* environ) {
    std::vector<std::string> current;
    for (const char* const* entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        current.emplace_back(*entry);
    entries_ = restart_environment(current);
    pointers_.reserve(entries_.size() + 1);
    for (auto& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
}

}  // namespace zuv_desktop::updater
