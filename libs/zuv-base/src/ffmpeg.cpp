/*
 * Helps run ffmpeg as a child process: it spots failed output writes in its error text, defines a
 * Halt error category for stops and stalls, and bounds the reading and reaping. read_bounded reads
 * the output in slices and counts any output chunk, or any change in the child's /proc io
 * counters, as a sign of life. It kills the child when no sign is seen within the stall limit or
 * when the stop token fires. await_exit then waits for the exit under kReapLimit and kills the
 * child if it does not come.
 */
#include "zuv/base/ffmpeg.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "zuv/base/files.hpp"

namespace zuv_base::ffmpeg {

bool output_write_failed(std::string_view err_output, std::string_view output) {
    static constexpr std::array<std::string_view, 2> kWriteFailures = {"Error writing trailer of ",
                                                                       "Error closing file "};
    for (const std::string_view failure : kWriteFailures) {
        const std::string line = std::string(failure) + std::string(output) + ": ";
        // A match must start a line and be followed by the path and ": ", as in "Error closing
        // file out.mp4: …"; searching again from at + 1 tries later hits.
        for (std::size_t at = err_output.find(line); at != std::string_view::npos;
             at = err_output.find(line, at + 1)) {
            if (at == 0 || err_output[at - 1] == '\n') return true;
        }
    }
    return false;
}

const std::error_category& halt_category() noexcept {
    struct Category : std::error_category {
        [[nodiscard]] const char* name() const noexcept override { return "ffmpeg::Halt"; }
        [[nodiscard]] std::string message(int value) const override {
            // Any value other than NoProgress reads as a stop.
            return static_cast<Halt>(value) == Halt::NoProgress ? "ffmpeg made no progress"
                                                                : "the merge was stopped";
        }
    };
    static const Category category;
    return category;
}

std::error_code make_error_code(Halt halt) noexcept {
    return {static_cast<int>(halt), halt_category()};
}

std::optional<Halt> halt_of(const std::error_code& error) noexcept {
    // A code from another category is not a halt, even when its value matches.
    if (error.category() != halt_category()) return std::nullopt;
    return static_cast<Halt>(error.value());
}

std::string error_text(const std::error_code& error, const Bound& bound) {
    if (halt_of(error) != Halt::NoProgress) return error.message();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound.stall_limit).count();
    return error.message() + " for " +
           (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
}

namespace {

// The child's read and write counters (its /proc io file), empty when they cannot be read; any change is a
// sign of life, also where ffmpeg prints nothing (the rewrite of an MP4 file for +faststart, at its end).
std::string io_counters(pid_t pid) {
    auto text = read_prefix("/proc/" + std::to_string(pid) + "/io", 4096);
    return text ? std::move(*text) : std::string();
}

}  // namespace

std::expected<void, std::error_code> read_bounded(Child& child, const Child::OnChunk& on_out,
                                                  const Child::OnChunk& on_err, const Bound& bound) {
    const Clock& clock = bound.clock;
    const auto stall = std::chrono::duration_cast<Clock::Monotonic::duration>(bound.stall_limit);
    const auto check = std::chrono::duration_cast<Clock::Monotonic::duration>(
        std::max(bound.check_interval, Duration(std::chrono::milliseconds(1))));
    auto last_life = clock.monotonic();
    auto alive = [&](const Child::OnChunk& on_chunk) {
        // Each chunk on either stream stamps last_life before the caller's callback, if any, runs.
        return Child::OnChunk([&, on_chunk](std::span<const char> chunk) {
            last_life = clock.monotonic();
            if (on_chunk) on_chunk(chunk);
        });
    };
    const auto out = alive(on_out);
    const auto err = alive(on_err);
    std::string counters = io_counters(child.pid());
    for (;;) {
        // Wakes at the next check or when the stall limit would run out, whichever is sooner; with
        // a 1 s check, a 10 s limit and the last sign 9.5 s ago, that is in 0.5 s.
        const auto wake = std::min(clock.monotonic() + check, last_life + stall);
        const auto end = child.read_output(out, err, bound.stop, wake, clock);
        if (end == ReadEnd::Eof) return {};
        if (end == ReadEnd::Cancelled) {
            child.kill_and_reap(clock.monotonic() + kReapLimit, clock);
            return std::unexpected(make_error_code(Halt::Stopped));
        }
        // The counters are compared after every wake, timeout included.
        if (auto now = io_counters(child.pid()); now != counters) {
            counters = std::move(now);
            last_life = clock.monotonic();
        }
        if (clock.monotonic() - last_life >= stall) {
            child.kill_and_reap(clock.monotonic() + kReapLimit, clock);
            return std::unexpected(make_error_code(Halt::NoProgress));
        }
    }
}

std::expected<ExitStatus, std::error_code> await_exit(Child& child, const Bound& bound) {
    // One deadline covers both the wait and any kill after it.
    const auto give_up = bound.clock.monotonic() + kReapLimit;
    auto status = child.wait(bound.stop, give_up, bound.clock);
    if (status) return *status;
    // A failed wait is reported as is, without a kill; a timeout kills the child and gives
    // timed_out.
    if (status.error().end == WaitEnd::Failed) return std::unexpected(status.error().error);
    child.kill_and_reap(give_up, bound.clock);
    if (status.error().end == WaitEnd::Cancelled) return std::unexpected(make_error_code(Halt::Stopped));
    return std::unexpected(std::make_error_code(std::errc::timed_out));
}

}  // namespace zuv_base::ffmpeg
