// The merge: probe every kept segment, join runs of segments with equal stream headers into MP4 files,
// verify them, publish them under free names in the download folder, then delete what went into them.
#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <limits>

#include "recorder.hpp"
#include "zuv/base/files.hpp"
#include "zuv/base/try.hpp"

namespace zuv_record {
namespace {

struct Segment {
    std::string name;
    ffmpeg::Media media;
};
using Group = std::vector<Segment>;

// A segment left out of the files, with the reason.
struct Unmerged {
    std::string name;
    std::string reason;
};

bool is_hevc(const Segment& first) {
    return std::ranges::any_of(first.media.lines,
                               [](const std::string& line) { return line.ends_with(": hevc"); });
}

// Joins one group into `part_name` inside the working folder and checks the result by probing it.
std::expected<void, std::string> merge_group(const std::filesystem::path& ffmpeg,
                                             const std::filesystem::path& dir, const Group& group,
                                             const std::string& part_name, const zuv_base::Clock& clock) {
    std::vector<std::string> names;
    std::uint64_t expected = 0;
    for (const auto& segment : group) {
        names.push_back(segment.name);
        expected += segment.media.packets;
    }
    const auto part = ZUV_TRY(ffmpeg::merge(ffmpeg, dir, names, part_name, is_hevc(group.front()), clock));
    auto probe = ffmpeg::inspect(ffmpeg, part, clock);
    if (!probe) return std::unexpected(probe.error().message());
    if (!probe->status.success() || probe->types() != group.front().media.types() ||
        probe->packets < expected)
        return std::unexpected("the merged file is incomplete (" + std::to_string(probe->packets) + " of " +
                               std::to_string(expected) + " packets)");
    return {};
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// fsync(2) of a file or folder.
std::expected<void, std::error_code> sync_path(const std::filesystem::path& path, int flags) {
    const auto fd = ZUV_TRY(zuv_base::open_cloexec(path, flags));
    if (::fsync(fd.get()) != 0) return std::unexpected(zuv_base::last_error());
    return {};
}

}  // namespace

std::expected<std::vector<std::filesystem::path>, std::error_code> Recorder::publish(
    const std::vector<std::filesystem::path>& parts) const {
    auto drop_parts = [&] {
        for (const auto& part : parts) remove_quietly(part);
    };
    // What ffmpeg wrote reaches the disk before any name points at it.
    for (const auto& part : parts) {
        if (auto synced = sync_path(part, O_RDONLY); !synced) {
            drop_parts();
            return std::unexpected(synced.error());
        }
    }
    // Each file is moved onto its final name with a rename that never replaces, so no name in the download
    // folder ever stands for anything but a whole file; a taken name sends every file of this number back
    // and the next number is tried.
    for (std::uint32_t n = 0;; ++n) {
        const std::string base = numbered(name, n);
        std::vector<std::filesystem::path> targets;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            targets.push_back(opts.out_dir /
                              (i == 0 ? base + ".mp4" : base + "_part" + std::to_string(i + 1) + ".mp4"));
        }
        std::error_code error;
        std::size_t moved = 0;
        for (; moved < parts.size(); ++moved) {
            if (auto renamed = zuv_base::rename_no_replace(parts[moved], targets[moved]); !renamed) {
                error = renamed.error();
                break;
            }
        }
        if (!error) return targets;
        for (std::size_t i = 0; i < moved; ++i) {
            if (!zuv_base::rename_no_replace(targets[i], parts[i])) remove_quietly(targets[i]);
        }
        if (error != std::errc::file_exists || n == std::numeric_limits<std::uint32_t>::max()) {
            drop_parts();
            return std::unexpected(error);
        }
    }
}

std::expected<Saved, std::string> Recorder::merge() const {
    // 1. Probe and group: a segment joins the last group when its headers equal that group's first.
    std::deque<Group> queue;
    std::vector<Unmerged> unmerged;
    for (const auto& segment : segments) {
        auto probe = ffmpeg::inspect(opts.ffmpeg, dir() / segment, opts.clock);
        if (!probe) return std::unexpected("cannot read " + segment + ": " + probe.error().message());
        if (!probe->status.success() || probe->packets == 0) {
            unmerged.push_back({segment, "unreadable"});
            continue;
        }
        if (!queue.empty() && queue.back().front().media.lines == probe->lines) {
            queue.back().push_back({segment, std::move(*probe)});
        } else {
            queue.push_back(Group{{segment, std::move(*probe)}});
        }
    }

    // 2. Join each group; a failed group of several is tried again one segment at a time.
    std::vector<std::filesystem::path> parts;
    std::vector<std::string> merged;
    while (!queue.empty()) {
        Group group = std::move(queue.front());
        queue.pop_front();
        const std::string part_name = "part_" + std::to_string(parts.size()) + ".mp4";
        auto joined = merge_group(opts.ffmpeg, dir(), group, part_name, opts.clock);
        if (joined) {
            parts.push_back(dir() / part_name);
            for (const auto& segment : group) merged.push_back(segment.name);
            continue;
        }
        remove_quietly(dir() / part_name);
        if (group.size() == 1) {
            unmerged.push_back({group.front().name, std::move(joined.error())});
            continue;
        }
        for (auto it = group.rbegin(); it != group.rend(); ++it) queue.push_front(Group{std::move(*it)});
    }
    if (parts.empty()) return std::unexpected(unmerged.empty() ? std::string() : unmerged.back().reason);

    // 3. Publish, make the new names durable, then delete what went into the files.
    auto finals = publish(parts);
    if (!finals) return std::unexpected(finals.error().message());
    // Only once the new names are on disk may the segments go: a power cut must not lose both. When the
    // folder cannot be synced the segments stay beside the files, and the warning says where.
    const auto synced = sync_path(opts.out_dir, O_RDONLY | O_DIRECTORY);
    if (synced) {
        for (const auto& segment : merged) remove_quietly(dir() / segment);
        std::error_code ignored;
        std::filesystem::remove(dir(), ignored);  // only when empty
    }

    Saved saved;
    saved.path = finals->front();
    for (const auto& file : *finals) saved.size += zuv_record::file_size(file);
    saved.files = std::move(*finals);
    std::vector<std::string> warnings;
    if (!unmerged.empty()) {
        warnings.push_back(std::to_string(unmerged.size()) +
                           " segment(s) could not be merged and are kept in " + dir().string() + ": " +
                           unmerged.front().reason);
    }
    if (!synced) {
        warnings.push_back("the download folder could not be synced (" + synced.error().message() +
                           "); a full copy of the recording is kept in " + dir().string());
    }
    for (const auto& warning : warnings)
        saved.warning = saved.warning ? *saved.warning + "; " + warning : warning;
    saved.merged = merged.size();
    return saved;
}

}  // namespace zuv_record
