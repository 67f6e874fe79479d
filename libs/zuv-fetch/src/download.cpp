// The driver: checks the request, claims the part names, downloads, processes or publishes, cleans up.
#include <sys/stat.h>

#include "http.hpp"
#include "io.hpp"
#include "mux.hpp"
#include "zuv/base/try.hpp"
#include "zuv/fetch/paths.hpp"

namespace zuv_fetch {
namespace {

// The checked request: both header lists already normalised by header_map and the output path as
// paths::sanitized returned it. produce and download_with only read it.
struct Prepared {
    http::Headers headers;
    http::Headers audio_headers;
    std::filesystem::path out;
};

// Everything that can be refused before a file or folder is touched.
std::expected<Prepared, Error> prepare(const FetchReq& req) {
    // An empty link list is refused before the headers are checked, so this error comes first when
    // several things are wrong.
    if (req.links.empty()) return std::unexpected(Error::invalid_request("no link"));
    auto headers = ZUV_TRY(http::header_map(req.headers));
    auto audio_headers = ZUV_TRY(http::header_map(req.audio_headers));
    // Only the audio link is checked here. The main links are parsed one by one in Fetcher::fetch,
    // where a bad one is recorded and skipped instead of refusing the request.
    if (req.audio_link && !http::parse_url(*req.audio_link))
        return std::unexpected(Error::invalid_request("audio link is not http(s)"));
    auto out = ZUV_TRY(paths::sanitized(req.output));
    return Prepared{std::move(headers), std::move(audio_headers), std::move(out)};
}

// A bare file name has no parent, so nothing is created. Otherwise every missing folder above
// `out` is made, which paths::claim needs because it canonicalises that folder and fails when it
// does not exist.
std::expected<void, Error> create_folder(const std::filesystem::path& out) {
    if (!out.has_parent_path()) return {};
    std::error_code ec;
    std::filesystem::create_directories(out.parent_path(), ec);
    if (ec) return std::unexpected(Error::io(out.parent_path(), ec));
    return {};
}

void report_processing(const http::Fetcher& fetcher) {
    fetcher.emit(0, std::nullopt, 0, Phase::Processing);
}

// Downloads the parts, then joins, extracts or publishes; the published path.
std::expected<std::filesystem::path, Error> produce(http::Fetcher& fetcher, const FetchReq& req,
                                                    const Prepared& prep, const paths::Claim& claim,
                                                    const zuv_base::CancelToken& cancel,
                                                    const Timings& timings) {
    const auto media = claim.media_part();
    ZUV_TRY(fetcher.fetch(req.links, prep.headers, media, Phase::Main));
    // In audio-only mode the audio link is never fetched, and the main part is handed to ffmpeg
    // for extraction.
    if (req.audio_only) {
        report_processing(fetcher);
        return mux::extract_audio(req.ffmpeg, media, prep.out, cancel, timings);
    }
    if (req.audio_link) {
        const auto audio = claim.audio_part();
        ZUV_TRY(fetcher.fetch({*req.audio_link}, prep.audio_headers, audio, Phase::Audio));
        report_processing(fetcher);
        return mux::mux(req.ffmpeg, media, audio, prep.out, cancel, timings);
    }
    // This plain path checks the token itself because publish takes no token, unlike mux and
    // extract_audio.
    if (cancel.cancelled()) return std::unexpected(Error::cancelled());
    return paths::publish(media, prep.out);
}

}  // namespace

std::expected<Saved, Error> download_with(FetchReq req, ProgressSender progress, zuv_base::CancelToken cancel,
                                          Timings timings) {
    const Prepared prep = ZUV_TRY(prepare(req));
    ZUV_TRY(create_folder(prep.out));
    // The claim lives until download_with returns, so its part names stay reserved through the
    // cleanup below. Its destructor then releases them.
    const paths::Claim claim = ZUV_TRY(paths::claim(prep.out));
    auto fetcher = ZUV_TRY(http::Fetcher::create(timings, progress, cancel));

    auto published = produce(fetcher, req, prep, claim, cancel, timings);
    // On success both parts are always removed. On failure they are removed only when keep_parts
    // is No; otherwise they stay on disk with their side files.
    if (published || req.keep_parts == KeepParts::No) {
        paths::remove_part(claim.media_part());
        paths::remove_part(claim.audio_part());
    }
    if (!published) return std::unexpected(published.error());

    // The reported size is the published file's size read back with stat. The Finished report
    // gives it as both downloaded and total.
    struct stat st {};
    if (::stat(published->c_str(), &st) != 0)
        return std::unexpected(Error::io(*published, zuv_base::last_error()));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    fetcher.emit(size, size, 0, Phase::Finished);
    return Saved{std::move(*published), size};
}

std::expected<Saved, Error> download(FetchReq req, ProgressSender progress, zuv_base::CancelToken cancel) {
    return download_with(std::move(req), std::move(progress), std::move(cancel), Timings{});
}

}  // namespace zuv_fetch
