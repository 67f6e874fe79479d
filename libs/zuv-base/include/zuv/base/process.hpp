#pragma once
// Child processes: started from an argument vector (never through a shell), optionally as the leader of a
// process group of their own, with piped standard streams, and by default bound to end, with everything
// they start, when this program ends.
//
// The child starts with a clean descriptor table (only its three standard streams), the default signal
// mask and default signal dispositions. Only this child's pid (or its keeper's, below) is ever waited
// for (its pidfd, or waitid on the pid) and reaped; the program installs no SIGCHLD handler and never
// waits for "any child". A `Child` that is destroyed while its process still runs kills it (its group,
// when it leads one) and reaps it. Waits with a deadline read it on an injected clock.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "zuv/base/cancel.hpp"
#include "zuv/base/clock.hpp"

namespace zuv_base {

// What a standard stream of the child is connected to.
enum class Stdio {
    Null,     // /dev/null
    Pipe,     // a pipe to this process
    Inherit,  // this process's own stream
};

// The default drain limit of a child (SpawnOpts::drain_limit).
inline constexpr std::chrono::seconds kDrainLimit{2};

struct SpawnOpts {
    // argv[0] is the program: a path, or a bare name searched in this process's PATH.
    std::vector<std::string> argv;
    std::optional<std::string> cwd;
    // Variables to set (or, with no value, to remove) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> env;
    // Make the child the leader of a new process group, so that `kill` reaches its children too.
    bool own_group = false;
    // The child and every process it starts, in any group or session, end with this program: a keeper
    // between the two (zuv-keeper of the resource folder, the child's parent and the subreaper of its
    // descendants) SIGKILLs them all and reaps them when this program ends in any way (a crash or kill -9
    // too), when `kill` is called, and when the child itself ends (what it left running goes with it).
    // Otherwise it is transparent: `pid` is the child's, the exit status, the streams, the working folder
    // and the environment are the child's. Turn it off (the child is then this program's own child) only
    // where the child's own descendants must outlive it: a test that plays the parent of a program and
    // looks at what that program leaves.
    bool die_with_parent = true;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Pipe;
    Stdio err = Stdio::Pipe;
    // How long reads of the output go on once the child has ended while something else (a process it
    // left, or one its keeper could not end) still holds a pipe open; and how long a wait gives a keeper
    // that does not report the ended child's status (a stopped one) before it is woken, then killed.
    // Timed on the real clock, whatever clock a wait's deadline is on.
    std::chrono::milliseconds drain_limit = kDrainLimit;
};

struct ExitStatus {
    int code = -1;   // exit code, or -1 when a signal ended the process
    int signal = 0;  // the signal that ended it, else 0
    [[nodiscard]] bool success() const noexcept { return signal == 0 && code == 0; }
    // "exit status 1" / "signal 9", for messages.
    [[nodiscard]] std::string describe() const;
};

// How long a kill waits for the process to end before it leaves the reaping to a thread of its own: SIGKILL
// takes effect at once unless the process is stuck in the kernel (on a dead network file system, say).
inline constexpr std::chrono::seconds kReapLimit{5};

// How a read of the child's output ended.
enum class ReadEnd {
    Eof,        // both pipes reached end of file
    Cancelled,  // the token fired
    TimedOut,   // the deadline passed
};

// Why a wait for the child's end returned without its exit status.
enum class WaitEnd {
    Cancelled,  // the token fired
    TimedOut,   // the deadline passed
    Failed,     // the wait itself failed (see the error code)
};
struct WaitError {
    WaitEnd end;
    std::error_code error;  // set for Failed
};

// A Child may be moved to and used on any thread. One thread at a time reads, writes or waits; `kill`,
// `try_wait` and the waits may also be called from another thread at the same time (a stop on another
// thread kills the child while this one waits). Reaping and signalling exclude each other, so the pid is
// never signalled once its status has been collected.
class Child {
  public:
    using OnChunk = std::function<void(std::span<const char>)>;

    // Starts the program. Fails with the errno of the spawn (ENOENT for a missing program, EACCES …).
    [[nodiscard]] static std::expected<Child, std::error_code> spawn(const SpawnOpts& opts);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    // The pid of the child's keeper, -1 for a child started without one.
    [[nodiscard]] pid_t keeper() const noexcept;

    // Writes all of `data` to the child's stdin pipe (blocking); fails with EPIPE when it has gone (this
    // program ignores SIGPIPE). Another thread may write while this one reads the output.
    [[nodiscard]] std::expected<void, std::error_code> write_stdin(std::span<const char> data);
    void close_stdin() noexcept;

    // Reads stdout and stderr together with poll until both reach end of file, the token fires or the
    // deadline passes, handing every chunk to its callback (null callbacks discard). Both pipes are always
    // drained, so a child that writes a lot to either never blocks. A pipe is closed at its end of file
    // (or a read error, which `out_error` / `err_error` then give); once both have ended the result is
    // Eof, also when the token has fired meanwhile. Once the child has ended, the reads go on for the
    // drain limit at most: then the pipes are closed and the result is Eof, whoever still holds them.
    ReadEnd read_output(const OnChunk& on_out, const OnChunk& on_err, const CancelToken& token,
                        std::optional<Clock::TimePoint> deadline = std::nullopt,
                        const Clock& clock = Clock::system());
    // The read error that closed the stdout or stderr pipe; none while it is open or after its end of
    // file.
    [[nodiscard]] std::error_code out_error() const noexcept;
    [[nodiscard]] std::error_code err_error() const noexcept;

    // SIGKILL to the process, or to its whole group (and the process itself, in case it left the group)
    // when it leads one; a kept child's keeper is woken (should it be stopped) and its lifeline closed,
    // so that it kills every descendant too, then ends: what the keeper cannot reach any more goes by
    // the signals sent here. Does nothing once its exit status has been collected; when someone else
    // reaped it (a wait failed with ECHILD), only its group is signalled.
    void kill() noexcept;

    // Waits for the process to end and reaps it. Once reaped, every wait gives the collected status.
    [[nodiscard]] std::expected<ExitStatus, std::error_code> wait();
    // Waits until the process ends, the token fires or the deadline passes; the process is left running
    // (not killed) when the wait ends early, and the error says why. An exit that has already happened
    // wins over a token that has fired.
    [[nodiscard]] std::expected<ExitStatus, WaitError> wait(
        const CancelToken& token, std::optional<Clock::TimePoint> deadline = std::nullopt,
        const Clock& clock = Clock::system());
    // The exit status when the process has already ended (reaping it), else nothing.
    [[nodiscard]] std::optional<ExitStatus> try_wait();

    // Kills and reaps; the same as destruction, but explicit. A process that does not end within
    // kReapLimit of SIGKILL is left to a reaper thread of its own instead of blocking the caller.
    void kill_and_reap() noexcept;
    // The same, waiting for the end until `give_up` on the clock (at once to the reaper thread when it has
    // passed).
    void kill_and_reap(Clock::TimePoint give_up, const Clock& clock) noexcept;

  private:
    struct Impl;
    Child(pid_t pid, std::unique_ptr<Impl> impl) noexcept;

    pid_t pid_ = -1;
    std::unique_ptr<Impl> impl_;  // null only in a moved-from Child
};

// Runs a program to its end, collecting both outputs whole; the process is killed when the token fires or
// the deadline passes (no status then, and `end` says which). For short helper runs such as a version
// check.
struct RunResult {
    std::optional<ExitStatus> status;
    std::string out;
    std::string err;
    ReadEnd end = ReadEnd::Eof;
    std::error_code wait_failed;  // set when waiting for the exit failed (no status then either)
};
[[nodiscard]] std::expected<RunResult, std::error_code> run_to_end(
    const SpawnOpts& opts, const CancelToken& token, std::optional<Clock::TimePoint> deadline = std::nullopt,
    const Clock& clock = Clock::system());

}  // namespace zuv_base
