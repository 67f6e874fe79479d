/*
 * Downloads one page's media with yt-dlp into a folder. run checks the request, makes the download
 * folder absolute and creates it, then creates a uniquely named temporary folder inside it.
 * run_child builds the command line from command and args, spawns yt-dlp in its own process group
 * and streams both of its outputs into line readers that send progress. It then turns the exit
 * status and the reported file into a Saved or an Error. The TempDir removes its folder when run
 * returns, and a Tree guard kills the child's group unless the run reaches a successful wait.
 */
#include "zuv/ytdlp/run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "output.hpp"
#include "zuv/base/try.hpp"
#include "zuv/base/utf8.hpp"

namespace zuv_ytdlp::run {
namespace fs = std::filesystem;

namespace {

// Every temporary folder made by TempDir::create starts with this prefix, and is_temp_dir_name
// checks for it.
constexpr std::string_view kTempPrefix = ".zuv-ytdlp-";
constexpr std::string_view kNoFile = "no file saved";

// Builds the digits from the low end, inserting each at the front so the most significant digit
// comes first. The do-while gives "0" for zero, and 255 gives "ff".
std::string hex(std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return out;
}

// Wall-clock nanoseconds since the epoch. A clock set before the epoch gives a negative count,
// which is clamped to 0 so the unsigned cast cannot wrap.
std::uint64_t unix_nanos() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A zero result only weakens the uniqueness of the temporary name, which the pid and the
    // counter still carry.
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// yt-dlp tries the '/'-separated alternatives from left to right: AVC video with MP4A audio first,
// then mp4 video with m4a audio, then any single file. Without a height (Max) the chain has no
// height filters at all.
std::string video_selector(Quality quality) {
    const auto h = height(quality);
    if (!h) {
        return "bestvideo[vcodec^=avc]+bestaudio[acodec^=mp4a]/bestvideo[ext=mp4]+bestaudio[ext=m4a]/"
               "best[ext=mp4]/best/bestvideo+bestaudio";
    }
    // For P720, n is "720" and every alternative except the last two carries [height<=720]. The
    // unfiltered best and bestvideo+bestaudio are taken only when nothing within the limit exists.
    const auto n = std::to_string(*h);
    return "bestvideo[height<=" + n + "][vcodec^=avc]+bestaudio[acodec^=mp4a]/bestvideo[height<=" + n +
           "][ext=mp4]+bestaudio[ext=m4a]/best[height<=" + n + "]/bestvideo[height<=" + n +
           "]+bestaudio/best/bestvideo+bestaudio";
}

// Opus and m4a prefer a stream already in that form, so less converting is needed later; mp3 takes
// any best audio, since it is always converted.
std::string audio_selector(AudioFormat format) {
    switch (format) {
        case AudioFormat::Mp3:
            return "bestaudio/best";
        case AudioFormat::M4a:
            return "bestaudio[ext=m4a]/bestaudio/best";
        case AudioFormat::Opus:
            return "bestaudio[acodec=opus]/bestaudio/best";
    }
    // Reached only for a value outside the three enumerators; it falls back to the mp3 selector.
    return "bestaudio/best";
}

Error invalid(std::string text) {
    return error::InvalidRequest{std::move(text)};
}

// The request's checks before anything is created: the trimmed page address must be http or https, and
// ffmpeg a regular file.
std::expected<zuv_net::Url, Error> check_request(const YtReq& req) {
    // Surrounding whitespace is trimmed before parsing. Any scheme other than http or https is
    // refused, and the scheme is quoted in the message.
    auto url = zuv_net::parse_url(zuv_base::utf8::trim(req.url));
    if (!url) return std::unexpected(invalid("invalid URL"));
    if (url->scheme != "http" && url->scheme != "https") {
        return std::unexpected(invalid("unsupported URL scheme \"" + url->scheme + "\""));
    }
    std::error_code ec;
    // The error_code overload turns a missing or unreadable ffmpeg path into a plain false instead
    // of an exception. A link to a regular file also passes.
    if (!fs::is_regular_file(req.ffmpeg, ec))
        return std::unexpected(invalid("ffmpeg not found: " + req.ffmpeg.string()));
    return *url;
}

// The download folder made absolute (no links resolved) and created with its parents.
std::expected<fs::path, Error> prepare_out_dir(const fs::path& out_dir) {
    // An empty folder is refused here with its own message, before fs::absolute ever sees it.
    if (out_dir.empty()) return std::unexpected(io_error(std::string("cannot make an empty path absolute")));
    std::error_code ec;
    auto absolute = fs::absolute(out_dir, ec);
    if (ec) return std::unexpected(io_error(ec));
    // create_directories succeeds when the folder already exists, so an existing download folder
    // is reused as it is.
    fs::create_directories(absolute, ec);
    if (ec) return std::unexpected(io_error(ec));
    return absolute;
}

// Removes the folder, again after a pause while it still exists, at most `attempts` times.
void remove_with_retries(const fs::path& folder, const RunOptions& options) {
    // With delete_attempts of zero or less, nothing is tried. Each round ends the loop once
    // removal succeeds, or once lstat reports the path gone. lstat does not follow a link, so a
    // link left at the path still counts as present.
    for (int attempt = 0; attempt < options.delete_attempts; ++attempt) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (!ec) return;
        // The pause below gets a fresh token, so the run's own stop, which led here, does not cut
        // it short.
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0) return;
        (void)options.clock.sleep_for(options.delete_pause, zuv_base::CancelToken());
    }
}

// A stop: the group and the child are killed, the child given a moment to go, the folder removed.
Error stop(zuv_base::Child& child, Tree& tree, const TempDir& temp, const RunOptions& options) {
    // The group is killed first. The child then has until exit_wait past the current monotonic
    // time to be collected; the wait's result is ignored, because the run ends as Cancelled either
    // way. The folder removal retries, whereas the TempDir destructor tries only once.
    tree.fire();
    (void)child.wait(zuv_base::CancelToken(), options.clock.monotonic() + options.exit_wait, options.clock);
    remove_with_retries(temp.path(), options);
    return error::Cancelled{};
}

std::expected<Saved, Error> saved_file(const fs::path& path) {
    struct stat st {};
    // stat follows links, so the size is that of the file the path ends at. errno is read directly
    // after the failing call, before anything can change it.
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(io_error(errno));
    return Saved{.path = path, .size = static_cast<std::uint64_t>(st.st_size)};
}

// Runs yt-dlp for the request: reads both outputs to their ends, waits for its exit and turns it into the
// saved file or the error. A stop on the way kills its group and removes the temporary folder.
std::expected<Saved, Error> run_child(const YtReq& req, const zuv_net::Url& url, const fs::path& out_dir,
                                      const TempDir& temp, const zuv_base::Sender<Progress>& progress,
                                      const zuv_base::CancelToken& token, const RunOptions& options) {
    // The spawn options start with the executable from command; every argument from args is
    // appended after it, in order.
    auto opts = command(req.exe);
    auto list = args(req, url, out_dir, temp.path());
    opts.argv.insert(opts.argv.end(), list.begin(), list.end());
    opts.drain_limit = options.drain_limit;
    auto child = zuv_base::Child::spawn(opts);
    if (!child) return std::unexpected(io_error(child.error()));
    // From here on, leaving the function without disarm lets the guard kill the child's group.
    Tree tree(*child);

    // Each stream gets its own reader, and both send to the same progress sender.
    LineReader out(progress);
    LineReader err(progress);
    const auto end = child->read_output([&](std::span<const char> bytes) { out.feed(bytes); },
                                        [&](std::span<const char> bytes) { err.feed(bytes); }, token);
    // The token is looked at first whenever the run wakes, so a stop that comes with the child's end
    // still counts as a stop.
    if (end != zuv_base::ReadEnd::Eof || token.cancelled())
        return std::unexpected(stop(*child, tree, temp, options));
    // Both pipes have ended. The wait collects the exit status and can still be interrupted by the
    // token.
    const auto status = child->wait(token);
    if (token.cancelled()) return std::unexpected(stop(*child, tree, temp, options));
    // After a failed wait the guard still kills the group as the run unwinds.
    if (!status) return std::unexpected(io_error(status.error().error));
    // The guard is disarmed only once a status is known, so a child that has already exited is not
    // killed afterwards.
    tree.disarm();

    // Both readers are finished only after the child's end. Stderr's log becomes part of any
    // Failed error.
    const Output out_result = out.finish();
    const Output err_result = err.finish();
    // An unsuccessful status takes precedence over a reported file. A clean exit with no reported
    // path gives the "no file saved" failure.
    if (!status->success()) return std::unexpected(error::Failed{status->describe(), err_result.log()});
    if (!out_result.saved) return std::unexpected(error::Failed{std::string(kNoFile), err_result.log()});
    return saved_file(*out_result.saved);
}

}  // namespace

// The name joins the process id, the wall-clock nanoseconds and a per-process counter, all in hex.
// Pid 500 and the first call give .zuv-ytdlp-1f4-<nanos>-0. The atomic counter keeps two calls in
// the same nanosecond apart, and the pid keeps processes apart. mkdir fails without retrying if
// the name already exists, and the umask trims the mode.
std::expected<TempDir, Error> TempDir::create(const fs::path& absolute_out_dir) {
    static std::atomic<std::uint32_t> counter{0};
    const std::uint32_t n = counter.fetch_add(1);
    auto path = absolute_out_dir / (std::string(kTempPrefix) + hex(static_cast<std::uint64_t>(::getpid())) +
                                    "-" + hex(unix_nanos()) + "-" + hex(n));
    if (::mkdir(path.c_str(), 0777) != 0) return std::unexpected(io_error(errno));
    return TempDir(std::move(path));
}

// True for any name with the prefix that create uses, whatever follows it.
bool is_temp_dir_name(std::string_view name) noexcept {
    return name.starts_with(kTempPrefix);
}

// The source's path is swapped for an empty one, so only the object moved to removes the folder.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir::~TempDir() {
    // A moved-from TempDir has an empty path and removes nothing. Removal errors are dropped,
    // since a destructor cannot report them.
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void Tree::fire() noexcept {
    // Clearing child_ before the kill makes fire one-shot: a second call finds null and does
    // nothing.
    if (auto* child = std::exchange(child_, nullptr)) child->kill();
}

// The child leads its own process group, so a kill of the group also reaches what it started.
// Standard input is null so the child never waits for input, and both outputs are pipes for the
// readers in run_child.
zuv_base::SpawnOpts command(const fs::path& exe) {
    zuv_base::SpawnOpts opts;
    opts.argv = {exe.string()};
    opts.own_group = true;
    // A crash or kill -9 of the program takes yt-dlp with it, and the ffmpeg runs it started too.
    opts.die_with_parent = true;
    opts.in = zuv_base::Stdio::Null;
    opts.out = zuv_base::Stdio::Pipe;
    opts.err = zuv_base::Stdio::Pipe;
    return opts;
}

std::vector<std::string> args(const YtReq& req, const zuv_net::Url& url, const fs::path& out_dir,
                              const fs::path& temp_dir) {
    // --ignore-config and --no-plugin-dirs keep user settings and plugins out of the run.
    // --no-playlist with --playlist-items=1 limits a page to one item, and --newline gives each
    // progress update its own line. The templates begin with the marker words ZUVP, ZUVX and ZUVF,
    // so those lines can be told apart from yt-dlp's other output; the final path is printed as
    // JSON after the last move. Names are the title cut to 80 bytes, the id in brackets and, when
    // the height is known, a suffix such as " 720p". Finished files go to out_dir and intermediate
    // ones to the temporary folder.
    std::vector<std::string> list{
        "--ignore-config",
        "--no-plugin-dirs",
        "--no-update",
        "--no-playlist",
        "--playlist-items=1",
        "--color=never",
        "--concurrent-fragments=4",
        "--http-chunk-size=10M",
        "--progress",
        "--newline",
        "--progress-template=download:ZUVP %(info.vcodec)s "
        "%(progress.{downloaded_bytes,total_bytes,total_bytes_estimate,speed})j",
        "--progress-template=postprocess:ZUVX %(progress.postprocessor)s",
        "--print=after_move:ZUVF %(filepath)j",
        "--output=%(title).80B [%(id)s]%(height& {}p|)s.%(ext)s",
        "--paths=home:" + out_dir.native(),
        "--paths=temp:" + temp_dir.native(),
        "--ffmpeg-location=" + req.ffmpeg.native(),
    };
    // For audio, the selector picks the stream and --extract-audio converts it to the requested
    // format. For video, the separate streams are merged into an mp4.
    if (req.audio) {
        list.push_back("--format=" + audio_selector(req.audio_format));
        list.emplace_back("--extract-audio");
        list.push_back("--audio-format=" + std::string(word(req.audio_format)));
    } else {
        list.push_back("--format=" + video_selector(req.quality));
        list.emplace_back("--merge-output-format=mp4");
    }
    // "--" ends the options, so an address starting with '-' is still taken as the address and not
    // as a flag.
    list.emplace_back("--");
    list.push_back(url.text);
    return list;
}

std::expected<Saved, Error> run(YtReq req, zuv_base::Sender<Progress> progress,
                                const zuv_base::CancelToken& token, const RunOptions& options) {
    // A stop that is already set returns before any folder is created.
    if (token.cancelled()) return std::unexpected(error::Cancelled{});
    const zuv_net::Url url = ZUV_TRY(check_request(req));
    const fs::path out_dir = ZUV_TRY(prepare_out_dir(req.out_dir));
    // The TempDir lives until run returns and then removes the temporary folder, whether the run
    // succeeded or failed.
    const TempDir temp = ZUV_TRY(TempDir::create(out_dir));
    return run_child(req, url, out_dir, temp, progress, token, options);
}

}  // namespace zuv_ytdlp::run
