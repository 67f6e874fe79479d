#pragma once
// Running yt-dlp for one page: the request, the fixed command line, the per-run temporary folder, the
// child in a process group of its own, its output read into progress reports, and its stop.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/base/cancel.hpp"
#include "zuv/base/channel.hpp"
#include "zuv/base/process.hpp"
#include "zuv/net/url.hpp"
#include "zuv/ytdlp/types.hpp"

namespace zuv_ytdlp::run {

struct YtReq {
    std::filesystem::path exe;      // the yt-dlp executable
    std::filesystem::path ffmpeg;   // given to yt-dlp with --ffmpeg-location
    std::string url;                // the page address (white space around it is trimmed)
    std::filesystem::path out_dir;  // the download folder; a relative one is taken against the working folder
    bool audio = false;             // keep only the audio, converted to `audio_format`
    AudioFormat audio_format = AudioFormat::Mp3;
    Quality quality = Quality::Max;  // largest video height (video runs)
};

// The fixed time-outs of a stop, waited through `clock`; tests shrink them or drive the clock.
struct RunOptions {
    std::chrono::milliseconds exit_wait{5'000};   // wait for the killed child to end
    int delete_attempts = 20;                     // removals of the temporary folder after a stop …
    std::chrono::milliseconds delete_pause{100};  // … this far apart
    // How long the tool's output is read once it has ended, should a process it left hold it open.
    std::chrono::milliseconds drain_limit = zuv_base::kDrainLimit;
    zuv_base::Clock clock = zuv_base::Clock::system();
};

// One run's working folder ".zuv-ytdlp-{pid}-{ns}-{n}" (lower-case hexadecimal) inside the download
// folder; removed with its content when the value is dropped. One that a killed run left behind is found
// by its name (`is_temp_dir_name`).
class TempDir {
  public:
    [[nodiscard]] static std::expected<TempDir, Error> create(const std::filesystem::path& absolute_out_dir);

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&&) = delete;
    TempDir(const TempDir&) = delete;
    ~TempDir();

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  private:
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// Whether `name`, in a download folder, begins like the name of a run's working folder.
[[nodiscard]] bool is_temp_dir_name(std::string_view name) noexcept;

// Guard of a child's process group: dropping an armed guard kills the group through the child, which
// never signals it once the child's exit status has been collected (its id may then be someone else's).
class Tree {
  public:
    explicit Tree(zuv_base::Child& child) noexcept : child_(&child) {}
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    ~Tree() { fire(); }

    // The child's exit status was collected: the group is not signalled again.
    void disarm() noexcept { child_ = nullptr; }
    // Kills the group now (once).
    void fire() noexcept;

  private:
    zuv_base::Child* child_;
};

// How yt-dlp is started: standard input from the null device, both outputs piped, a process group of its
// own, and bound to die with the thread that starts it (which must wait for it). The arguments follow the
// executable.
[[nodiscard]] zuv_base::SpawnOpts command(const std::filesystem::path& exe);

// The fixed argument list for one request, ending with "--" and the normalised page address.
[[nodiscard]] std::vector<std::string> args(const YtReq& req, const zuv_net::Url& url,
                                            const std::filesystem::path& out_dir,
                                            const std::filesystem::path& temp_dir);

// Runs yt-dlp to its end, offering progress reports to `progress` without waiting. Blocks the calling
// thread; a fired token kills the process group at once and gives error::Cancelled.
[[nodiscard]] std::expected<Saved, Error> run(YtReq req, zuv_base::Sender<Progress> progress,
                                              const zuv_base::CancelToken& token,
                                              const RunOptions& options = {});

}  // namespace zuv_ytdlp::run
