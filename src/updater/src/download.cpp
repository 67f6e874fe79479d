/*
 * Builds the fetcher the updater uses for the manifest, its signature and the update file, and
 * turns the signed-download library's failures into the updater's own error kinds. make_fetcher
 * sets one set of options for every request and adds the update file's limits only when it is
 * given them. from_download sorts a library error by kind: client failures go to from_failure,
 * file failures go to from_io, which names the failed step and appends the system's message. The
 * caller passes the folder so that a failure to create the file can say where.
 */
#include "download.hpp"

#include "zuv/desktop/config.hpp"

namespace zuv_desktop::updater::detail {
namespace {

// A failed request as the updater words it.
Error from_failure(zuv_net::Failure failure) {
    // Cancellation keeps its own kind, and both time-out kinds (the whole request's and a stall)
    // become one TimedOut. The two redirect failures get fixed texts, and every other kind passes
    // the client's own text on as an Http error.
    switch (failure.kind) {
        case zuv_net::FailKind::Cancelled:
            return error::Cancelled{};
        case zuv_net::FailKind::TimedOut:
        case zuv_net::FailKind::Stalled:
            return error::TimedOut{};
        case zuv_net::FailKind::RedirectProtocol:
            return error::Http{"redirect to an address that is not https"};
        case zuv_net::FailKind::TooManyRedirects:
            return error::Http{"too many redirects"};
        default:
            return error::Http{std::move(failure.text)};
    }
}

// Each step of making and placing the update file gets its own wording, followed by the system's
// message for the error code. For example, a failed Create reads "cannot create the update file in
// " plus the folder, then ": " and that message.
Error from_io(const zuv_sign::error::Io& io, const std::filesystem::path& folder) {
    std::string what;
    switch (io.step) {
        case zuv_sign::Step::Create:
            what = "cannot create the update file in " + folder.string();
            break;
        case zuv_sign::Step::Write:
            what = "cannot write the update file";
            break;
        case zuv_sign::Step::Inspect:
            what = "cannot read the AppImage's permissions";
            break;
        case zuv_sign::Step::Mode:
            what = "cannot give the update the AppImage's permissions";
            break;
        case zuv_sign::Step::Group:
            what = "cannot give the update the AppImage's group";
            break;
        case zuv_sign::Step::Sync:
            what = "cannot sync the update file";
            break;
        case zuv_sign::Step::Link:
            what = "cannot name the update file";
            break;
        case zuv_sign::Step::Rename:
            what = "cannot put the update in place";
            break;
    }
    return error::Io{what + ": " + io.code.message()};
}

}  // namespace

std::expected<zuv_sign::Fetcher, Error> make_fetcher(const zuv_base::Clock& clock, const Options* file) {
    // Without `file`, the stall time-out, size limit and minimum rate stay unset, so the manifest
    // requests have only the network library's default connect time-out. Accept::Ok lets only a
    // 200 answer count.
    zuv_sign::Options options{.connect_timeout = zuv_net::Options().connect_timeout,
                              .stall_timeout = std::nullopt,
                              .accept = zuv_sign::Accept::Ok,
                              .user_agent = std::string(config::kUserAgent),
                              .clock = clock,
                              .max_size = std::nullopt,
                              .min_rate = std::nullopt};
    if (file != nullptr) {
        options.stall_timeout = file->stall_timeout;
        options.max_size = file->max_size;
        // With the default Options this is 32768 bytes per second, judged from 60 seconds after
        // the request.
        options.min_rate =
            zuv_net::MinRate{.bytes_per_second = file->min_rate, .grace = file->min_rate_grace};
    }
    auto fetcher = zuv_sign::Fetcher::create(std::move(options));
    // A fetcher that cannot be created is reported as an Http error carrying the library's text.
    if (!fetcher) return std::unexpected(error::Http{std::move(fetcher.error())});
    return std::move(*fetcher);
}

// Tests the alternatives in turn, and whatever matches none of the earlier ones is read as a
// Signature failure by the final std::get.
Error from_download(zuv_sign::Error error, const std::filesystem::path& folder) {
    namespace e = zuv_sign::error;
    if (auto* failed = std::get_if<e::Client>(&error)) return from_failure(std::move(failed->failure));
    if (const auto* refused = std::get_if<e::Status>(&error))
        return error::Http{"HTTP status " + std::to_string(refused->status) + " " +
                           std::string(zuv_net::reason_phrase(refused->status))};
    if (const auto* large = std::get_if<e::TooLarge>(&error))
        return error::Http{"the answer is larger than " + std::to_string(large->limit) + " bytes"};
    // Oversized and TooSlow keep the library's own wording, unlike TooLarge, whose limit is worded
    // here.
    if (std::holds_alternative<e::Oversized>(error) || std::holds_alternative<e::TooSlow>(error))
        return error::Http{zuv_sign::text(error)};
    if (const auto* io = std::get_if<e::Io>(&error)) return from_io(*io, folder);
    if (auto* checksum = std::get_if<e::Checksum>(&error))
        return error::Checksum{std::move(checksum->expected), std::move(checksum->got)};
    return error::Signature{"update file", std::move(std::get<e::Signature>(error).text)};
}

}  // namespace zuv_desktop::updater::detail
