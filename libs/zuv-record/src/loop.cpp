// The recording loop: live lookups raced against the token and their time limit, the working folder,
// the streams of each answer, the counters and the back-off.
#include <sys/stat.h>

#include <limits>
#include <mutex>
#include <thread>

#include "recorder.hpp"
#include "zuv/base/files.hpp"
#include "zuv/base/try.hpp"

namespace zuv_record {
using zuv_base::CancelToken;

namespace {

constexpr std::string_view kTimedOut = "timed out";
constexpr std::string_view kNoStreams = "no stream links";
constexpr std::string_view kKeepsDropping = "the stream keeps dropping";

using Answer = std::expected<Live, Error>;

// Runs each lookup on a thread of its own so that the loop can give up on it at its time limit or at a
// stop. A lookup given up on gets its own token fired, which makes it stop its request; it is joined
// before the next lookup starts (and before the loop ends), so two lookups never run at once and none
// outlives the recording. The token also settles, once, who decided first: the loop giving the lookup up
// at its limit, or the function claiming its answer (`claim`), which the loop then waits for and takes.
class Lookups {
  public:
    Lookups(const LiveInfo& live_info, const zuv_base::Clock& clock, Duration limit)
        : live_info_(live_info), clock_(clock), limit_(limit) {}

    // The answer, or nothing when the token fired first (also when it had fired before).
    std::optional<Answer> next(const CancelToken& token) {
        if (abandoned_.joinable()) abandoned_.join();
        if (token.cancelled()) return std::nullopt;

        auto call = std::make_shared<Call>(token.child(), token.child());
        std::jthread thread;
        try {
            thread = std::jthread([call, &live_info = live_info_] {
                Answer answer = ask(live_info, call->lookup);
                {
                    std::lock_guard lock(call->mutex);
                    call->answer = std::move(answer);
                }
                call->done.cancel();
            });
        } catch (const std::system_error& e) {
            return Answer(std::unexpected(Error::Link{e.what()}));
        }

        // `done` fires when the answer is there or with the recording's token.
        clock_.sleep_until(clock_.monotonic() + limit_, call->done);
        if (token.cancelled()) return give_up(*call, std::move(thread), std::nullopt);
        {
            std::unique_lock lock(call->mutex);
            if (call->answer) {
                Answer answer = std::move(*call->answer);
                lock.unlock();
                thread.join();
                return answer;
            }
        }
        // The time limit passed: firing the lookup's token gives it up, unless the function has claimed
        // its answer first, which is then on its way.
        if (call->lookup.cancel()) {
            abandoned_ = std::move(thread);
            return Answer(std::unexpected(Error::Link{std::string(kTimedOut)}));
        }
        thread.join();
        if (token.cancelled()) return std::nullopt;
        std::lock_guard lock(call->mutex);
        return std::move(*call->answer);
    }

  private:
    struct Call {
        Call(CancelToken lookup_token, CancelToken done_token)
            : lookup(std::move(lookup_token)), done(std::move(done_token)) {}
        CancelToken lookup;  // handed to the lookup; fired when it is given up on
        CancelToken done;
        std::mutex mutex;
        std::optional<Answer> answer;
    };

    static Answer ask(const LiveInfo& live_info, const CancelToken& lookup) {
        try {
            return live_info(lookup);
        } catch (const std::exception& e) {
            return std::unexpected(Error::Link{e.what()});
        } catch (...) {
            return std::unexpected(Error::Link{"the lookup failed"});
        }
    }

    std::optional<Answer> give_up(Call& call, std::jthread thread, std::optional<Answer> result) {
        call.lookup.cancel();
        abandoned_ = std::move(thread);
        return result;
    }

    const LiveInfo& live_info_;
    const zuv_base::Clock& clock_;
    const zuv_base::Clock::Monotonic::duration limit_;
    std::jthread abandoned_;  // declared last: joined before the rest goes
};

}  // namespace

bool claim(const CancelToken& lookup) {
    return lookup.cancel();
}

std::expected<End, Error> Recorder::run(const LiveInfo& live_info, const CancelToken& token) {
    emit(Phase::Connecting, 0, 0);
    std::uint32_t failures = 0;
    std::uint32_t not_live = 0;
    std::uint64_t short_count = 0;
    Lookups lookups(live_info, opts.clock, opts.timings.lookup_timeout);
    const End cancelled{End::Kind::Cancelled, std::nullopt};

    for (;;) {
        auto answer = lookups.next(token);
        if (!answer) return cancelled;

        std::optional<Error> failure;
        const bool live = answer->has_value() && (*answer)->is_live;
        if (live) {
            not_live = 0;
            ZUV_TRY(prepare_dir(**answer));
            auto captured = ZUV_TRY(try_streams(rotated(std::move((*answer)->streams), short_count), token));
            switch (captured.kind) {
                case Capture::Kind::Long:
                    failures = 0;
                    short_count = 0;
                    break;
                case Capture::Kind::Short:
                    ++short_count;
                    failure = Error::Record{std::string(kKeepsDropping)};
                    break;
                case Capture::Kind::Failed:
                    failure = Error::Record{std::move(captured.reason)};
                    break;
                case Capture::Kind::Cancelled:
                    return cancelled;
            }
        } else if (answer->has_value() || answer->error().is<Error::NotLive>()) {
            if (++not_live >= opts.max_not_live) return End{End::Kind::Offline, std::nullopt};
        } else {
            failure = std::move(answer->error());
        }
        if (failure && ++failures >= opts.max_failures) return End{End::Kind::Failed, std::move(failure)};

        emit(Phase::Reconnecting, total, 0);
        const auto delay = backoff(opts.retry_base, opts.retry_max, failures, not_live);
        if (opts.clock.sleep_until(opts.clock.monotonic() + delay, token)) return cancelled;
    }
}

std::expected<void, Error> Recorder::prepare_dir(const Live& live) {
    if (working) return {};
    const std::optional<std::string>* candidates[] = {&opts.name, &live.nickname, &live.title};
    for (const auto* candidate : candidates) {
        if (!*candidate) continue;
        name = safe_name(**candidate);
        if (!name.empty()) break;
    }
    if (name.empty()) name = "live";

    std::error_code error;
    std::filesystem::create_directories(opts.out_dir, error);
    if (error) return std::unexpected(write_error(error));
    for (std::uint32_t n = 0;; ++n) {
        auto candidate = opts.out_dir / (numbered(name, n) + ".recording");
        if (::mkdir(candidate.c_str(), 0777) == 0) {
            working = std::move(candidate);
            return {};
        }
        if (errno != EEXIST || n == std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(write_error(zuv_base::last_error()));
    }
}

CaptureResult Recorder::try_streams(const std::vector<Stream>& streams, const CancelToken& token) {
    std::string reason(kNoStreams);
    for (const auto& stream : streams) {
        auto got = capture_fn ? capture_fn(*this, stream, token) : capture(stream, token);
        if (got && got->kind == Capture::Kind::Failed) {
            reason = std::move(got->reason);
            continue;
        }
        return got;
    }
    return Capture::failed(std::move(reason));
}

}  // namespace zuv_record
