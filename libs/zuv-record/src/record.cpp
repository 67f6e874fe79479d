// The recorder's entry: ffmpeg checked, paths made absolute, the loop run, and its end turned into the
// result.
#include <iterator>

#include "recorder.hpp"
#include "zuv/base/try.hpp"

namespace zuv_record {
namespace {

// The fatal error of the loop (`Ffmpeg` or `Write`) naming the folder that holds the kept segments.
Error with_kept(Error error, const std::filesystem::path& dir) {
    if (const auto* e = error.get_if<Error::Ffmpeg>()) return Error::Ffmpeg{e->text, dir};
    if (const auto* e = error.get_if<Error::Write>()) return Error::Write{e->text, dir};
    return error;
}

}  // namespace

std::expected<std::filesystem::path, Error> check_ffmpeg(const std::filesystem::path& ffmpeg,
                                                         const zuv_base::CancelToken& cancel,
                                                         const zuv_base::Clock& clock) {
    std::filesystem::path program = ffmpeg;
    const auto parts = std::ranges::count_if(ffmpeg, [](const auto& part) { return !part.empty(); });
    if (parts > 1) {
        auto absolute = absolute_lexically(ffmpeg);
        if (!absolute) return std::unexpected(Error::Ffmpeg{absolute.error().message(), std::nullopt});
        program = std::move(*absolute);
    }

    auto opts = ffmpeg::command(program);
    opts.argv.emplace_back("-version");
    opts.err = zuv_base::Stdio::Null;
    auto child = zuv_base::Child::spawn(opts);
    if (!child) return std::unexpected(Error::Ffmpeg{child.error().message(), std::nullopt});
    auto status = child->wait(cancel, std::nullopt, clock);
    if (!status) {
        if (status.error().end == zuv_base::WaitEnd::Cancelled) return std::unexpected(Error::Stopped{});
        return std::unexpected(Error::Ffmpeg{status.error().error.message(), std::nullopt});
    }
    if (!status->success())
        return std::unexpected(
            Error::Ffmpeg{"`ffmpeg -version` failed (" + status->describe() + ")", std::nullopt});
    return program;
}

std::expected<Saved, Error> record(RecordOpts opts, LiveInfo live_info, ProgressSender progress,
                                   zuv_base::CancelToken cancel) {
    auto ffmpeg = ZUV_TRY(check_ffmpeg(opts.ffmpeg, cancel, opts.clock));
    if (opts.out_dir.empty())
        return std::unexpected(Error::Write{"cannot make an empty path absolute", std::nullopt});
    auto out_dir = absolute_lexically(opts.out_dir);
    if (!out_dir) return std::unexpected(write_error(out_dir.error()));

    opts.ffmpeg = std::move(ffmpeg);
    opts.out_dir = std::move(*out_dir);
    Recorder recorder(std::move(opts), std::move(progress));
    auto ended = recorder.run(live_info, cancel);
    return recorder.finish(std::move(ended), cancel);
}

std::expected<Saved, Error> Recorder::finish(std::expected<End, Error> ended,
                                             const zuv_base::CancelToken& cancel) {
    if (segments.empty()) {
        if (working) {
            std::error_code ignored;
            std::filesystem::remove(*working, ignored);  // only when empty
        }
        auto end = ZUV_TRY(std::move(ended));
        switch (end.kind) {
            case End::Kind::Offline:
                return std::unexpected(Error::NotLive{});
            case End::Kind::Cancelled:
                return std::unexpected(Error::Stopped{});
            case End::Kind::Failed:
                break;
        }
        return std::unexpected(std::move(*end.error));
    }

    if (!ended) return std::unexpected(with_kept(std::move(ended.error()), dir()));
    std::optional<std::string> early;
    if (ended->kind == End::Kind::Failed) early = "recording ended early: " + ended->error->text();
    emit(Phase::Merging, total, 0);
    // A stop that ended the loop asked for the merge, which then runs to its end (within its stall
    // limit) unless the halt fires; after an end of the loop's own, a stop ends the merge too.
    const zuv_base::CancelToken stop = opts.halt.child();
    const bool asked = ended->kind == End::Kind::Cancelled;
    const auto stop_on_cancel = cancel.on_cancel([stop, asked] {
        if (!asked) stop.cancel();
    });
    auto saved = merge(stop);
    if (!saved) return std::unexpected(Error::Mp4{std::move(saved.error()), dir()});
    if (early) saved->warning = saved->warning ? *early + "; " + *saved->warning : *early;
    emit(Phase::Merged, saved->size, 0);
    return std::move(*saved);
}

}  // namespace zuv_record
