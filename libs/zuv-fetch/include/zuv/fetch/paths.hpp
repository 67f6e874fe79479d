#pragma once
// Every file name a download touches: the safe form of the requested name, the partial files and their
// side files, the process-wide reservation of partial-file names, and publication under the first free
// numbered name.
//
// For an output `out`: the media part is `<claimed>.part`, the audio part `<claimed>.audio.part`, each
// part's side file `<part>.meta`; the finished file is published as `out`, else `out (1)`, `out (2)` …

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/fetch/lib.hpp"

namespace zuv_fetch::paths {

// A file name that is safe on any file system: reserved characters and control characters become '_',
// white space and trailing dots are trimmed, long names are cut (at most 220 UTF-8 bytes, the extension
// kept, never inside a character), device names get a leading '_', and nothing left becomes "download".
[[nodiscard]] std::string sanitize_filename(std::string_view name);

// The requested output as an absolute path with a safe file name. Fails with `InvalidRequest` "output has
// no file name" when it names no file.
[[nodiscard]] std::expected<std::filesystem::path, Error> sanitized(const std::filesystem::path& output);

// What the names of a download's partial files and side files end with.
inline constexpr std::string_view kMediaPartSuffix = ".part";
inline constexpr std::string_view kAudioPartSuffix = ".audio.part";
inline constexpr std::string_view kMetaSuffix = ".meta";

// `path` with `suffix` appended to its last component ("video.mp4" + ".part").
[[nodiscard]] std::filesystem::path suffixed(const std::filesystem::path& path, std::string_view suffix);
// The side file of a part.
[[nodiscard]] std::filesystem::path meta_path(const std::filesystem::path& part);
// The first bytes of every side file the fetcher writes.
inline constexpr std::string_view kMetaMarker = "zuv-fetch 1\n";
// The n-th numbered variant: "v.mp4" → "v (n).mp4"; variant 0 is the path itself.
[[nodiscard]] std::filesystem::path numbered(const std::filesystem::path& path, std::uint32_t n);

// The extension of a file name: after its last dot, unless that dot is the first character. Empty and
// `has_extension` false for "README" and ".cfg"; empty and true for "a.".
struct NameSplit {
    std::string_view stem;
    std::string_view extension;
    bool has_extension = false;
};
[[nodiscard]] NameSplit split_name(std::string_view file_name);

// A reservation of one set of partial-file names against the other downloads of this process. Released
// when destroyed; it never touches a file.
class Claim {
  public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] const std::array<std::string, 2>& keys() const noexcept { return keys_; }
    [[nodiscard]] std::filesystem::path media_part() const { return suffixed(path_, kMediaPartSuffix); }
    [[nodiscard]] std::filesystem::path audio_part() const { return suffixed(path_, kAudioPartSuffix); }

  private:
    friend std::expected<Claim, Error> claim(const std::filesystem::path& out);
    Claim(std::filesystem::path path, std::array<std::string, 2> keys);
    void release() noexcept;

    std::filesystem::path path_;
    std::array<std::string, 2> keys_;
    bool held_ = false;
};

// Reserves the first numbered variant of the (sanitised) output whose parts are neither reserved by this
// process nor left by somebody else.
[[nodiscard]] std::expected<Claim, Error> claim(const std::filesystem::path& out);

// Whether a part belongs to somebody else: its side file does not start like ours, or the part is there
// without a side file.
[[nodiscard]] std::expected<bool, Error> is_foreign(const std::filesystem::path& part);

// Whether anything is at `path`, a dangling link included.
[[nodiscard]] std::expected<bool, Error> exists(const std::filesystem::path& path);

// What an interrupted download leaves in its folder, for a clean-up that must leave everybody else's files
// alone. These work on names within one folder and touch no file.
//
// The part whose side file `name` is ("x.mp4.part" for "x.mp4.part.meta"); empty for any other name.
[[nodiscard]] std::string_view part_of_side_file(std::string_view name) noexcept;
// Whether `head`, the first bytes of a side file, is the whole marker: only then are the side file and its
// part ours to remove.
[[nodiscard]] bool begins_with_marker(std::string_view head) noexcept;
// The files an interrupted download of `part` can leave, side file last: ffmpeg's intermediates
// ("<part>.muxing.<format>" for every format it writes), the part itself and its side file.
[[nodiscard]] std::vector<std::string> leftovers_of(std::string_view part);

// Deletes a part and its side file; failures (a missing file included) are ignored.
void remove_part(const std::filesystem::path& part) noexcept;

// Moves the finished file `src` to the first free numbered name of `out`, taken by exclusive creation so
// that no other writer can have it, and returns that name.
[[nodiscard]] std::expected<std::filesystem::path, Error> publish(const std::filesystem::path& src,
                                                                  const std::filesystem::path& out);

}  // namespace zuv_fetch::paths
