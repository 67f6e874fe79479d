#pragma once
// Safe extraction of a release archive (zip) into a fresh version folder.
//
// Every entry is written relative to the open destination folder, creating folders and files without
// following any link on disk. Entries with a root, a "." or ".." component, a ":" or "\" in the name, or a
// symbolic link are refused, and so are root entries named like the install marker or its temporary
// sibling (files or folders). The executable is the one file at the archive's root whose name begins with
// "yt-dlp".

#include <expected>
#include <filesystem>
#include <string>

#include "zuv/ytdlp/types.hpp"

namespace zuv_ytdlp::install {

// The executable's name relative to `destination`, or BadArchive / Io. Entries written before a failure
// stay; the caller removes the whole folder before its next attempt.
[[nodiscard]] std::expected<std::string, Error> extract(const std::filesystem::path& archive,
                                                        const std::filesystem::path& destination);

}  // namespace zuv_ytdlp::install
