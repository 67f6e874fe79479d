// The Fetcher's client, its progress reports and the guards of every network step and wait.
#include "http.hpp"

namespace zuv_fetch::http {

// Cancellation stops the whole fetch, and request-building and redirect errors give up on the
// link. The transport kinds listed last break out of the switch, so they, and any kind not listed,
// reach the final Retry.
Fail classify(const zuv_net::Failure& failure) {
    switch (failure.kind) {
        case zuv_net::FailKind::Cancelled:
            return Fail::stop(Error::cancelled());
        case zuv_net::FailKind::Stalled:
            return Fail::retry("no data received (stalled)");
        case zuv_net::FailKind::BadRequest:
        case zuv_net::FailKind::TooManyRedirects:
        case zuv_net::FailKind::RedirectProtocol:
            return Fail::give_up(describe(failure));
        case zuv_net::FailKind::TimedOut:
        case zuv_net::FailKind::TooSlow:
        case zuv_net::FailKind::Aborted:
        case zuv_net::FailKind::Partial:
        case zuv_net::FailKind::Connect:
        case zuv_net::FailKind::Tls:
        case zuv_net::FailKind::Network:
            break;
    }
    return Fail::retry(describe(failure));
}

Fetcher::Fetcher(zuv_net::Client client, const ProgressSender& progress, const zuv_base::CancelToken& cancel,
                 Timings timings)
    : client_(std::move(client)), progress_(&progress), cancel_(&cancel), timings_(timings) {}

std::expected<Fetcher, Error> Fetcher::create(Timings timings, const ProgressSender& progress,
                                              const zuv_base::CancelToken& cancel) {
    zuv_net::Options options;
    options.connect_timeout = timings.connect_timeout;
    // No overall time limit is set, so a long download is bounded only by the connect and stall
    // timeouts and by the token.
    options.total_timeout = std::nullopt;
    options.stall_timeout = timings.stall_timeout;
    options.max_redirects = 10;
    options.protocols = "http,https";
    options.user_agent.clear();  // the caller's headers carry one
    options.clock = timings.clock;
    auto client = zuv_net::Client::create(std::move(options));
    // The client's failure text becomes an InvalidRequest error.
    if (!client) return std::unexpected(Error::invalid_request(client.error()));
    return Fetcher(std::move(*client), progress, cancel, timings);
}

// try_send's result is discarded: a report that finds the channel full is lost, and the download
// never waits for the receiver.
void Fetcher::emit(std::uint64_t downloaded, std::optional<std::uint64_t> total, std::uint64_t speed_bps,
                   Phase phase) const {
    (void)progress_->try_send(Progress{total, downloaded, speed_bps, phase});
}

std::expected<zuv_net::Response, zuv_net::Failure> Fetcher::net(const zuv_net::Request& request,
                                                                const zuv_net::Sink& sink) {
    // Checked first so no request starts after cancellation. The client also gets the token, so it
    // can stop a transfer already under way.
    if (cancel_->cancelled())
        return std::unexpected(zuv_net::Failure{zuv_net::FailKind::Cancelled, "cancelled"});
    return client_.perform(request, sink, *cancel_);
}

std::expected<void, Fail> Fetcher::or_cancel(std::chrono::milliseconds duration) const {
    if (cancel_->cancelled()) return std::unexpected(Fail::stop(Error::cancelled()));
    const zuv_base::Clock& time = clock();
    const auto deadline = time.monotonic() + duration;
    // A true result from sleep_until counts as cancellation only while the clock is still before
    // the deadline. Once the deadline is reached, the wait counts as finished, which is how the
    // wait wins a tie.
    if (time.sleep_until(deadline, *cancel_) && time.monotonic() < deadline)
        return std::unexpected(Fail::stop(Error::cancelled()));
    return {};
}

}  // namespace zuv_fetch::http
