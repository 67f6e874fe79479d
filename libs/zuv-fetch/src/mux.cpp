// ffmpeg runs on finished parts: the command line, the run under the token, the checks of its output and
// the publication of the result.
#include "mux.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "io.hpp"
#include "text.hpp"
#include "zuv/base/ascii.hpp"
#include "zuv/base/ffmpeg.hpp"
#include "zuv/base/process.hpp"
#include "zuv/base/try.hpp"
#include "zuv/base/utf8.hpp"
#include "zuv/fetch/paths.hpp"

namespace zuv_fetch::mux {
namespace ascii = zuv_base::ascii;
namespace utf8 = zuv_base::utf8;
namespace {

// Appended to joins into mp4, m4v and mov only; ffmpeg's +faststart moves the file's index to the
// front once the streams are written.
const std::vector<std::string> kFastStart = {"-movflags", "+faststart"};
// The join containers; join_plan falls back to "mp4" when the lowercased output extension is none
// of these, and intermediate_formats lists them before the audio formats.
constexpr std::array<std::string_view, 7> kContainers = {"mp4", "m4v", "mov", "mkv", "webm", "ts", "flv"};

// One extraction target: the extension is compared with the output's exactly as written, and
// `codec` is appended after the stream selection.
struct AudioFormat {
    std::string_view extension;
    std::vector<std::string> codec;
};

// A function-local static, built once on the first call; every call returns the same array, so
// views of its extensions stay valid for the life of the program.
const std::array<AudioFormat, 3>& audio_formats() {
    static const std::array<AudioFormat, 3> formats = {{
        {"mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
        {"m4a", {"-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"}},
        {"opus", {"-c:a", "libopus", "-b:a", "128k"}},
    }};
    return formats;
}

// The text after the last dot of the file name, e.g. "clip.final.MKV" gives "MKV"; empty when
// split_name finds no extension, as for "clip" or ".mkv".
std::string output_extension(const std::filesystem::path& out) {
    return utf8::lossy(paths::split_name(out.filename().native()).extension);
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// "exit status: 1", "signal: 9 (SIGKILL)".
std::string exit_text(const zuv_base::ExitStatus& status) {
    // A zero signal means ffmpeg exited by itself; when sigabbrev_np knows no name for the number,
    // only the number is shown.
    if (status.signal == 0) return "exit status: " + std::to_string(status.code);
    std::string out = "signal: " + std::to_string(status.signal);
    if (const char* name = sigabbrev_np(status.signal)) out += std::string(" (SIG") + name + ")";
    return out;
}

// Used both when ffmpeg cannot be started and when waiting for its exit fails.
Error cannot_run(const std::filesystem::path& ffmpeg, std::error_code error) {
    return Error::process("cannot run " + text::path_text(ffmpeg) + ": " + error.message());
}

// ffmpeg's exit status once its output has ended (or its drain limit passed); nothing when the token fired
// before that, unless ffmpeg had ended by itself by then, whose end wins; the text of a run that was ended
// for making no progress or whose wait failed.
using Ended = std::expected<std::optional<zuv_base::ExitStatus>, Error>;
Ended await_end(zuv_base::Child& child, std::string& err, const zuv_base::ffmpeg::Bound& bound,
                const std::filesystem::path& ffmpeg) {
    namespace ff = zuv_base::ffmpeg;
    // Only standard error is kept, in `err`, for error_tail and the write-failure check; the
    // progress on standard output is given no handler.
    const auto on_err = [&err](std::span<const char> chunk) { err.append(chunk.data(), chunk.size()); };
    if (auto read = ff::read_bounded(child, nullptr, on_err, bound); !read) {
        // Any halt other than a stop, such as the stall limit passing, becomes a process error
        // whose text error_text builds from the bound.
        if (ff::halt_of(read.error()) != ff::Halt::Stopped)
            return std::unexpected(Error::process(ff::error_text(read.error(), bound)));
        // Killed on the stop and reaped: a status other than the kill's is an end of its own, which wins;
        // the rest of what it wrote is still in the pipe.
        const auto status = child.try_wait();
        // No status yet, or a death by SIGKILL, is taken as the stop's own doing, so convert
        // reports a cancellation.
        if (!status || status->signal == SIGKILL) return std::nullopt;
        (void)child.read_output(nullptr, on_err, zuv_base::CancelToken());
        return *status;
    }
    // The output has ended; the exit is awaited under the same bound, and a stop during that wait
    // again yields nothing so that convert kills and reaps.
    auto status = ff::await_exit(child, bound);
    if (status) return *status;
    if (ff::halt_of(status.error()) == ff::Halt::Stopped) return std::nullopt;
    return std::unexpected(cannot_run(ffmpeg, status.error()));
}

// What ffmpeg left at the intermediate: a non-empty file, synced to disk.
std::expected<void, Error> check_output(const std::filesystem::path& intermediate) {
    // run removed any leftover intermediate before ffmpeg started, so a missing file means this
    // run of ffmpeg created none.
    const int fd = ::open(intermediate.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return std::unexpected(Error::process("ffmpeg wrote no file"));
    if (fd < 0) return std::unexpected(Error::io(intermediate, zuv_base::last_error()));
    const zuv_base::UniqueFd file(fd);
    // Synced here so that the data is on disk before publish renames the file into its final name.
    if (::fsync(file.get()) != 0) return std::unexpected(Error::io(intermediate, zuv_base::last_error()));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return std::unexpected(Error::io(intermediate, zuv_base::last_error()));
    // An empty file is a failure even after a successful exit and a clean error output.
    if (st.st_size == 0) return std::unexpected(Error::process("ffmpeg wrote an empty file"));
    return {};
}

}  // namespace

// The bytes are passed unchanged, e.g. "/d/a:b.mp4" becomes "file:/d/a:b.mp4", so a colon in a
// name is not read as a protocol prefix.
std::string file_arg(const std::filesystem::path& path) {
    return "file:" + path.native();
}

// E.g. "/d/x.part" in "mkv" gives "/d/x.part.muxing.mkv"; suffixed drops trailing slashes first.
std::filesystem::path intermediate_of(const std::filesystem::path& part, std::string_view format) {
    return paths::suffixed(part, ".muxing." + std::string(format));
}

// Seven containers and then three audio formats, ten in all; leftovers_of turns each into a name
// to clean up.
std::vector<std::string_view> intermediate_formats() {
    std::vector<std::string_view> formats(kContainers.begin(), kContainers.end());
    for (const AudioFormat& format : audio_formats()) formats.push_back(format.extension);
    return formats;
}

// E.g. "Clip.MKV" gives "mkv" and stream copies of input 0's first video stream and input 1's
// first audio stream; "clip.avi" falls back to "mp4" with faststart, while the published name
// stays as given.
JoinPlan join_plan(const std::filesystem::path& out) {
    const std::string extension = text::to_lower(output_extension(out));
    const auto known = std::ranges::find(kContainers, extension);
    JoinPlan plan{known == kContainers.end() ? "mp4" : std::string(*known),
                  {"-map", "0:v:0", "-map", "1:a:0", "-c", "copy"}};
    if (plan.container == "mp4" || plan.container == "m4v" || plan.container == "mov")
        append(plan.args, kFastStart);
    return plan;
}

// Unlike join_plan the extension is not lowercased; "a.opus" gives "-map 0:a:0 -vn -c:a libopus
// -b:a 128k", where -vn leaves out any video.
std::expected<AudioPlan, Error> audio_plan(const std::filesystem::path& out) {
    const std::string extension = output_extension(out);
    for (const AudioFormat& format : audio_formats()) {
        if (format.extension != extension) continue;
        AudioPlan plan{extension, {"-map", "0:a:0", "-vn"}};
        append(plan.args, format.codec);
        return plan;
    }
    return std::unexpected(
        Error::invalid_request("no audio format " + ascii::quoted(utf8::lossy(extension))));
}

// Lines end at LF with a CR before it dropped; a final newline adds no empty line, but empty lines
// inside are kept. E.g. "a\nb\r\nc\nd\n" gives lines a, b, c, d and so "b | c | d"; empty input
// gives "".
std::string error_tail(std::string_view err_output) {
    const std::string err = utf8::lossy(err_output);
    std::vector<std::string> lines;
    std::string_view rest = err;
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    }
    // With three lines or fewer every line is kept.
    const std::size_t first = lines.size() > 3 ? lines.size() - 3 : 0;
    return text::join(
        std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end()), " | ");
}

std::vector<std::string> command(const std::filesystem::path& ffmpeg,
                                 const std::vector<std::filesystem::path>& inputs,
                                 const std::vector<std::string>& args,
                                 const std::filesystem::path& intermediate) {
    // With -loglevel error, standard error carries only errors for error_tail; -progress pipe:1
    // sends the progress to standard output, which await_end reads as the sign of life, every
    // stats period; -y lets ffmpeg replace the file at the intermediate.
    std::vector<std::string> argv = {ffmpeg.native(),
                                     "-nostdin",
                                     "-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-progress",
                                     "pipe:1",
                                     "-stats_period",
                                     std::string(zuv_base::ffmpeg::kStatsPeriod),
                                     "-y"};
    // Each input gets its own -i; `args` then fall after all inputs and before the output, where
    // ffmpeg reads options as output options.
    for (const auto& input : inputs) {
        argv.emplace_back("-i");
        argv.push_back(file_arg(input));
    }
    append(argv, args);
    argv.push_back(file_arg(intermediate));
    return argv;
}

std::expected<void, Error> convert(const std::filesystem::path& ffmpeg,
                                   const std::vector<std::filesystem::path>& inputs,
                                   const std::vector<std::string>& args,
                                   const std::filesystem::path& intermediate,
                                   const zuv_base::CancelToken& token, const Timings& timings) {
    // A token that fired before the start starts nothing. Once ffmpeg runs, its end wins over a stop seen
    // with it, however late this thread gets to look; a stop kills ffmpeg and reaps it.
    if (token.cancelled()) return std::unexpected(Error::cancelled());
    zuv_base::SpawnOpts opts;
    opts.argv = command(ffmpeg, inputs, args, intermediate);
    opts.in = zuv_base::Stdio::Null;
    opts.out = zuv_base::Stdio::Pipe;  // its progress report: the sign of life
    opts.err = zuv_base::Stdio::Pipe;
    // A crash or kill -9 of the program takes ffmpeg with it, so that it never writes into the download
    // folder past the next start's clean-up.
    opts.die_with_parent = true;
    // In a group of its own, which the kill reaches from here too: whatever ffmpeg started goes with it
    // even when its keeper cannot act.
    opts.own_group = true;
    opts.drain_limit = timings.drain_limit;
    auto child = zuv_base::Child::spawn(opts);
    if (!child) return std::unexpected(cannot_run(ffmpeg, child.error()));

    // The reads and the wait in await_end both run under this bound: the stall limit, how often it
    // is checked, the stop token and the clock from `timings`.
    const zuv_base::ffmpeg::Bound bound{.stall_limit = timings.ffmpeg_stall,
                                        .check_interval = timings.ffmpeg_check,
                                        .stop = token,
                                        .clock = timings.clock};
    std::string err;
    auto ended = await_end(*child, err, bound, ffmpeg);
    if (!ended) return std::unexpected(ended.error());
    // Nothing means the stop came first; the intermediate ffmpeg may have begun is left for run to
    // remove.
    if (!*ended) {
        child->kill_and_reap();
        return std::unexpected(Error::cancelled());
    }
    const zuv_base::ExitStatus& status = **ended;
    // The write check matches the same "file:" argument the command line gave for the
    // intermediate.
    if (!status.success() || zuv_base::ffmpeg::output_write_failed(err, file_arg(intermediate)))
        return std::unexpected(Error::process("ffmpeg " + exit_text(status) + ": " + error_tail(err)));
    // Reached only after a successful exit with no reported write failure.
    return check_output(intermediate);
}

std::expected<std::filesystem::path, Error> run(const std::filesystem::path& ffmpeg,
                                                const std::vector<std::filesystem::path>& inputs,
                                                const std::vector<std::string>& args,
                                                const std::filesystem::path& intermediate,
                                                const std::filesystem::path& out,
                                                const zuv_base::CancelToken& token, const Timings& timings) {
    // A leftover from an earlier run is removed first, so that check_output sees only what this
    // run's ffmpeg wrote.
    if (::unlink(intermediate.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(Error::io(intermediate, zuv_base::last_error()));
    auto converted = convert(ffmpeg, inputs, args, intermediate, token, timings);
    // Every failure past this point removes the intermediate; after a successful publish it has
    // been renamed and nothing is left under its name.
    if (!converted) {
        ::unlink(intermediate.c_str());
        return std::unexpected(converted.error());
    }
    auto published = paths::publish(intermediate, out);
    // A failed publish also removes the intermediate, so the converted data is not kept.
    if (!published) ::unlink(intermediate.c_str());
    return published;
}

std::expected<std::filesystem::path, Error> mux(const std::filesystem::path& ffmpeg,
                                                const std::filesystem::path& video,
                                                const std::filesystem::path& audio,
                                                const std::filesystem::path& out,
                                                const zuv_base::CancelToken& token, const Timings& timings) {
    // The intermediate is named after the video part, and the inputs go in the order that the
    // join's "0:v:0" and "1:a:0" maps expect.
    const JoinPlan plan = join_plan(out);
    const auto intermediate = intermediate_of(video, plan.container);
    return run(ffmpeg, {video, audio}, plan.args, intermediate, out, token, timings);
}

std::expected<std::filesystem::path, Error> extract_audio(const std::filesystem::path& ffmpeg,
                                                          const std::filesystem::path& media,
                                                          const std::filesystem::path& out,
                                                          const zuv_base::CancelToken& token,
                                                          const Timings& timings) {
    // The plan is made before any file is touched, so an unknown extension fails without starting
    // ffmpeg.
    const auto plan = ZUV_TRY(audio_plan(out));
    const auto intermediate = intermediate_of(media, plan.extension);
    return run(ffmpeg, {media}, plan.args, intermediate, out, token, timings);
}

}  // namespace zuv_fetch::mux
