// Everything here works relative to open folder descriptors with O_NOFOLLOW, so that a symbolic link met
// on the way (or swapped in meanwhile) is never followed into another folder.

#include "leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/base/files.hpp"

namespace zuv_desktop::engine {
namespace {

constexpr std::string_view kToolFolderPrefix = ".zuv-ytdlp-";
constexpr std::string_view kSideSuffix = ".meta";
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kSideMarker = "zuv-fetch 1\n";
constexpr std::array<std::string_view, 10> kMuxExtensions{"mp4", "m4v", "mov", "mkv", "webm",
                                                          "ts",  "flv", "mp3", "m4a", "opus"};

// The names in an open folder (without "." and ".."), read before anything is removed from it.
std::vector<std::string> names_in(int folder) {
    std::vector<std::string> names;
    const int copy = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    DIR* dir = fdopendir(copy);
    if (dir == nullptr) {
        close(copy);
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    closedir(dir);
    return names;
}

bool is_folder(int parent, const std::string& name) {
    struct stat st {};
    return fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Removes the folder `name` of `parent` with everything in it.
void remove_tree(int parent, const std::string& name) {
    const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    const zuv_base::UniqueFd folder(fd);
    for (const std::string& entry : names_in(folder.get())) {
        if (is_folder(folder.get(), entry)) {
            remove_tree(folder.get(), entry);
        } else {
            unlinkat(folder.get(), entry.c_str(), 0);
        }
    }
    unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// True when the side file begins with the fetcher's marker.
bool has_marker(int folder, const std::string& name) {
    const int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const zuv_base::UniqueFd file(fd);
    std::array<char, kSideMarker.size()> head{};
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = read(file.get(), head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return std::string_view(head.data(), head.size()) == kSideMarker;
}

// The partial file a side file belongs to ("x.mp4.part" for "x.mp4.part.meta"), or empty.
std::string_view part_of(std::string_view side) {
    if (!side.ends_with(kSideSuffix)) return {};
    const std::string_view stem = side.substr(0, side.size() - kSideSuffix.size());
    if (stem.size() < 5 || !stem.ends_with(kPartSuffix)) return {};
    return stem;
}

void remove_partial(int folder, const std::string& side, const std::string& stem) {
    for (std::string_view ext : kMuxExtensions) {
        const std::string intermediate = stem + ".muxing." + std::string(ext);
        unlinkat(folder, intermediate.c_str(), 0);
    }
    unlinkat(folder, stem.c_str(), 0);
    unlinkat(folder, side.c_str(), 0);
}

}  // namespace

void remove_leftovers(const std::filesystem::path& folder) {
    auto opened = zuv_base::open_cloexec(folder, O_RDONLY | O_DIRECTORY);
    if (!opened) return;
    const int fd = opened->get();
    for (const std::string& name : names_in(fd)) {
        if (name.size() >= kToolFolderPrefix.size() && name.starts_with(kToolFolderPrefix)) {
            if (is_folder(fd, name)) remove_tree(fd, name);
            continue;
        }
        const std::string_view stem = part_of(name);
        if (!stem.empty() && has_marker(fd, name)) remove_partial(fd, name, std::string(stem));
    }
}

}  // namespace zuv_desktop::engine
