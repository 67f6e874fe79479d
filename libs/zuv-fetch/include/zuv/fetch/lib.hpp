#pragma once
// The HTTP fetcher: saves one media file from a list of http(s) addresses into the requested folder,
// resuming interrupted transfers, and joins a separate audio track or extracts the audio with ffmpeg.
//
// `download` is the whole public face of a fetch, with paths.hpp for the file names a download leaves
// (its host's clean-up asks them); the records below cross the subsystem's border.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "zuv/base/cancel.hpp"
#include "zuv/base/cases.hpp"
#include "zuv/base/channel.hpp"
#include "zuv/base/clock.hpp"
#include "zuv/base/process.hpp"

namespace zuv_fetch {

// Whether a failed download leaves its partial files (and their side files) for a later resume.
enum class KeepParts : bool { No, Yes };

// One download request, moved into the driver.
struct FetchReq {
    std::vector<std::string> links;         // media addresses in order of preference
    std::filesystem::path output;           // the requested output file; its name is sanitised before use
    std::filesystem::path ffmpeg;           // used only for joining or extraction
    std::optional<std::string> audio_link;  // a separate audio track to join to the media file
    std::map<std::string, std::string> headers;        // for every address of `links`
    std::map<std::string, std::string> audio_headers;  // for `audio_link`
    bool audio_only = false;  // the result is the audio extracted from the media file
    KeepParts keep_parts = KeepParts::No;
};

enum class Phase : std::uint8_t {
    Main = 0,        // the media file is downloading
    Audio = 1,       // the separate audio track is downloading
    Processing = 2,  // ffmpeg is joining or extracting
    Finished = 3,    // the file is published; `downloaded` and `total` both hold its size
};

struct Progress {
    std::optional<std::uint64_t> total;  // expected size of the file being written
    std::uint64_t downloaded = 0;        // absolute offset reached (a resumed transfer starts at its offset)
    std::uint64_t speed_bps = 0;         // over the last reporting interval; 0 in a transfer's first and last
    Phase phase = Phase::Main;

    friend bool operator==(const Progress&, const Progress&) = default;
};

using ProgressSender = zuv_base::Sender<Progress>;

struct Saved {
    std::filesystem::path path;  // the published file
    std::uint64_t size = 0;      // its size as the file system reports it
};

// The durations of one download and the clock that times them (the stall guard, the back-off and the
// progress throttle); tests shrink them or pass a manual clock.
struct Timings {
    std::chrono::milliseconds connect_timeout{15'000};  // timed by libcurl itself
    std::chrono::milliseconds stall_timeout{30'000};    // longest wait for the answer or for the next bytes
    std::chrono::milliseconds backoff_base{500};        // first wait before trying a link again
    // Longest time a join or an audio extraction may show no sign of life (no progress report, no change
    // of its read and write counters) before ffmpeg is killed and the download fails; and how often the
    // counters are read.
    std::chrono::milliseconds ffmpeg_stall{60'000};
    std::chrono::milliseconds ffmpeg_check{1'000};
    // How long ffmpeg's error output is read once it has ended, should its own children still hold it.
    std::chrono::milliseconds drain_limit = zuv_base::kDrainLimit;
    zuv_base::Clock clock = zuv_base::Clock::system();
};

// The one failure of the fetcher. `text()` is its display text.
// value(), is<T>() and get_if<T>() give its case.
class Error : public zuv_base::Cases<Error> {
    friend class zuv_base::Cases<Error>;

  public:
    struct Cancelled {};
    struct InvalidRequest {
        std::string text;
    };
    struct AllLinksFailed {
        std::vector<std::string> texts;  // one per link, in link order
    };
    struct Io {
        std::filesystem::path path;
        std::error_code error;
    };
    struct Process {
        std::string text;
    };
    using Case = std::variant<Cancelled, InvalidRequest, AllLinksFailed, Io, Process>;

    // Each case converts to an Error.
    template <class T>
    requires std::is_constructible_v<Case, T&&> Error(T&& c)
        : case_(std::forward<T>(c)) {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] static Error cancelled() { return Cancelled{}; }
    [[nodiscard]] static Error invalid_request(std::string text) { return InvalidRequest{std::move(text)}; }
    [[nodiscard]] static Error process(std::string text) { return Process{std::move(text)}; }
    [[nodiscard]] static Error io(std::filesystem::path path, std::error_code error) {
        return Io{std::move(path), error};
    }

    // Turns an I/O error into `Io` naming `path`: `.transform_error(Error::io(path))`-style use.
    struct IoConverter {
        std::filesystem::path path;
        [[nodiscard]] Error operator()(std::error_code error) const { return Error::io(path, error); }
    };
    [[nodiscard]] static IoConverter io(std::filesystem::path path) { return IoConverter{std::move(path)}; }

    // "cancelled", "invalid request: …", "download failed: …; …", "<path>: <I/O error>",
    // "could not process the media: …".
    [[nodiscard]] std::string text() const;

  private:
    Case case_;
};

// Saves one media file with the standard timings (15 s connect, 30 s stall, 0.5 s first back-off).
// Runs on the calling thread to its end; progress reports are sent without waiting and may be dropped.
// The sender and the token are held for the whole call and released when it returns.
[[nodiscard]] std::expected<Saved, Error> download(FetchReq req, ProgressSender progress,
                                                   zuv_base::CancelToken cancel);

// The same with the given timings.
[[nodiscard]] std::expected<Saved, Error> download_with(FetchReq req, ProgressSender progress,
                                                        zuv_base::CancelToken cancel, Timings timings);

}  // namespace zuv_fetch
