// Everything here works relative to open folder descriptors with O_NOFOLLOW, so that a symbolic link met
// on the way (or swapped in meanwhile) is never followed into another folder. Which names are leftovers
// is the fetcher's and the video tool's own rule.

#include "leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "zuv/base/files.hpp"
#include "zuv/fetch/paths.hpp"
#include "zuv/ytdlp/run.hpp"

namespace zuv_desktop::engine {
namespace {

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

// True when the side file `name` begins with the fetcher's marker.
bool has_marker(int folder, const std::string& name) {
    const auto head = zuv_base::read_prefix_at(folder, name, zuv_fetch::paths::kMetaMarker.size());
    return head && zuv_fetch::paths::begins_with_marker(*head);
}

}  // namespace

void remove_leftovers(const std::filesystem::path& folder) {
    auto opened = zuv_base::open_cloexec(folder, O_RDONLY | O_DIRECTORY);
    if (!opened) return;
    const int fd = opened->get();
    for (const std::string& name : names_in(fd)) {
        if (zuv_ytdlp::run::is_temp_dir_name(name)) {
            if (is_folder(fd, name)) remove_tree(fd, name);
            continue;
        }
        const std::string_view part = zuv_fetch::paths::part_of_side_file(name);
        if (part.empty() || !has_marker(fd, name)) continue;
        for (const std::string& leftover : zuv_fetch::paths::leftovers_of(part))
            unlinkat(fd, leftover.c_str(), 0);
    }
}

}  // namespace zuv_desktop::engine
