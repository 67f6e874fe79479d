// One capture: an ffmpeg run that copies one stream into one segment, watched for growth and stalls,
// stopped with "q" (then SIGKILL), kept or deleted, and classified for the loop.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "recorder.hpp"

namespace zuv_record {
using zuv_base::Child;
using zuv_base::Clock;
using zuv_base::ExitStatus;
using zuv_base::ReadEnd;
using zuv_base::WaitEnd;

namespace {

// Drains the error output into `tail` and waits for the exit, both until the deadline; nothing when the
// deadline passed first.
std::optional<Exit> drain_and_wait(Child& child, ffmpeg::Tail& tail, bool& stderr_open,
                                   std::optional<Clock::TimePoint> deadline, const Clock& clock) {
    const zuv_base::CancelToken never;
    if (stderr_open) {
        const auto end = child.read_output(
            nullptr, [&](std::span<const char> chunk) { tail.feed(chunk); }, never, deadline, clock);
        if (end == ReadEnd::TimedOut) return std::nullopt;
        stderr_open = false;
    }
    auto status = child.wait(never, deadline, clock);
    if (status) return *status;
    if (status.error().end == WaitEnd::TimedOut) return std::nullopt;
    return std::unexpected(status.error().error);
}

// Bytes per second of a growth over the time since the previous check (at least a millisecond).
std::uint64_t speed_of(std::uint64_t grown, Duration since_tick) {
    const double secs = std::max(std::chrono::duration<double>(since_tick).count(), 0.001);
    const double speed = static_cast<double>(grown) / secs;
    if (speed >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(speed);
}

}  // namespace

Exit quit(Child& child, Duration grace, ffmpeg::Tail& tail, bool& stderr_open, const Clock& clock) {
    if (grace > Duration::zero()) {
        // ffmpeg ends its output properly on "q"; one that has gone already makes the write fail, which
        // changes nothing.
        (void)child.write_stdin(std::string_view("q"));
        const auto deadline =
            clock.monotonic() + std::chrono::duration_cast<Clock::Monotonic::duration>(grace);
        if (auto ended = drain_and_wait(child, tail, stderr_open, deadline, clock)) return *ended;
    }
    // SIGKILL ends a process at once unless it is stuck in the kernel (a hung network folder): wait for it
    // as long as its handle's own kill would, then leave it to a reaper thread.
    child.kill();
    const auto give_up = clock.monotonic() + zuv_base::kReapLimit;
    if (auto ended = drain_and_wait(child, tail, stderr_open, give_up, clock)) return *ended;
    child.kill_and_reap(give_up, clock);
    return std::unexpected(std::make_error_code(std::errc::timed_out));
}

Recorder::Recorder(RecordOpts options, ProgressSender sender)
    : opts(std::move(options)), started(opts.clock.monotonic()), progress(std::move(sender)) {}

void Recorder::emit(Phase phase, std::uint64_t downloaded, std::uint64_t speed_bps) const {
    progress.try_send(Progress{.total = std::nullopt,
                               .elapsed = opts.clock.monotonic() - started,
                               .downloaded = downloaded,
                               .speed_bps = speed_bps,
                               .phase = phase});
}

CaptureResult Recorder::capture(const Stream& stream, const zuv_base::CancelToken& token) {
    ++seq;
    const std::string segment = segment_name(seq);
    auto args =
        ffmpeg::capture_args(stream, dir() / segment, opts.timings.rw_timeout.value_or(opts.stall_timeout));
    if (!args) return Capture::failed(std::move(args.error()));

    auto spawn = ffmpeg::command(opts.ffmpeg);
    spawn.argv.insert(spawn.argv.end(), args->begin(), args->end());
    spawn.in = zuv_base::Stdio::Pipe;  // for "q"
    auto child = Child::spawn(spawn);
    if (!child) return std::unexpected(Error::Ffmpeg{child.error().message(), std::nullopt});

    ffmpeg::Tail tail;
    const Watched watched = watch(*child, segment, tail, token);
    const bool kept = keep_or_delete(segment);
    if (watched.cancelled) return Capture::of(Capture::Kind::Cancelled);
    return classify(watched, kept, tail.text());
}

Watched Recorder::watch(Child& child, const std::string& segment, ffmpeg::Tail& tail,
                        const zuv_base::CancelToken& token) {
    const Clock& clock = opts.clock;
    const auto path = dir() / segment;
    bool stderr_open = true;
    const auto start = clock.monotonic();
    Watched watched{.exit = std::unexpected(std::error_code()), .start = start, .last_growth = start};
    auto last_tick = start;
    auto next_check = start;  // the first check comes at once
    std::uint64_t last_size = 0;
    const auto on_err = [&](std::span<const char> chunk) { tail.feed(chunk); };

    // Each round waits for the token, ffmpeg's end or the next check, preferring them in that order.
    for (;;) {
        bool check = false;
        if (!token.cancelled()) {
            if (stderr_open) {
                // ffmpeg's end shows first as the end of its error output, then as its exit.
                switch (child.read_output(nullptr, on_err, token, next_check, clock)) {
                    case ReadEnd::Eof:
                        stderr_open = false;
                        continue;
                    case ReadEnd::TimedOut:
                        check = true;
                        break;
                    case ReadEnd::Cancelled:
                        break;
                }
            } else {
                auto status = child.wait(token, next_check, clock);
                if (status) {
                    watched.exit = *status;
                    return watched;
                }
                if (status.error().end == WaitEnd::Failed) {
                    watched.exit = std::unexpected(status.error().error);
                    return watched;
                }
                check = status.error().end == WaitEnd::TimedOut;
            }
        }
        if (!check || token.cancelled()) {
            watched.cancelled = true;
            watched.exit =
                quit(child, last_size == 0 ? Duration::zero() : opts.quit_grace, tail, stderr_open, clock);
            return watched;
        }

        const std::uint64_t size = zuv_record::file_size(path);
        const auto now = clock.monotonic();
        if (size > last_size) {
            emit(Phase::Recording, total + size, speed_of(size - last_size, now - last_tick));
            last_size = size;
            watched.last_growth = now;
        } else if (now - watched.last_growth >= opts.stall_timeout) {
            watched.stalled = true;
            watched.exit =
                quit(child, std::min(opts.quit_grace, opts.timings.stall_quit_cap), tail, stderr_open, clock);
            return watched;
        }
        last_tick = now;
        next_check += std::chrono::duration_cast<Clock::Monotonic::duration>(opts.timings.check_interval);
        if (next_check <= now) next_check = now + opts.timings.check_interval;  // fell behind: no burst
    }
}

bool Recorder::keep_or_delete(const std::string& segment) {
    const auto path = dir() / segment;
    const std::uint64_t size = zuv_record::file_size(path);
    if (size < kKeepBytes) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return false;
    }
    total += size;
    segments.push_back(segment);
    return true;
}

CaptureResult Recorder::classify(const Watched& watched, bool kept, const std::string& tail) const {
    const bool failed = !watched.exit || !watched.exit->success();
    if (failed && !watched.stalled) {
        if (auto reason = disk_problem(tail))
            return std::unexpected(Error::Write{std::move(*reason), std::nullopt});
    }
    if (kept)
        return Capture::of(watched.last_growth - watched.start >= opts.timings.long_span
                               ? Capture::Kind::Long
                               : Capture::Kind::Short);
    if (watched.stalled) return Capture::failed("the stream sent no data");
    if (!tail.empty()) return Capture::failed(tail);
    return Capture::failed("the stream is empty");
}

std::optional<std::string> Recorder::disk_problem(std::string_view tail) const {
    const auto test = dir() / kWriteTest;
    auto written = ffmpeg::write_file(test, std::string(kWriteTestBytes, '\0'));
    std::error_code ignored;
    std::filesystem::remove(test, ignored);
    if (!written) return written.error().message();
    if (tail.find(kNoSpace) != std::string_view::npos) return std::string(kNoSpace);
    return std::nullopt;
}

}  // namespace zuv_record
