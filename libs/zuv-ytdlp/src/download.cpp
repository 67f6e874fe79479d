/*
 * Wraps the signed-download fetcher for the installer and words its failures as the manager's
 * Error. `create` builds one fetcher from the update Options. `fetch_small` serves the short
 * requests under the small body limit and the whole-request time-out, and `fetch_asset` downloads
 * the release into a folder and then checks its SHA-256. `from_download` visits the fetcher's
 * error variant and picks the `translate` overload for the alternative held, so each alternative
 * needs its own overload for this to compile.
 */
#include "download.hpp"

namespace zuv_ytdlp::detail {
namespace {

Error http(std::string text) {
    return error::Http{std::move(text)};
}

// The client's failure as the installer words it.
Error from_failure(zuv_net::Failure failure) {
    // A cancelled request becomes error::Cancelled rather than an HTTP error, so cancellation
    // keeps its own kind.
    switch (failure.kind) {
        case zuv_net::FailKind::Cancelled:
            return error::Cancelled{};
        case zuv_net::FailKind::TooManyRedirects:
            return http("error following redirect: too many redirects");
        case zuv_net::FailKind::RedirectProtocol:
            return http("error following redirect: redirect to a non-https URL");
        default:
            return http(std::move(failure.text));
    }
}

Error status_error(int status) {
    // Every status below 500 is called a client error. For example, 404 gives "HTTP status client
    // error (404 …)" followed by the client's reason phrase.
    const char* side = status < 500 ? "client" : "server";
    return http("HTTP status " + std::string(side) + " error (" + std::to_string(status) + " " +
                std::string(zuv_net::reason_phrase(status)) + ")");
}

// Each case of a signed download's failure in the installer's words.
Error translate(zuv_sign::error::Client&& e) {
    return from_failure(std::move(e.failure));
}
Error translate(zuv_sign::error::Status&& e) {
    return status_error(e.status);
}
// Too-large is worded as a manifest fault, while oversized and too-slow bodies are worded as the
// release being refused.
Error translate(zuv_sign::error::TooLarge&&) {
    return error::BadManifest{"manifest too large"};
}
Error translate(zuv_sign::error::Oversized&& e) {
    return http("yt-dlp release refused: " + zuv_sign::text(e));
}
Error translate(zuv_sign::error::TooSlow&& e) {
    return http("yt-dlp release refused: " + zuv_sign::text(e));
}
Error translate(zuv_sign::error::Io&& e) {
    return io_error(e.code);
}
Error translate(zuv_sign::error::Checksum&& e) {
    return error::Checksum{std::move(e.expected), std::move(e.got)};
}
Error translate(zuv_sign::error::Signature&& e) {
    return error::Signature{std::move(e.text)};
}

}  // namespace

Error from_download(zuv_sign::Error error) {
    // The generic lambda lets overload resolution choose `translate` by the alternative's type;
    // the variant is moved, so its texts are moved along.
    return std::visit([](auto&& e) { return translate(std::move(e)); }, std::move(error));
}

std::expected<UpdateClient, Error> UpdateClient::create(const install::Options& options) {
    // `read_timeout` becomes the stall time-out between bytes, and `max_release` and the minimum
    // rate with its grace period are passed to the fetcher as set in Options.
    auto fetcher =
        zuv_sign::Fetcher::create({.connect_timeout = options.connect_timeout,
                                   .stall_timeout = options.read_timeout,
                                   .accept = zuv_sign::Accept::NoErrors,
                                   .user_agent = {},
                                   .clock = options.clock,
                                   .max_size = options.max_release,
                                   .min_rate = zuv_net::MinRate{.bytes_per_second = options.min_rate,
                                                                .grace = options.min_rate_grace}});
    // The fetcher's creation error is plain text and becomes an Http error.
    if (!fetcher) return std::unexpected(http(std::move(fetcher.error())));
    return UpdateClient(std::move(*fetcher), options.small_timeout);
}

std::expected<std::string, Error> UpdateClient::fetch_small(const std::string& url,
                                                            const zuv_base::CancelToken& token) {
    // The limit and the time-out cover the whole body; a body that goes past either arrives here
    // as the fetcher's error.
    auto body = fetcher_.fetch_small(url, kSmallLimit, small_timeout_, token);
    if (!body) return std::unexpected(from_download(std::move(body.error())));
    return std::move(*body);
}

std::expected<zuv_sign::Download, Error> UpdateClient::fetch_asset(const std::string& url,
                                                                   const std::filesystem::path& folder,
                                                                   std::string_view sha256,
                                                                   const zuv_base::CancelToken& token) {
    // The digest is checked only after the whole body is in `folder`; on a mismatch the download
    // is dropped along with the error.
    auto download = fetcher_.download(url, folder, token);
    if (!download) return std::unexpected(from_download(std::move(download.error())));
    // The manifest may spell the digest in either case.
    if (auto ok = download->check_sha256(sha256); !ok)
        return std::unexpected(from_download(std::move(ok.error())));
    return std::move(*download);
}

}  // namespace zuv_ytdlp::detail
