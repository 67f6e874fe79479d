// The download route of a job: resolve, direct fetch (with one more resolve after "HTTP 403"), proxied
// fetch, video tool and last-resort fetch, each step's worker followed for its progress reports.

#include "routes.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "zuv/base/ascii.hpp"
#include "zuv/base/utf8.hpp"
#include "zuv/desktop/config.hpp"
#include "zuv/fetch/paths.hpp"

namespace zuv_desktop::engine {
namespace {

using FetchResult = std::expected<zuv_fetch::Saved, zuv_fetch::Error>;

// A direct fetch whose link texts contain this earns the one extra resolve in fetch_directly.
constexpr std::string_view kRefused = "HTTP 403";
constexpr std::string_view kToolFailed = "yt-dlp failed: ";
// reason() takes its text from the last output line that starts with this.
constexpr std::string_view kErrorLine = "ERROR: ";

// The only extensions a saved file is given: the service names them, and Play later hands the file to the
// desktop's default application, so a launcher, a program or a page must never be written.
constexpr std::array<std::string_view, 16> kMediaExtensions = {"mp4", "m4v", "mov", "mkv", "webm", "ts",
                                                               "flv", "3gp", "mp3", "m4a", "aac",  "opus",
                                                               "ogg", "oga", "wav", "flac"};
// Used when the wanted extension is not in kMediaExtensions: audio items get mp3 and all others
// get mp4.
constexpr std::string_view kDefaultVideo = "mp4";
constexpr std::string_view kDefaultAudio = "mp3";

Outcome failed_with(std::string message) {
    return outcome::Failed{Failure::of(std::move(message))};
}

// The per-link texts of a fetch that failed on every link, or none for any other result.
const zuv_fetch::Error::AllLinksFailed* all_links_failed(const FetchResult& fetched) {
    // The pointer points into `fetched` and must not outlive it. It is null both on success and on
    // any other failure kind, such as a cancel, which callers then hand to output().
    return fetched ? nullptr : fetched.error().get_if<zuv_fetch::Error::AllLinksFailed>();
}

bool refused(const zuv_fetch::Error::AllLinksFailed& failure) {
    return std::ranges::any_of(failure.texts,
                               [](const std::string& text) { return text.contains(kRefused); });
}

// The answer's main link, then its backup links in their order.
std::vector<std::string> direct_links(const api::Resolved& answer) {
    std::vector<std::string> links{answer.url};
    if (answer.backup_urls) links.insert(links.end(), answer.backup_urls->begin(), answer.backup_urls->end());
    return links;
}

// The comparison ignores case, so "MP4" counts as a media extension.
bool is_media(std::string_view extension) {
    return std::ranges::find(kMediaExtensions, zuv_base::ascii::to_lower(extension)) !=
           kMediaExtensions.end();
}

// `wanted` in lower case when it is a media extension, else the default of the item's kind.
std::string media_extension(const zuv_store::Item& item, std::string_view wanted) {
    if (is_media(wanted)) return zuv_base::ascii::to_lower(wanted);
    return std::string(item.kind == zuv_store::Kind::Audio ? kDefaultAudio : kDefaultVideo);
}

// The tool names its file itself: one whose extension is no media extension moves to the first free name
// with the item's default extension in its place, so it is never handed to another program as it is.
std::expected<std::filesystem::path, zuv_fetch::Error> with_media_extension(const std::filesystem::path& file,
                                                                            const zuv_store::Item& item) {
    // extension() includes the dot, so ".mkv" is checked as "mkv", and a file without an extension
    // falls through to the rename. For an audio item the wanted extension is its quality word,
    // such as "opus". For any other item it is empty, which yields mp4. If publish fails, the job
    // fails with its text.
    const std::string extension = file.extension().string();
    if (extension.size() > 1 && is_media(std::string_view(extension).substr(1))) return file;
    const std::string_view wanted = item.kind == zuv_store::Kind::Audio ? std::string_view(item.quality) : "";
    std::filesystem::path renamed = file;
    renamed.replace_extension(media_extension(item, wanted));
    return zuv_fetch::paths::publish(file, renamed);
}

// A cancel of the tool gives Canceled. A failed run gives "yt-dlp failed: " followed by the reason
// taken from its log, with the status as the fallback. Any other error gives its own text.
Outcome tool_outcome(const std::expected<zuv_ytdlp::run::Saved, zuv_ytdlp::Error>& ran,
                     const zuv_store::Item& item) {
    if (ran) {
        auto saved = with_media_extension(ran->path, item);
        if (!saved) return failed_with(saved.error().text());
        return outcome::Done{std::move(*saved), ran->size, std::nullopt};
    }
    if (std::holds_alternative<zuv_ytdlp::error::Cancelled>(ran.error())) return outcome::Canceled{};
    if (const auto* failed = std::get_if<zuv_ytdlp::error::Failed>(&ran.error()))
        return failed_with(std::string(kToolFailed) + reason(failed->log, failed->status));
    return failed_with(zuv_ytdlp::text(ran.error()));
}

}  // namespace

// An unknown word gives nullopt; ytdlp() then uses Quality::Max.
std::optional<zuv_ytdlp::run::Quality> quality(std::string_view text) {
    auto got = zuv_ytdlp::run::quality_from_word(text);
    if (!got) return std::nullopt;
    return *got;
}

// An unknown word gives nullopt; ytdlp() then uses AudioFormat::Mp3.
std::optional<zuv_ytdlp::run::AudioFormat> audio_format(std::string_view text) {
    auto got = zuv_ytdlp::run::audio_format_from_word(text);
    if (!got) return std::nullopt;
    return *got;
}

// The wanted extension is the quality word for audio items, and the service's ext (or mp4) for all
// others. media_extension replaces any that is not a media extension. A blank title becomes
// "download". For example, an audio item titled " Talk " with quality "flac" gives "Talk.flac"
// before sanitizing.
std::string file_name(const zuv_store::Item& item, const api::Resolved& answer) {
    std::string_view wanted = kDefaultVideo;
    if (item.kind == zuv_store::Kind::Audio) {
        wanted = item.quality;
    } else if (answer.ext) {
        wanted = *answer.ext;
    }
    const std::string extension = media_extension(item, wanted);
    std::string_view title = zuv_base::utf8::trim(item.title);
    if (title.empty()) title = "download";
    return zuv_fetch::paths::sanitize_filename(std::string(title) + "." + extension);
}

// The engine's User-Agent is added only when the service's headers name none under any
// capitalisation.
std::map<std::string, std::string> fetch_headers(const api::Resolved& answer) {
    auto headers = answer.headers.value_or(std::map<std::string, std::string>{});
    const bool named = std::ranges::any_of(
        headers, [](const auto& h) { return zuv_base::ascii::iequals(h.first, "user-agent"); });
    if (!named) headers.emplace("User-Agent", config::kUserAgent);
    return headers;
}

// A cancel becomes Canceled and any other failure becomes Failed with the error's text.
Outcome output(const FetchResult& fetched) {
    if (fetched) return outcome::Done{fetched->path, fetched->size, std::nullopt};
    if (fetched.error().is<zuv_fetch::Error::Cancelled>()) return outcome::Canceled{};
    return failed_with(fetched.error().text());
}

// The fetcher reports no elapsed time, so elapsed_secs stays empty.
Progress progress_of(const zuv_fetch::Progress& report) {
    Phase phase = Phase::Processing;
    if (report.phase == zuv_fetch::Phase::Main) phase = Phase::Downloading;
    if (report.phase == zuv_fetch::Phase::Audio) phase = Phase::Audio;
    return Progress{.phase = phase,
                    .downloaded = report.downloaded,
                    .total = report.total,
                    .speed_bps = report.speed_bps,
                    .elapsed_secs = std::nullopt};
}

// The tool's phase 0 is downloading, 1 is audio and any other is processing; a missing speed is
// reported as 0.
Progress progress_of(const zuv_ytdlp::run::Progress& report) {
    Phase phase = Phase::Processing;
    if (report.phase == 0) phase = Phase::Downloading;
    if (report.phase == 1) phase = Phase::Audio;
    return Progress{.phase = phase,
                    .downloaded = report.downloaded,
                    .total = report.total,
                    .speed_bps = report.speed_bps.value_or(0),
                    .elapsed_secs = std::nullopt};
}

// Walks the output line by line from its end, so the last line starting with "ERROR: " wins; if
// there is none, the fallback is used. Words containing "://" are then dropped and the rest are
// joined with single spaces. For example, "ERROR: Unable  to read\r\n" gives "Unable to read".
std::string reason(std::string_view output, std::string_view fallback) {
    std::string_view text = fallback;
    for (std::size_t end = output.size();;) {
        const std::size_t newline = end == 0 ? std::string_view::npos : output.rfind('\n', end - 1);
        const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
        std::string_view line = output.substr(begin, end - begin);
        // Only a line followed by a newline loses a trailing CR; the unterminated last line keeps
        // its own.
        if (end < output.size() && line.ends_with('\r')) line.remove_suffix(1);  // the line's CR LF
        if (line.starts_with(kErrorLine)) {
            text = line.substr(kErrorLine.size());
            break;
        }
        if (newline == std::string_view::npos) break;
        end = newline;
    }
    std::string out;
    for (std::string_view word : zuv_base::utf8::split_white_space(text)) {
        if (word.contains("://")) continue;
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// The route

namespace {

// One download's way through its fallbacks. It holds the service's latest answer, whether the one extra
// resolve after "HTTP 403" has been made, and, once the proxied fetch has failed too, the direct fetch's
// failure that the final text quotes.
class Route {
  public:
    // Keeps references, so the engine, options, item and token must outlive the Route; download()
    // builds it and runs it within one expression.
    Route(const Engine& engine, const Options& options, const zuv_store::Item& item,
          const zuv_base::CancelToken& cancel)
        : engine_(engine), options_(options), item_(item), cancel_(cancel) {}

    // The steps run in order: resolve, direct fetch (proxied fetch on failure), video tool,
    // last-resort fetch. A tool result other than Failed ends the job as it is. When the proxied
    // fetch failed too, the direct failure and the tool's text are joined and no last-resort fetch
    // is made. Otherwise, for example when the answer offered no direct fetch, the last resort
    // runs.
    Outcome run() {
        auto answer = resolve();
        if (!answer) return std::move(answer.error());
        answer_ = std::move(*answer);

        auto fetched = fetch_directly();
        if (auto* end = std::get_if<Outcome>(&fetched)) return std::move(*end);
        const auto& kept = std::get<ToTool>(fetched).kept;

        Outcome tool = ytdlp();
        const auto* failed = std::get_if<outcome::Failed>(&tool);
        if (failed == nullptr) return tool;
        if (kept) return failed_with(kept->text() + "; " + failed->failure.message);
        return last_resort(failed->failure.message);
    }

  private:
    // The way on to the video tool, with the direct fetch's failure when the proxied one failed too.
    struct ToTool {
        std::optional<zuv_fetch::Error> kept;
    };
    using Fetched = std::variant<Outcome, ToTool>;

    // Audio items ask in "audio" mode at "max" quality; all others ask in "auto" mode at the
    // item's quality. A token that has already fired skips the request.
    std::expected<api::Resolved, Outcome> resolve() const {
        const bool audio = item_.kind == zuv_store::Kind::Audio;
        const api::ResolveReq request{
            .url = item_.source_url,
            .mode = audio ? "audio" : "auto",
            .quality = audio ? std::string_view("max") : std::string_view(item_.quality),
            .audio_format = "best"};
        if (cancel_.cancelled()) return std::unexpected(outcome::Canceled{});
        // The request stops at once when the token fires; an answer that has arrived wins over the token.
        auto answer = engine_.env().api.resolve(request, cancel_);
        if (answer) return std::move(*answer);
        if (answer.error().cancelled) return std::unexpected(outcome::Canceled{});
        return std::unexpected(outcome::Failed{Failure::of(answer.error())});
    }

    // The loop makes a second pass only after a refused fetch and a successful re-resolve, and
    // re_resolved_ rules out a third. A new answer that offers no direct fetch goes to the tool
    // with no kept failure.
    Fetched fetch_directly() {
        for (;;) {
            if (!answer_.direct) return ToTool{};
            auto fetched = fetch(direct_links(answer_), answer_.audio_url);
            const auto* failed = all_links_failed(fetched);
            if (failed == nullptr) return output(fetched);
            // Successes and any failure other than all links failing (such as a cancel or an
            // invalid request) end the job through output().
            if (re_resolved_ || !refused(*failed)) return fetch_proxied(std::move(fetched.error()));
            re_resolved_ = true;
            auto again = resolve();
            if (again) {
                answer_ = std::move(*again);
                continue;
            }
            // A cancel during the second resolve ends the job at once.
            if (std::holds_alternative<outcome::Canceled>(again.error())) return std::move(again.error());
            // A failed second resolve is no failure of the job: the first answer goes to the proxy.
            return fetch_proxied(std::move(fetched.error()));
        }
    }

    // Fetches the single proxied main link, plus the proxied audio link when there is one, both
    // under the name file_name() gives. Any result other than all links failing ends the job.
    // Otherwise the tool runs, keeping the direct failure for the final text.
    Fetched fetch_proxied(zuv_fetch::Error direct_failure) {
        const api::Api& api = engine_.env().api;
        const std::string name = file_name(item_, answer_);
        std::optional<std::string> audio;
        if (answer_.audio_url) audio = api.proxied(*answer_.audio_url, name);
        auto fetched = fetch({api.proxied(answer_.url, name)}, std::move(audio));
        if (all_links_failed(fetched) == nullptr) return output(fetched);
        return ToTool{std::move(direct_failure)};
    }

    // If the service's link to the main URL also fails on every link, both texts are joined into
    // the job's failure.
    Outcome last_resort(const std::string& tool_message) {
        auto fetched = fetch({engine_.env().api.link(answer_.url)}, std::nullopt);
        if (all_links_failed(fetched) == nullptr) return output(fetched);
        return failed_with(tool_message + "; " + fetched.error().text());
    }

    // The settings are read afresh on each fetch, so a changed folder applies to the next step; a
    // settings error becomes an invalid-request failure. Partial files are not kept.
    FetchResult fetch(std::vector<std::string> links, std::optional<std::string> audio_link) const {
        auto settings = engine_.settings();
        if (!settings) return std::unexpected(zuv_fetch::Error::invalid_request(std::move(settings.error())));
        const Env& env = engine_.env();
        zuv_fetch::FetchReq request{
            .links = std::move(links),
            .output = std::filesystem::path(settings->output_dir) / file_name(item_, answer_),
            .ffmpeg = env.ffmpeg,
            .audio_link = std::move(audio_link),
            .headers = fetch_headers(answer_),
            .audio_headers = answer_.audio_headers.value_or(std::map<std::string, std::string>{}),
            .audio_only = item_.kind == zuv_store::Kind::Audio,
            .keep_parts = zuv_fetch::KeepParts::No,
        };
        return follow<zuv_fetch::Progress>(
            engine_, item_,
            [&](zuv_fetch::ProgressSender progress) {
                return zuv_fetch::download_with(std::move(request), std::move(progress), cancel_,
                                                options_.fetch);
            },
            [](const zuv_fetch::Progress& report) { return progress_of(report); });
    }

    // The page given to the tool is the service's source_url when present, otherwise the item's
    // own link. Preparing is announced before the tool is ensured, and a fired token stops the
    // step before the install.
    Outcome ytdlp() const {
        std::string page = answer_.source_url.value_or(item_.source_url);
        engine_.emit(item_, kPreparing);
        if (cancel_.cancelled()) return outcome::Canceled{};
        const Env& env = engine_.env();
        // Ensure gives up at once when the token fires during a wait; an archive being unpacked is finished
        // first.
        auto exe = zuv_ytdlp::install::ensure(env.data_dir, env.manifest_url, env.pubkey, cancel_,
                                              options_.tool_install);
        if (!exe) {
            if (std::holds_alternative<zuv_ytdlp::error::Cancelled>(exe.error())) return outcome::Canceled{};
            return failed_with(zuv_ytdlp::text(exe.error()));
        }
        // The one quality word is tried both as a video quality and as an audio format; whichever
        // does not match falls back to its default.
        const auto video_quality = quality(item_.quality);
        const auto format = audio_format(item_.quality);
        auto settings = engine_.settings();
        if (!settings) return failed_with(std::move(settings.error()));

        zuv_ytdlp::run::YtReq request{.exe = std::move(*exe),
                                      .ffmpeg = env.ffmpeg,
                                      .url = std::move(page),
                                      .out_dir = settings->output_dir,
                                      .audio = item_.kind == zuv_store::Kind::Audio,
                                      .audio_format = format.value_or(zuv_ytdlp::run::AudioFormat::Mp3),
                                      .quality = video_quality.value_or(zuv_ytdlp::run::Quality::Max)};
        auto ran = follow<zuv_ytdlp::run::Progress>(
            engine_, item_,
            [&](zuv_base::Sender<zuv_ytdlp::run::Progress> progress) {
                return zuv_ytdlp::run::run(std::move(request), std::move(progress), cancel_,
                                           options_.tool_run);
            },
            [](const zuv_ytdlp::run::Progress& report) { return progress_of(report); });
        return tool_outcome(ran, item_);
    }

    const Engine& engine_;
    const Options& options_;
    const zuv_store::Item& item_;
    const zuv_base::CancelToken& cancel_;
    api::Resolved answer_;
    bool re_resolved_ = false;
};

}  // namespace

Outcome download(const Engine& engine, const Options& options, const zuv_store::Item& item,
                 const zuv_base::CancelToken& cancel) {
    return Route(engine, options, item, cancel).run();
}

}  // namespace zuv_desktop::engine
