#include "zuv/desktop/updater/restart.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zuv_desktop::updater {
namespace {

constexpr std::string_view kSetByTheRuntime[] = {"APPDIR", "APPIMAGE", "ARGV0", "OWD"};

// The variables that programs read as lists of paths: they lose only their entries in the old mount.
// LD_PRELOAD's libraries may be separated by blanks as well as colons.
constexpr std::string_view kPathLists[] = {"PATH",
                                           "LD_LIBRARY_PATH",
                                           "LD_PRELOAD",
                                           "XDG_DATA_DIRS",
                                           "XDG_CONFIG_DIRS",
                                           "PYTHONPATH",
                                           "PERLLIB",
                                           "PERL5LIB",
                                           "GI_TYPELIB_PATH",
                                           "GTK_PATH",
                                           "GIO_EXTRA_MODULES",
                                           "GST_PLUGIN_PATH",
                                           "GST_PLUGIN_PATH_1_0",
                                           "GST_PLUGIN_SYSTEM_PATH",
                                           "GST_PLUGIN_SYSTEM_PATH_1_0",
                                           "QT_PLUGIN_PATH",
                                           "XCURSOR_PATH",
                                           "MANPATH",
                                           "INFOPATH",
                                           "PKG_CONFIG_PATH"};
constexpr std::string_view kListSeparators = ":";
constexpr std::string_view kPreloadSeparators = ": \t";
// Where a path may begin or end inside a longer value (an option, a URL, a quoted or listed path).
constexpr std::string_view kPathDelimiters = ":=,; \t\"'";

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

bool continues_a_name(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// True when `text` names `folder` anywhere: the folder's own text where no name goes on after it (inside
// a URL, an option, quotes, or below another root such as /proc/self/root), or a path among its words
// that lies in the folder once written in normal form ("/tmp//x/./y" and "/tmp/z/../x" name "/tmp/x").
bool names(std::string_view text, std::string_view folder) {
    for (auto at = text.find(folder); at != std::string_view::npos; at = text.find(folder, at + 1)) {
        const std::size_t after = at + folder.size();
        if (after == text.size() || !continues_a_name(text[after])) return true;
    }
    for (std::size_t begin = 0; begin < text.size();) {
        const auto end = std::min(text.find_first_of(kPathDelimiters, begin), text.size());
        const std::string_view word = text.substr(begin, end - begin);
        if (word.starts_with('/') && under(word, folder)) return true;
        begin = end + 1;
    }
    return false;
}

bool names_any(std::string_view text, std::span<const std::string> folders) {
    return std::ranges::any_of(folders, [&](const std::string& folder) { return names(text, folder); });
}

// The list without its entries that name one of `folders`; the other entries, empty ones included, stay as
// they were, each after the separator that came before it. None when no entry at all is left.
std::optional<std::string> without_entries_in(std::string_view list, std::string_view separators,
                                              std::span<const std::string> folders) {
    std::optional<std::string> kept;
    char before = '\0';  // the separator before the entry; none before the first
    for (;;) {
        const auto end = list.find_first_of(separators);
        const std::string_view entry = list.substr(0, end);
        if (!names_any(entry, folders)) {
            if (kept) {
                *kept += before;
            } else {
                kept.emplace();
            }
            *kept += entry;
        }
        if (end == std::string_view::npos) break;
        before = list[end];
        list.remove_prefix(end + 1);
    }
    return kept;
}

}  // namespace

std::vector<std::string> restart_environment(std::span<const std::string> environment) {
    // Every value of APPDIR counts: the environment may hold it twice, and getenv reads the first.
    std::vector<std::string> mounts;
    for (const auto& entry : environment) {
        if (name_of(entry) != "APPDIR" || entry.size() <= 7) continue;
        std::string appdir = normal(std::string_view(entry).substr(7));
        // A mount is an absolute folder and never the root: "/" would take every path with it.
        if (appdir.starts_with('/') && appdir != "/") mounts.push_back(std::move(appdir));
    }

    std::vector<std::string> out;
    for (const auto& entry : environment) {
        const std::string_view name = name_of(entry);
        if (std::ranges::find(kSetByTheRuntime, name) != std::end(kSetByTheRuntime)) continue;
        if (mounts.empty() || name.size() == entry.size()) {
            out.push_back(entry);
            continue;
        }
        const std::string_view value = std::string_view(entry).substr(name.size() + 1);
        if (std::ranges::find(kPathLists, name) != std::end(kPathLists)) {
            const auto kept = without_entries_in(
                value, name == "LD_PRELOAD" ? kPreloadSeparators : kListSeparators, mounts);
            if (kept) out.push_back(std::string(name) + "=" + *kept);
        } else if (!names_any(value, mounts)) {
            out.push_back(entry);
        }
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
