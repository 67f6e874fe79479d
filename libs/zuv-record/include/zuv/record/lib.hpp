#pragma once
// The live recorder: records one live channel with ffmpeg into numbered MPEG-TS segments, looks the
// channel up again and reconnects with back-off after drops and stalls, stops on a full disk, and merges
// the segments into MP4 files in the download folder.
//
// `record` is the whole public face; the records below cross the subsystem's border. The recorder never
// talks to the online service itself: the caller hands it a `LiveInfo` function that asks whether the
// channel is live and where its streams are.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zuv/base/cancel.hpp"
#include "zuv/base/cases.hpp"
#include "zuv/base/channel.hpp"
#include "zuv/base/clock.hpp"
#include "zuv/base/json.hpp"

namespace zuv_record {

using Duration = std::chrono::nanoseconds;

// Durations that are fixed in production; tests shrink them.
struct Timings {
    Duration lookup_timeout = std::chrono::seconds(60);  // one live lookup; then it counts as "timed out"
    Duration check_interval = std::chrono::seconds(1);   // how often a capture measures its segment
    Duration long_span = std::chrono::seconds(5);        // a capture that grew this long resets the counters
    Duration stall_quit_cap = std::chrono::seconds(2);   // longest grace after "q" when a segment stalled
    // ffmpeg's own read/write time-out; the stall time-out when unset (tests set it apart so the two do
    // not race).
    std::optional<Duration> rw_timeout{};
    // Longest time a probe or join of the merge may go without a sign of life before it is killed and the
    // merge fails with every segment kept.
    Duration merge_stall = std::chrono::seconds(60);
};

// The parameters of one recording, moved into `record`. The defaults are the engine's values.
struct RecordOpts {
    std::filesystem::path out_dir{};    // the download folder: the working folder and the final files go here
    std::filesystem::path ffmpeg{};     // the ffmpeg program
    std::optional<std::string> name{};  // preferred base name of the working folder and the saved files
    Duration retry_base = std::chrono::seconds(2);      // first back-off delay
    Duration retry_max = std::chrono::seconds(30);      // largest back-off delay
    Duration stall_timeout = std::chrono::seconds(30);  // longest time a segment may stay without growing
    Duration quit_grace = std::chrono::seconds(10);     // how long ffmpeg may finish after "q"
    std::uint32_t max_not_live = 3;   // answers in a row that the channel is not live before it ends
    std::uint32_t max_failures = 20;  // failures in a row before it ends
    // Ends the merge at once, every segment kept, whatever ended the recording (the engine fires it at a
    // second stop, and at the shutdown after a stop).
    zuv_base::CancelToken halt{};
    Timings timings{};
    zuv_base::Clock clock = zuv_base::Clock::system();  // every wait and every elapsed time goes through it
};

// How a stream is carried; it chooses the capture's input options. Written in JSON as "flv" / "hls".
enum class StreamKind : std::uint8_t { Flv = 0, Hls = 1 };

// One address of the live stream.
struct Stream {
    std::string url{};
    StreamKind type = StreamKind::Flv;
    std::map<std::string, std::string> headers{};  // request headers, ordered by name (byte order)

    friend bool operator==(const Stream&, const Stream&) = default;
};

// The service's answer about a channel.
struct Live {
    bool is_live = false;
    std::optional<std::string> title{};
    std::optional<std::string> nickname{};
    std::optional<std::string> quality{};  // read, not used by the recorder
    std::vector<Stream> streams{};

    friend bool operator==(const Live&, const Live&) = default;
};

// JSON readers for the service's live answer. A record is an object read by its keys in any order
// (unknown keys skipped; "is_live" is also read as "isLive", and both together count as the field given
// twice), or an array of its values in field order. Refusals: "missing field `is_live`", "duplicate field
// `url`", "invalid type: string \"x\", expected struct Live", "unknown variant `HLS`, expected `flv` or
// `hls`". Repeated keys are only visible in a parsed `Document`: pass it with the JSON pointer of
// `value` inside it (none: no key counts as repeated).
[[nodiscard]] std::expected<Live, std::string> read_live(const zuv_base::json::Value& value,
                                                         const zuv_base::json::Document* doc = nullptr,
                                                         const std::string& pointer = "");
[[nodiscard]] std::expected<Stream, std::string> read_stream(const zuv_base::json::Value& value,
                                                             const zuv_base::json::Document* doc = nullptr,
                                                             const std::string& pointer = "");
[[nodiscard]] std::expected<StreamKind, std::string> read_stream_kind(const zuv_base::json::Value& value);

enum class Phase : std::uint8_t {
    Connecting = 0,    // once, when the recording starts
    Recording = 1,     // the current segment grew
    Reconnecting = 2,  // before every back-off wait
    Merging = 3,       // before the merge
    Merged = 4,        // after a successful merge
};

// One progress report.
struct Progress {
    std::optional<std::uint64_t> total{};  // always absent for a recording
    Duration elapsed{0};                   // since the recording started
    std::uint64_t downloaded = 0;          // bytes recorded so far; when merged, the size of the saved files
    std::uint64_t speed_bps = 0;           // 0 except while recording
    Phase phase = Phase::Connecting;

    friend bool operator==(const Progress&, const Progress&) = default;
};

using ProgressSender = zuv_base::Sender<Progress>;

// A recording that produced files; `files` is never empty.
struct Saved {
    std::filesystem::path path{};                // the main file, the first of `files`
    std::vector<std::filesystem::path> files{};  // every saved MP4 file in recorded order, main file first
    std::uint64_t size = 0;                      // their total size in bytes
    std::optional<std::string> warning{};        // what the user should know although files were saved
    std::uint64_t merged = 0;                    // how many segments went into the files
};

// The one failure of the recorder. `text()` is its display text.
// value(), is<T>() and get_if<T>() give its case.
class Error : public zuv_base::Cases<Error> {
    friend class zuv_base::Cases<Error>;

  public:
    struct NotLive {
        friend bool operator==(const NotLive&, const NotLive&) = default;
    };
    struct Link {
        std::string text;
        friend bool operator==(const Link&, const Link&) = default;
    };
    struct Stopped {
        friend bool operator==(const Stopped&, const Stopped&) = default;
    };
    struct Record {
        std::string text;
        friend bool operator==(const Record&, const Record&) = default;
    };
    struct Ffmpeg {
        std::string text;
        std::optional<std::filesystem::path> kept{};  // the folder that holds the recorded segments
        friend bool operator==(const Ffmpeg&, const Ffmpeg&) = default;
    };
    struct Write {
        std::string text;
        std::optional<std::filesystem::path> kept{};
        friend bool operator==(const Write&, const Write&) = default;
    };
    struct Mp4 {
        std::string text;
        std::filesystem::path kept;
        friend bool operator==(const Mp4&, const Mp4&) = default;
    };
    using Case = std::variant<NotLive, Link, Stopped, Record, Ffmpeg, Write, Mp4>;

    // Each case converts to an Error.
    template <class T>
    requires std::is_constructible_v<Case, T&&> Error(T&& c)
        : case_(std::forward<T>(c)) {}  // NOLINT(google-explicit-constructor)

    // The folder where recorded segments were kept, for `Ffmpeg` and `Write` when they name one and
    // always for `Mp4`.
    [[nodiscard]] std::optional<std::filesystem::path> kept() const;

    // "the channel is not live", "cannot get the stream link: …", "stopped before anything was recorded",
    // "cannot record the stream: …", "cannot run ffmpeg: …", "cannot write the recording: …", "cannot
    // create the MP4: …"; the last three followed by " (recorded segments kept in <folder>)" when they
    // name a folder.
    [[nodiscard]] std::string text() const;

    friend bool operator==(const Error&, const Error&) = default;

  private:
    Case case_;
};

// An input/output error as a `Write` failure with the system's text and no folder.
[[nodiscard]] Error write_error(const std::error_code& error);

// Asks whether the channel is live and where its streams are: the answer, or `Error::NotLive` or
// `Error::Link`. The recorder calls it on a thread of its own, one lookup at a time, and never calls it
// again before the previous call has returned. `lookup` is the token of this lookup alone: a child of the
// recording's token that the recorder also fires when it abandons the lookup after its time limit, so the
// function must return soon after it fires (its request stopped). The function may cancel the
// recording's token itself (the caller holds it); the recording then ends at its next check.
//
// An answer the recorder has abandoned must have no effect. A function whose answer acts on its own state
// (a flag, a stored refusal, the recording's token) claims the lookup with `claim` first and acts only when
// the claim holds.
using LiveInfo = std::function<std::expected<Live, Error>(const zuv_base::CancelToken& lookup)>;

// Claims a lookup's answer from inside the live-information function, once the answer is there: true when
// the recorder still waits for it (it then takes whatever the function returns, even when its time limit
// passes meanwhile), false when the recorder has given the lookup up (its time limit passed, or the
// recording stopped). Fires `lookup` either way, which the finished request no longer heeds.
[[nodiscard]] bool claim(const zuv_base::CancelToken& lookup);

// Records until the user stops it (`cancel`), the channel is no longer live or too many failures came in
// a row, then merges what was recorded into MP4 files. Runs on the calling thread to its end; ffmpeg runs
// as a child of this thread and dies with it. A stop after something was recorded still merges and
// returns the files. The merge never pins the call: an ffmpeg run of it that makes no progress for the
// merge's stall limit, a stop that comes while it runs (after the loop ended on its own) or the halt
// (`RecordOpts::halt`, at any time) fails it with `Error::Mp4` and every segment kept. Progress reports are
// sent without waiting and may be dropped; the sender is released when the call returns.
[[nodiscard]] std::expected<Saved, Error> record(RecordOpts opts, LiveInfo live_info, ProgressSender progress,
                                                 zuv_base::CancelToken cancel);

// Makes sure the configured ffmpeg runs ("-version") and gives the path to use: a bare program name
// unchanged, any other path made absolute against the working folder (lexically). A stop while it runs
// ends it with `Error::Stopped`.
[[nodiscard]] std::expected<std::filesystem::path, Error> check_ffmpeg(
    const std::filesystem::path& ffmpeg, const zuv_base::CancelToken& cancel = {},
    const zuv_base::Clock& clock = zuv_base::Clock::system());

}  // namespace zuv_record
