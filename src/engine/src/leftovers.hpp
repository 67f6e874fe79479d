#pragma once
// The start-up clean-up of what an interrupted run left in the download folder.

#include <filesystem>

namespace zuv_desktop::engine {

// In `folder` itself (never its subfolders), removes the video tool's temporary folders (".zuv-ytdlp-…",
// with everything in them) and every partial download whose side file "….part.meta" begins with the
// fetcher's marker: the ffmpeg intermediates "….part.muxing.<ext>", the partial file and the side file.
// Symbolic links are never followed: a link is at most removed itself. Every failure is ignored.
void remove_leftovers(const std::filesystem::path& folder);

}  // namespace zuv_desktop::engine
