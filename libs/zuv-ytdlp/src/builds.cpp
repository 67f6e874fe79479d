/*
 * Lists, marks and prunes the version folders of the tool folder, and replaces small files through
 * a temporary sibling. `installed` keeps every folder whose name parses as a version and that
 * holds a readable marker, and records the executable only when the marker names an existing
 * regular file. `prune` takes such a listing, made before an install, to find the previous build
 * to keep. `marker_name` uses the same sibling rule as `write_atomic`, so the extractor refuses
 * both names.
 */
#include "builds.hpp"

#include <algorithm>

#include "manifest.hpp"
#include "zuv/base/files.hpp"
#include "zuv/base/utf8.hpp"

namespace zuv_ytdlp::install {
namespace fs = std::filesystem;

namespace {

// The entries of the tool folder whose names read as versions, with those versions.
struct VersionEntry {
    fs::path path;
    Version version;
};

// The file name is read lossily as UTF-8 before parsing; a name that does not parse gives nothing
// and the entry is skipped.
std::optional<Version> folder_version(const fs::path& entry) {
    return Version::parse(zuv_base::utf8::lossy(entry.filename().native()));
}

// A missing or unreadable marker means no build. A marker that cannot be read as one, or that
// names no regular file, still counts the build, but with no executable.
std::optional<Installed> read_build(const fs::path& folder, Version version) {
    auto marker_bytes = zuv_base::read_small_file(folder / kMarkerName);
    if (!marker_bytes) return std::nullopt;
    Installed build{.version = std::move(version), .exe = std::nullopt};
    if (auto marker = read_marker(*marker_bytes)) {
        auto exe = folder / marker->exe;
        std::error_code ec;
        // The error_code form turns any failure into "not a file" instead of throwing.
        if (fs::is_regular_file(exe, ec)) build.exe = std::move(exe);
    }
    return build;
}

}  // namespace

fs::path temp_sibling(const fs::path& path) {
    auto temp = path;
    temp.replace_extension("tmp");
    return temp;
}

std::expected<void, Error> write_atomic(const fs::path& path, std::string_view bytes) {
    if (auto ok = zuv_base::write_atomic(path, bytes, temp_sibling(path)); !ok)
        return std::unexpected(io_error(ok.error()));
    return {};
}

bool marker_name(std::string_view name) {
    // The second name is "installed.tmp".
    return name == kMarkerName || name == temp_sibling(fs::path(kMarkerName)).native();
}

std::expected<std::vector<Installed>, Error> installed(const fs::path& tool_dir) {
    std::error_code ec;
    fs::directory_iterator it(tool_dir, ec);
    if (ec) return std::unexpected(io_error(ec));
    std::vector<Installed> builds;
    // `increment(ec)` ends the iteration on an error, and the check after the loop turns that
    // error into a failure of the whole listing.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const auto path = it->path();
        if (auto version = folder_version(path)) {
            if (auto build = read_build(path, std::move(*version))) builds.push_back(std::move(*build));
        }
    }
    if (ec) return std::unexpected(io_error(ec));
    std::stable_sort(builds.begin(), builds.end(),
                     [](const Installed& a, const Installed& b) { return a.version > b.version; });
    return builds;
}

void prune(const fs::path& tool_dir, const Version& new_version, const std::vector<Installed>& before) {
    // `before` is highest first, so this is the newest build of another version. With {2.0, 1.5,
    // 1.0} and new 2.0, 2.0 and 1.5 stay; with new 3.0, 3.0 and 2.0 stay.
    const auto previous = std::find_if(before.begin(), before.end(),
                                       [&](const Installed& b) { return b.version != new_version; });
    std::error_code ec;
    fs::directory_iterator it(tool_dir, ec);
    if (ec) return;
    // The folders are collected first and removed afterwards, so the folder is not changed while
    // it is being listed.
    std::vector<fs::path> doomed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const auto version = folder_version(it->path());
        if (!version || *version == new_version) continue;
        if (previous != before.end() && *version == previous->version) continue;
        doomed.push_back(it->path());
    }
    // `ec` is reused and never read, so a folder that cannot be removed stays and the rest are
    // still tried.
    for (const auto& path : doomed) fs::remove_all(path, ec);
}

}  // namespace zuv_ytdlp::install
