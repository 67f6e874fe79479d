#pragma once
// What every caller of ffmpeg shares: the rule for a run that exited with success although its output
// failed, and the bound on a run that shows no sign of life.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zuv/base/cancel.hpp"
#include "zuv/base/clock.hpp"
#include "zuv/base/process.hpp"

namespace zuv_base::ffmpeg {

// Whether ffmpeg's error output reports a failed write of the output named `output` (exactly as it was
// given on the command line: "file:/x/a.mp4", "part_0.mp4"). ffmpeg 5.1 exits with success when writing
// the end of its output fails (a full disk, say) and tells only in a line that begins "Error writing
// trailer of <output>: " or "Error closing file <output>: ". Such a run has failed whatever its exit
// status.
[[nodiscard]] bool output_write_failed(std::string_view err_output, std::string_view output);

// ffmpeg's progress report every half second (`-stats_period`), the sign of life of a probe or a join.
inline constexpr std::string_view kStatsPeriod = "0.5";

using Duration = std::chrono::nanoseconds;

// What keeps one ffmpeg run (a probe or a join) from pinning its job: the longest time it may show no sign
// of life (nothing on its pipes, where a steady progress report arrives, and no change of its read and
// write counters, which also move while it rewrites its output at the end), how often those counters are
// read, the stop that ends it at once, and the clock of both.
struct Bound {
    Duration stall_limit = std::chrono::seconds(60);
    Duration check_interval = std::chrono::seconds(1);
    CancelToken stop{};
    Clock clock = Clock::system();
};

// Why a bounded run was ended before its end (it is killed either way).
enum class Halt {
    NoProgress = 1,  // no sign of life for the stall limit
    Stopped,         // the stop fired
};
[[nodiscard]] const std::error_category& halt_category() noexcept;
[[nodiscard]] std::error_code make_error_code(Halt halt) noexcept;
// The halt that `error` stands for, if it stands for one.
[[nodiscard]] std::optional<Halt> halt_of(const std::error_code& error) noexcept;
// The text of an error of a bounded run: "ffmpeg made no progress for 60 s", "the merge was stopped", or
// the system's text.
[[nodiscard]] std::string error_text(const std::error_code& error, const Bound& bound);

// Reads both outputs of `child` to their end, handing every chunk to its callback (null discards), while
// `bound` holds; a run that shows no sign of life for the stall limit, or whose stop fires, is killed and
// reaped (left to a reaper thread after kReapLimit) and gives its halt.
[[nodiscard]] std::expected<void, std::error_code> read_bounded(Child& child, const Child::OnChunk& on_out,
                                                                const Child::OnChunk& on_err,
                                                                const Bound& bound);

// Waits for the exit of a child whose output has ended, at most kReapLimit on the clock and until the stop;
// past the limit (ETIMEDOUT) or on the stop (Halt::Stopped) the child is killed, and left to a reaper
// thread when it does not end.
[[nodiscard]] std::expected<ExitStatus, std::error_code> await_exit(Child& child, const Bound& bound);

}  // namespace zuv_base::ffmpeg

template <>
struct std::is_error_code_enum<zuv_base::ffmpeg::Halt> : std::true_type {};
