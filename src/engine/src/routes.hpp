#pragma once
// The jobs' routes behind the engine's face: a download's (routes.cpp) and a recording's (live.cpp), the
// following of a worker's progress, and their pure pieces: the output name, the headers of a fetch, the
// quality words, how a worker's result becomes the job's outcome, how its progress reports become the
// page's, and the short reason taken from the video tool's error output.
//
// A download's route, in order: resolve the page with the service; fetch the answer's links directly (its
// backup links after its main link, a separate audio link joined); after an "HTTP 403" resolve once more
// and fetch again; fetch through the service's proxy; hand the page to the video tool; when the answer was
// not direct, fetch the answer's address once more as a last resort. Only a failure of every link leads
// on; any other result ends the job.

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "options.hpp"
#include "zuv/base/cancel.hpp"
#include "zuv/base/channel.hpp"
#include "zuv/desktop/api.hpp"
#include "zuv/desktop/engine/engine.hpp"
#include "zuv/desktop/engine/outcome.hpp"
#include "zuv/desktop/engine/records.hpp"
#include "zuv/fetch/lib.hpp"
#include "zuv/record/lib.hpp"
#include "zuv/store/item.hpp"
#include "zuv/ytdlp/types.hpp"

namespace zuv_desktop::engine {

// A download's job: the service's answer for the page, then the route above.
[[nodiscard]] Outcome download(const Engine& engine, const Options& options, const zuv_store::Item& item,
                               const zuv_base::CancelToken& cancel);
// A live item's job: the recording of its channel. `cancel` ends the recording (what was recorded is still
// merged); `halt` ends the merge at once, segments kept.
[[nodiscard]] Outcome record(const Engine& engine, const Options& options, const zuv_store::Item& item,
                             const zuv_base::CancelToken& cancel, const zuv_base::CancelToken& halt);

// Runs `work` on a thread of its own with a progress sender, announcing each report (made into a
// `Progress` by `label`) with the item until `work` returns. Reports still waiting then are dropped: the
// result always comes after the last announced report.
template <class P, class Work, class Label>
auto follow(const Engine& engine, const zuv_store::Item& item, Work work, Label label)
    -> decltype(work(zuv_base::Sender<P>())) {
    auto channel = std::make_shared<zuv_base::Channel<P>>(zuv_base::kProgressCapacity);
    std::optional<decltype(work(zuv_base::Sender<P>()))> result;
    {
        std::jthread worker([&] {
            result.emplace(work(zuv_base::Sender<P>(channel)));
            channel->close_discarding();
        });
        while (auto report = channel->recv()) engine.emit(item, label(*report));
    }
    return std::move(*result);
}

// The quality and audio-format words of the video tool, read exactly; none for any other text.
[[nodiscard]] std::optional<zuv_ytdlp::run::Quality> quality(std::string_view text);
[[nodiscard]] std::optional<zuv_ytdlp::run::AudioFormat> audio_format(std::string_view text);

// The name a download is saved under: "<title>.<extension>", made safe for any file system. The extension
// is the format word of an audio item, else the answer's `ext`, else "mp4", written in lower case; one that
// is no media extension (mp4 m4v mov mkv webm ts flv 3gp mp3 m4a aac opus ogg oga wav flac, in any letter
// case) becomes "mp3" for an audio item and "mp4" for any other. A title that is only white space reads as
// "download". The video tool names its file itself; one without a media extension is moved to the first
// free name with the item's own (its format word, else "mp3", for an audio item; "mp4" for any other).
[[nodiscard]] std::string file_name(const zuv_store::Item& item, const api::Resolved& answer);

// The headers of every fetch for an answer: its `headers`, with the program's own user agent
// (`config::kUserAgent`, "zuv-desktop/" and the program's version) added unless it names a user agent itself
// (in any letter case).
[[nodiscard]] std::map<std::string, std::string> fetch_headers(const api::Resolved& answer);

// A fetch result as the job's outcome: a saved file is done, the fetcher's cancellation canceled, any other
// error a failure with its display text.
[[nodiscard]] Outcome output(const std::expected<zuv_fetch::Saved, zuv_fetch::Error>& fetched);

// The page's form of a worker's progress report.
[[nodiscard]] Progress progress_of(const zuv_fetch::Progress& report);
[[nodiscard]] Progress progress_of(const zuv_ytdlp::run::Progress& report);
[[nodiscard]] Progress progress_of(const zuv_record::Progress& report);

// The engine's side of a recording's live lookups: each asks the service about the item's own link (`ask`)
// and reads its answer for the recorder; a 404 says the channel is not live. The first refusal of the
// service (a client error other than 404 and 429) that comes before any lookup has succeeded is kept as
// the job's failure and stops the recording (`recording`, a child of the job's token). A lookup that the
// recorder has given up on sets nothing and stops nothing.
class LiveLookups {
  public:
    using Ask =
        std::function<std::expected<zuv_record::Live, api::Error>(const zuv_base::CancelToken& lookup)>;

    LiveLookups(Ask ask, zuv_base::CancelToken recording);

    // The recorder's live-information function (it holds this object by reference).
    std::expected<zuv_record::Live, zuv_record::Error> operator()(const zuv_base::CancelToken& lookup);
    // The refusal that stopped the recording, if one did.
    [[nodiscard]] std::optional<std::string> refusal() const;

  private:
    Ask ask_;
    const zuv_base::CancelToken recording_;
    std::atomic<bool> succeeded_{false};
    mutable std::mutex mutex_;
    std::optional<std::string> refusal_;
};

// A recording's result as the job's outcome. A saved recording is done with its main file and the note
// of `recording_note`; a stop before anything was recorded is the service's early refusal when there was
// one, else canceled; an ffmpeg, write or MP4 failure keeps the folder with the segments as the item's
// path; any other failure is its display text alone.
[[nodiscard]] Outcome recording_outcome(const std::expected<zuv_record::Saved, zuv_record::Error>& recorded,
                                        const std::optional<std::string>& refusal);
// The recorder's warning and "also saved: b, c" naming the further files, joined by "; "; none when
// there is neither.
[[nodiscard]] std::optional<std::string> recording_note(const zuv_record::Saved& saved);

// The report sent before the video tool is made ready.
inline constexpr Progress kPreparing{.phase = Phase::Preparing,
                                     .downloaded = 0,
                                     .total = std::nullopt,
                                     .speed_bps = 0,
                                     .elapsed_secs = std::nullopt};

// The reason of a failed tool run: the text after "ERROR: " on the last line that begins so, else
// `fallback`; words holding an address ("://") are dropped and white space runs become one space.
[[nodiscard]] std::string reason(std::string_view output, std::string_view fallback);

}  // namespace zuv_desktop::engine
