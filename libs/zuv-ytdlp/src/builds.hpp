#pragma once
// The builds in the tool folder: one folder per version, counted as installed once it holds the marker
// `installed.json`; small marker files replaced atomically; old builds pruned.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "zuv/sign/version.hpp"
#include "zuv/ytdlp/types.hpp"

namespace zuv_ytdlp::install {

// Build versions follow the one rule of downloaded programs.
using zuv_sign::Version;

inline constexpr std::string_view kMarkerName = "installed.json";

// The sibling that `write_atomic` writes through: the extension replaced by "tmp" (".newest" →
// ".newest.tmp", "installed.json" → "installed.tmp").
[[nodiscard]] std::filesystem::path temp_sibling(const std::filesystem::path& path);

// Writes `bytes` to the temporary sibling, syncs it and renames it onto `path`. On failure the sibling may
// stay behind; the next write truncates it.
[[nodiscard]] std::expected<void, Error> write_atomic(const std::filesystem::path& path,
                                                      std::string_view bytes);

// True for the marker's name and its temporary sibling's: names only the installer writes into a version
// folder, and last of all.
[[nodiscard]] bool marker_name(std::string_view name);

struct Installed {
    Version version;                           // the folder's name read as a version
    std::optional<std::filesystem::path> exe;  // present when the marker names an existing regular file
};

// The version folders that hold a readable marker, highest version first (equal versions keep the
// folder's listing order). Fails only when the folder itself cannot be listed.
[[nodiscard]] std::expected<std::vector<Installed>, Error> installed(const std::filesystem::path& tool_dir);

// Removes every version folder except the new version's and the previous build's (the first listed one
// of another version). Entries whose names are not versions are never touched; failures are ignored.
void prune(const std::filesystem::path& tool_dir, const Version& new_version,
           const std::vector<Installed>& before);

}  // namespace zuv_ytdlp::install
