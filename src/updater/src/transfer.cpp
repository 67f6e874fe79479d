/*
 * Runs the updater's HTTPS GET requests, each under a Watchdog whose thread cancels a child of the
 * caller's token when an absolute deadline passes or reported progress stops for too long.
 * fetch_small collects a whole body capped at kSmallLimit. fetch_body streams into a BodySink and
 * reports each chunk as progress. Both end in get, which ranks the outcomes: first a reason the
 * sink left, then the caller's own cancel, then the client's failure as translated by
 * from_failure.
 */
#include "transfer.hpp"

#include <algorithm>

namespace zuv_desktop::updater::detail {
namespace {

using TimePoint = zuv_base::Clock::TimePoint;

// Given to the client in make_client together with an https-only protocol list, so a longer
// redirect chain or a hop away from https ends as an Http error.
constexpr long kMaxRedirects = 5;
constexpr std::string_view kUserAgent = "zuv-desktop/" ZUV_VERSION;

// A failed request as the updater words it; a token fired by the watchdog is a time-out.
Error from_failure(const zuv_net::Failure& failure, const Watchdog& watchdog) {
    switch (failure.kind) {
        case zuv_net::FailKind::Cancelled:
            // The watchdog stores fired_ before it cancels the request token, so a cancel it
            // caused is already visible here and reads as a time-out, not as the user's cancel.
            if (watchdog.fired()) return error::TimedOut{};
            return error::Cancelled{};
        case zuv_net::FailKind::TimedOut:
        case zuv_net::FailKind::Stalled:
            return error::TimedOut{};
        case zuv_net::FailKind::RedirectProtocol:
            return error::Http{"redirect to an address that is not https"};
        case zuv_net::FailKind::TooManyRedirects:
            return error::Http{"too many redirects"};
        default:
            return error::Http{failure.text};
    }
}

std::optional<Error> status_error(const zuv_net::Response& response) {
    // Only exactly 200 succeeds; any other status, other 2xx codes included, becomes an Http error
    // with the number and its reason phrase.
    if (response.status == 200) return std::nullopt;
    return error::Http{"HTTP status " + std::to_string(response.status) + " " +
                       std::string(zuv_net::reason_phrase(response.status))};
}

// Runs one GET under a watchdog; `stop` holds the sink's own reason when it stopped the request.
std::expected<void, Error> get(zuv_net::Client& client, const std::string& url, const zuv_net::Sink& sink,
                               std::optional<Error>& stop, const zuv_base::CancelToken& token,
                               Watchdog& watchdog, const zuv_base::CancelToken& request_token) {
    auto response = client.perform(zuv_net::Request{.method = "GET", .url = url, .headers = {}, .body = {}},
                                   sink, request_token);
    // Checked before the response, so when the sink aborted the transfer its recorded reason is
    // returned instead of whatever the client reports for the aborted request.
    if (stop) return std::unexpected(std::move(*stop));
    if (!response) {
        // The caller's own token wins over a watchdog that fired at the same moment.
        if (token.cancelled()) return std::unexpected(error::Cancelled{});
        return std::unexpected(from_failure(response.error(), watchdog));
    }
    return {};
}

}  // namespace

Watchdog::Watchdog(const zuv_base::Clock& clock, zuv_base::CancelToken request,
                   std::optional<TimePoint> deadline, std::optional<std::chrono::milliseconds> stall)
    : clock_(clock),
      request_(std::move(request)),
      deadline_(deadline),
      stall_(stall),
      last_(clock.monotonic().time_since_epoch().count()) {
    // With neither limit no thread starts and the request is unbounded; the lambda's `this` is
    // used only after every member above thread_ is initialised.
    if (deadline_ || stall_) thread_ = std::jthread([this] { run(); });
}

Watchdog::~Watchdog() {
    // Cancelling done_ ends run's sleep; thread_, declared last, is then destroyed and joined
    // before the members run reads.
    done_.cancel();
}

void Watchdog::progress() noexcept {
    last_.store(clock_.monotonic().time_since_epoch().count());
}

void Watchdog::run() {
    for (;;) {
        const auto last = [this] { return TimePoint(TimePoint::duration(last_.load())); };
        TimePoint due = deadline_.value_or(TimePoint::max());
        // The stall limit counts from the latest progress: with a 30 s stall and last progress at
        // t=0, the wake-up is at t=30 unless the deadline comes first.
        if (stall_) due = std::min(due, last() + *stall_);
        if (clock_.sleep_until(due, done_)) return;
        const TimePoint now = clock_.monotonic();
        // Waking up does not mean a limit was hit, because progress may have moved last_
        // meanwhile. Progress at t=20 makes the t=30 check see only 10 s of silence, so the loop
        // sleeps again until t=50.
        if ((deadline_ && now >= *deadline_) || (stall_ && now - last() >= *stall_)) {
            fired_.store(true);
            request_.cancel();
            return;
        }
    }
}

std::expected<zuv_net::Client, Error> make_client() {
    zuv_net::Options options;
    options.max_redirects = kMaxRedirects;
    options.protocols = "https";
    options.user_agent = std::string(kUserAgent);
    auto client = zuv_net::Client::create(std::move(options));
    if (!client) return std::unexpected(error::Http{client.error()});
    return std::move(*client);
}

std::expected<std::string, Error> fetch_small(zuv_net::Client& client, const std::string& url,
                                              const zuv_base::CancelToken& token,
                                              const zuv_base::Clock& clock, TimePoint deadline) {
    // The watchdog cancels only this child and never the caller's token, which lets get tell a
    // caller's cancel from a watchdog stop.
    const zuv_base::CancelToken request = token.child();
    Watchdog watchdog(clock, request, deadline, std::nullopt);
    std::string body;
    std::optional<Error> stop;
    const zuv_net::Sink sink{
        .on_response =
            [&](const zuv_net::Response& response) {
                stop = status_error(response);
                return !stop;
            },
        .on_data =
            [&](std::span<const char> bytes) {
                // Written as a subtraction so the sum is never formed; body never exceeds
                // kSmallLimit, so the subtraction cannot wrap. With 1,048,000 bytes held, a
                // 577-byte chunk gives 577 > 576 and stops the request with nothing appended.
                if (bytes.size() > kSmallLimit - body.size()) {
                    stop = error::Http{"the answer is larger than " + std::to_string(kSmallLimit) + " bytes"};
                    return false;
                }
                body.append(bytes.data(), bytes.size());
                return true;
            },
    };
    if (auto ok = get(client, url, sink, stop, token, watchdog, request); !ok)
        return std::unexpected(ok.error());
    return body;
}

std::expected<void, Error> fetch_body(zuv_net::Client& client, const std::string& url, BodySink& body,
                                      const zuv_base::CancelToken& token, const zuv_base::Clock& clock,
                                      std::chrono::milliseconds stall) {
    const zuv_base::CancelToken request = token.child();
    Watchdog watchdog(clock, request, std::nullopt, stall);
    const zuv_net::Sink sink{
        .on_response =
            [&](const zuv_net::Response& response) {
                body.stop = status_error(response);
                // The response itself counts as progress, so stall time is measured from the
                // answer onward rather than from construction.
                watchdog.progress();
                return !body.stop;
            },
        .on_data =
            [&](std::span<const char> bytes) {
                watchdog.progress();
                return body.on_data(bytes);
            },
    };
    // body.stop is the sink's stop slot, so a reason that BodySink::on_data leaves when it returns
    // false becomes the returned error.
    return get(client, url, sink, body.stop, token, watchdog, request);
}

}  // namespace zuv_desktop::updater::detail
