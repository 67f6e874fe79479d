// The live recording route: the recorder records the channel while the service's live endpoint tells it,
// lookup by lookup, whether the channel is live and where its streams are.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "routes.hpp"
#include "zuv/base/utf8.hpp"

namespace zuv_desktop::engine {
namespace {

// A refusal of the service that ends the recording when it comes before any lookup has succeeded: a
// client error other than "not found" (the channel is not live) and "too many requests" (ask again).
bool is_refusal(const api::Error& error) {
    if (!error.status) return false;
    const auto status = *error.status;
    return status >= 400 && status <= 499 && status != 404 && status != 429;
}

}  // namespace

LiveLookups::LiveLookups(Ask ask, zuv_base::CancelToken recording)
    : ask_(std::move(ask)), recording_(std::move(recording)) {}

std::expected<zuv_record::Live, zuv_record::Error> LiveLookups::operator()(
    const zuv_base::CancelToken& lookup) {
    auto answer = ask_(lookup);
    // An answer the recorder gave up on (at its time limit, or at a stop) acts on nothing here.
    const bool counts = zuv_record::claim(lookup);
    if (answer) {
        if (counts) succeeded_ = true;
        return std::move(*answer);
    }
    const api::Error& error = answer.error();
    if (error.status == 404) return std::unexpected(zuv_record::Error::NotLive{});
    if (counts && is_refusal(error) && !succeeded_) {
        {
            std::lock_guard lock(mutex_);
            if (!refusal_) refusal_ = error.message;
        }
        recording_.cancel();
    }
    return std::unexpected(zuv_record::Error::Link{error.message});
}

std::optional<std::string> LiveLookups::refusal() const {
    std::lock_guard lock(mutex_);
    return refusal_;
}

Progress progress_of(const zuv_record::Progress& report) {
    Phase phase = Phase::Processing;  // merging, merged
    if (report.phase == zuv_record::Phase::Connecting) phase = Phase::Connecting;
    if (report.phase == zuv_record::Phase::Recording) phase = Phase::Recording;
    if (report.phase == zuv_record::Phase::Reconnecting) phase = Phase::Reconnecting;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(report.elapsed).count();
    return Progress{.phase = phase,
                    .downloaded = report.downloaded,
                    .total = report.total,
                    .speed_bps = report.speed_bps,
                    .elapsed_secs = static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds)};
}

std::optional<std::string> recording_note(const zuv_record::Saved& saved) {
    std::string names;
    for (std::size_t i = 1; i < saved.files.size(); ++i) {
        const auto name = saved.files[i].filename();
        if (name.empty()) continue;
        if (!names.empty()) names += ", ";
        names += zuv_base::utf8::lossy(name.native());
    }
    std::optional<std::string> note = saved.warning;
    if (!names.empty()) note = (note ? *note + "; " : std::string()) + "also saved: " + names;
    return note;
}

Outcome recording_outcome(const std::expected<zuv_record::Saved, zuv_record::Error>& recorded,
                          const std::optional<std::string>& refusal) {
    if (recorded) return outcome::Done{recorded->path, recorded->size, recording_note(*recorded)};
    const zuv_record::Error& error = recorded.error();
    if (error.is<zuv_record::Error::Stopped>()) {
        if (refusal) return outcome::Failed{Failure::of(*refusal)};
        return outcome::Canceled{};
    }
    // The folder that holds the segments is named by the failures that kept one.
    return outcome::Failed{Failure{error.text(), error.kept()}};
}

Outcome record(const Engine& engine, const Options& options, const zuv_store::Item& item,
               const zuv_base::CancelToken& cancel, const zuv_base::CancelToken& halt) {
    // A child of the job's token: a refusal stops the recording without touching the job's own token, so a
    // stop and the shutdown still see the job until it ends.
    const zuv_base::CancelToken recording = cancel.child();
    auto settings = engine.settings();
    if (!settings) return outcome::Failed{Failure::of(std::move(settings.error()))};

    zuv_record::RecordOpts opts = options.recording;
    opts.out_dir = settings->output_dir;
    opts.ffmpeg = engine.env().ffmpeg;
    opts.name = std::nullopt;
    opts.clock = options.clock;
    opts.halt = halt;
    LiveLookups lookups(
        [&](const zuv_base::CancelToken& lookup) { return engine.env().api.live(item.source_url, lookup); },
        recording);
    const auto recorded = follow<zuv_record::Progress>(
        engine, item,
        [&](zuv_record::ProgressSender progress) {
            return zuv_record::record(std::move(opts), std::ref(lookups), std::move(progress), recording);
        },
        [](const zuv_record::Progress& report) { return progress_of(report); });
    return recording_outcome(recorded, lookups.refusal());
}

}  // namespace zuv_desktop::engine
