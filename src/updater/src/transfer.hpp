#pragma once
// The updater's requests: https only, redirects followed only to https, bounded on the host's clock.

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "zuv/base/cancel.hpp"
#include "zuv/base/clock.hpp"
#include "zuv/desktop/updater/updater.hpp"
#include "zuv/net/http.hpp"

namespace zuv_desktop::updater::detail {

// The manifest and its signature are small; anything longer is refused.
inline constexpr std::size_t kSmallLimit = 1024 * 1024;

// Fires a request's token when the clock reaches `deadline`, or when no progress was reported for `stall`
// (counted from construction). Lives for one request.
class Watchdog {
  public:
    Watchdog(const zuv_base::Clock& clock, zuv_base::CancelToken request,
             std::optional<zuv_base::Clock::TimePoint> deadline,
             std::optional<std::chrono::milliseconds> stall);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Bytes arrived: the stall time starts again.
    void progress() noexcept;
    [[nodiscard]] bool fired() const noexcept { return fired_.load(); }

  private:
    void run();

    zuv_base::Clock clock_;
    zuv_base::CancelToken request_;
    std::optional<zuv_base::Clock::TimePoint> deadline_;
    std::optional<std::chrono::milliseconds> stall_;
    std::atomic<zuv_base::Clock::TimePoint::rep> last_;
    std::atomic<bool> fired_{false};
    zuv_base::CancelToken done_;
    std::jthread thread_;  // last: joined before the members it reads go
};

[[nodiscard]] std::expected<zuv_net::Client, Error> make_client();

// The whole body of a 200 answer, at most kSmallLimit bytes, before `deadline`.
[[nodiscard]] std::expected<std::string, Error> fetch_small(zuv_net::Client& client, const std::string& url,
                                                            const zuv_base::CancelToken& token,
                                                            const zuv_base::Clock& clock,
                                                            zuv_base::Clock::TimePoint deadline);

// Streams the body of a 200 answer to `on_data` (false stops with the error it left in `stop`); gives up
// when no byte came for `stall`.
struct BodySink {
    std::function<bool(std::span<const char>)> on_data;
    std::optional<Error> stop;
};
[[nodiscard]] std::expected<void, Error> fetch_body(zuv_net::Client& client, const std::string& url,
                                                    BodySink& sink, const zuv_base::CancelToken& token,
                                                    const zuv_base::Clock& clock,
                                                    std::chrono::milliseconds stall);

}  // namespace zuv_desktop::updater::detail
