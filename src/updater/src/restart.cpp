#include "zuv/desktop/updater/restart.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zuv_desktop::updater {
namespace {

constexpr std::string_view kSetByTheRuntime[] = {"APPDIR", "APPIMAGE", "ARGV0", "OWD"};

std::string_view name_of(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

// The absolute path without empty and "." segments and without a trailing slash ("//a/./b/" is "/a/b");
// ".." is resolved by its text as well. A relative path comes back as it is.
std::string normal(std::string_view path) {
    if (!path.starts_with('/')) return std::string(path);
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// True when `path` is `folder` or lies below it (`folder` in normal form, not the root).
bool under(std::string_view path, std::string_view folder) {
    const std::string p = normal(path);
    if (!std::string_view(p).starts_with(folder)) return false;
    return p.size() == folder.size() || p[folder.size()] == '/';
}

// True when a path of the entry lies in `folder`: the entry itself, or one of its words where it holds
// several (LD_PRELOAD's libraries may be separated by blanks as well as colons).
bool names(std::string_view entry, std::string_view folder) {
    if (under(entry, folder)) return true;
    for (std::size_t begin = 0; begin < entry.size();) {
        const auto end = std::min(entry.find_first_of(" \t", begin), entry.size());
        if (end > begin && under(entry.substr(begin, end - begin), folder)) return true;
        begin = end + 1;
    }
    return false;
}

// The value without its ':'-separated entries in `folder` (a single path is a list of one), or none when
// no entry is left.
std::optional<std::string> without_entries_in(std::string_view list, std::string_view folder) {
    std::string kept;
    bool dropped = false;
    bool any = false;
    bool first = true;
    for (;;) {
        const auto colon = list.find(':');
        const std::string_view entry = list.substr(0, colon);
        if (names(entry, folder)) {
            dropped = true;
        } else {
            if (!first) kept += ':';
            kept += entry;
            first = false;
            any = any || !entry.empty();
        }
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    if (dropped && !any) return std::nullopt;
    return kept;
}

}  // namespace

std::vector<std::string> restart_environment(std::span<const std::string> environment) {
    std::string appdir;
    for (const auto& entry : environment)
        if (name_of(entry) == "APPDIR" && entry.size() > 7)
            appdir = normal(std::string_view(entry).substr(7));
    // A mount is an absolute folder and never the root: "/" would take every path with it.
    const bool mounted = appdir.starts_with('/') && appdir != "/";

    std::vector<std::string> out;
    for (const auto& entry : environment) {
        const std::string_view name = name_of(entry);
        if (std::ranges::find(kSetByTheRuntime, name) != std::end(kSetByTheRuntime)) continue;
        if (mounted && name.size() < entry.size()) {
            const auto kept = without_entries_in(std::string_view(entry).substr(name.size() + 1), appdir);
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
