#pragma once
// The state of one recording and the steps `record` takes with it: the recording loop with its live
// lookups and back-off, the capture of one segment, the disk check, the merge into MP4 files and the
// finish that turns the loop's end into the result. Internal to the library (and its tests); the engine uses
// `record` alone.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ffmpeg.hpp"
#include "zuv/base/cancel.hpp"
#include "zuv/base/clock.hpp"
#include "zuv/base/process.hpp"
#include "zuv/record/lib.hpp"

namespace zuv_record {

// Segments smaller than this are deleted at once.
inline constexpr std::uint64_t kKeepBytes = 2048;
// The disk check's test file and its size.
inline constexpr std::string_view kWriteTest = "write_test";
inline constexpr std::size_t kWriteTestBytes = 1024 * 1024;
inline constexpr std::string_view kNoSpace = "No space left on device";

// A file-name-safe form of a channel name (possibly empty): controls and "*/:<>?\| become spaces, at
// most 150 bytes are kept, white space runs become one space, spaces and full stops go from both ends,
// and a reserved device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9 before the first full stop, any case)
// gets a leading "_".
[[nodiscard]] std::string safe_name(std::string_view text);
// The base name itself for 0, else "<base> (<n>)".
[[nodiscard]] std::string numbered(std::string_view base, std::uint32_t n);
// "seg_0001.ts" for 1 (at least four digits).
[[nodiscard]] std::string segment_name(std::uint32_t seq);
// The file's length, 0 when it cannot be read.
[[nodiscard]] std::uint64_t file_size(const std::filesystem::path& path);
// The wait before the next lookup: retry_base × 2^n, at most retry_max, where n = max(failures,
// not_live) − 1 (0 when both are 0), at most 16.
[[nodiscard]] Duration backoff(Duration retry_base, Duration retry_max, std::uint32_t failures,
                               std::uint32_t not_live);
// The streams rotated left by `by` modulo their number.
[[nodiscard]] std::vector<Stream> rotated(std::vector<Stream> streams, std::uint64_t by);
// The path made absolute against the working folder without touching the disk: "." components and
// doubled slashes go, ".." stays, no link is resolved.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> absolute_lexically(
    const std::filesystem::path& path);

// How one capture ended; a fatal error (`Error::Ffmpeg` when ffmpeg cannot start, `Error::Write` when the
// disk cannot be written) travels beside it.
struct Capture {
    enum class Kind {
        Long,       // a segment was kept and grew for at least the long span
        Short,      // a segment was kept, but its growth stopped sooner
        Cancelled,  // the token fired (a segment may still have been kept)
        Failed,     // nothing was kept; `reason` says why
    };
    Kind kind = Kind::Failed;
    std::string reason;

    [[nodiscard]] static Capture of(Kind kind) { return Capture{kind, {}}; }
    [[nodiscard]] static Capture failed(std::string reason) {
        return Capture{Kind::Failed, std::move(reason)};
    }
    friend bool operator==(const Capture&, const Capture&) = default;
};
using CaptureResult = std::expected<Capture, Error>;

// How ffmpeg ended, or the error of waiting for it.
using Exit = std::expected<zuv_base::ExitStatus, std::error_code>;

// How the watch of one capture ended.
struct Watched {
    Exit exit;                               // ffmpeg's end
    bool cancelled = false;                  // the token fired
    bool stalled = false;                    // the segment did not grow for the stall time-out
    zuv_base::Clock::TimePoint start;        // when the watch began
    zuv_base::Clock::TimePoint last_growth;  // when the segment last grew (`start` until it did)
};

// How the recording loop ended when it did not fail fatally.
struct End {
    enum class Kind {
        Offline,    // the channel was reported not live too many times in a row
        Cancelled,  // the token fired
        Failed,     // too many failures in a row; `error` is the last one
    };
    Kind kind = Kind::Cancelled;
    std::optional<Error> error;

    friend bool operator==(const End&, const End&) = default;
};

// Stops a running ffmpeg: at once with SIGKILL for a grace of 0, else with "q" on its standard input and
// SIGKILL when it has not ended within the grace. Its error output keeps draining into `tail` meanwhile
// (`stderr_open` says whether the pipe is still open). Gives the exit status or the waiting error; a
// process whose output and exit do not follow within kReapLimit of SIGKILL is left to a reaper thread
// (ETIMEDOUT).
[[nodiscard]] Exit quit(zuv_base::Child& child, Duration grace, ffmpeg::Tail& tail, bool& stderr_open,
                        const zuv_base::Clock& clock);

// One recording. Built by `record` with absolute paths; lent to the loop, the captures and the merge.
struct Recorder {
    using CaptureFn = std::function<CaptureResult(Recorder& recorder, const Stream& stream,
                                                  const zuv_base::CancelToken& token)>;

    Recorder(RecordOpts opts, ProgressSender progress);

    RecordOpts opts;
    std::string name;                              // base name of the working folder and the final files
    std::vector<std::string> segments;             // names of the kept segments, in recording order
    std::optional<std::filesystem::path> working;  // the working folder, once the first live answer came
    zuv_base::Clock::TimePoint started;            // every report's elapsed time counts from here
    ProgressSender progress;
    std::uint64_t total = 0;  // bytes of all kept segments
    std::uint32_t seq = 0;    // number of the last segment begun
    // Takes the place of `capture` when set: tests script the loop's captures with it.
    CaptureFn capture_fn;

    // Sends one report without waiting; a full or closed channel drops it.
    void emit(Phase phase, std::uint64_t downloaded, std::uint64_t speed_bps) const;
    // The working folder; only asked for once it exists.
    [[nodiscard]] const std::filesystem::path& dir() const { return *working; }

    // Looks up, captures and backs off until the channel is offline, the token fires or failures reach
    // their limit; a fatal `Ffmpeg` or `Write` error ends it at once.
    [[nodiscard]] std::expected<End, Error> run(const LiveInfo& live_info,
                                                const zuv_base::CancelToken& token);
    // Chooses the base name and creates the numbered working folder "<name>.recording", once.
    [[nodiscard]] std::expected<void, Error> prepare_dir(const Live& live);
    // Captures from the streams in order until one gives anything but a failure.
    [[nodiscard]] CaptureResult try_streams(const std::vector<Stream>& streams,
                                            const zuv_base::CancelToken& token);
    // One ffmpeg run into the next numbered segment, watched for growth and stalls.
    [[nodiscard]] CaptureResult capture(const Stream& stream, const zuv_base::CancelToken& token);
    // The capture's watch of its running ffmpeg: measures the segment every check interval and reports its
    // growth, stops ffmpeg on the token (at once when nothing grew yet, else with "q" and the grace) or
    // when the segment stalled (with a short grace), and notes how ffmpeg ended.
    [[nodiscard]] Watched watch(zuv_base::Child& child, const std::string& segment, ffmpeg::Tail& tail,
                                const zuv_base::CancelToken& token);
    // Keeps a segment of at least kKeepBytes (listed, its size counted), else deletes it; true when kept.
    bool keep_or_delete(const std::string& segment);
    // What a capture that was not stopped amounts to: a fatal Write when a failed run left the disk
    // unusable, else Long or Short for a kept segment, else the reason nothing was kept.
    [[nodiscard]] CaptureResult classify(const Watched& watched, bool kept, const std::string& tail) const;
    // Why the working folder cannot take more data after a failed run, if it cannot: a 1 MiB test write
    // fails, or ffmpeg's error output reports a full disk.
    [[nodiscard]] std::optional<std::string> disk_problem(std::string_view tail) const;

    // Joins the kept segments into MP4 files and publishes them in the download folder. Each ffmpeg run
    // is bounded by the merge's stall limit and by `stop`: a run that makes no progress for the limit, or
    // a stop, is killed and fails the whole merge at once with every segment kept.
    [[nodiscard]] std::expected<Saved, std::string> merge(const zuv_base::CancelToken& stop = {}) const;
    // Moves the intermediates onto the first free set of final names (never replacing a file); gives the
    // final paths.
    [[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::error_code> publish(
        const std::vector<std::filesystem::path>& parts) const;
    // Turns the loop's end into the result: merged files when segments were kept, else the error. The
    // merge stops at once when `cancel` fires while it runs; a loop that the token ended merges to the end
    // (within the merge's stall limit) unless `opts.halt` fires, which stops the merge in either case.
    [[nodiscard]] std::expected<Saved, Error> finish(std::expected<End, Error> ended,
                                                     const zuv_base::CancelToken& cancel = {});
};

}  // namespace zuv_record
