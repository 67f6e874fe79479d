#pragma once
// The start-up clean-up of what an interrupted run left in the download folder.

#include <filesystem>

namespace zuv_desktop::engine {

// In `folder` itself (never its subfolders), removes the video tool's temporary folders (with everything in
// them) and what every interrupted download left whose side file begins with the fetcher's marker (ffmpeg's
// intermediates, the partial file and the side file); the video tool and the fetcher say which names those
// are. Symbolic links are never followed: a link is at most removed itself. Every failure is ignored.
void remove_leftovers(const std::filesystem::path& folder);

}  // namespace zuv_desktop::engine
