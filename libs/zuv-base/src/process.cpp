#include "zuv/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "zuv/base/files.hpp"
#include "zuv/base/try.hpp"

extern char** environ;

namespace zuv_base {

namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;
// Poll slice used only when the token's wake-up descriptor could not be made.
constexpr int kFallbackSliceMs = 10;

// ---- spawning -------------------------------------------------------------------------------------------

// A descriptor at 3 or above, so that dup'ing it onto a standard stream in the child never collides with
// another stream's descriptor.
std::expected<UniqueFd, std::error_code> above_stdio(UniqueFd fd) {
    if (fd.get() > STDERR_FILENO) return fd;
    const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return std::unexpected(last_error());
    return UniqueFd(moved);
}

struct PipeEnds {
    UniqueFd read;
    UniqueFd write;
};

std::expected<PipeEnds, std::error_code> make_pipe() {
    std::array<int, 2> fds{};
    if (pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(last_error());
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    auto read = ZUV_TRY(above_stdio(std::move(read_end)));
    auto write = ZUV_TRY(above_stdio(std::move(write_end)));
    return PipeEnds{std::move(read), std::move(write)};
}

// What the child's standard descriptor `target` (0, 1 or 2) becomes: the child's end of a new pipe (the
// parent's end goes to `parent_end`), /dev/null, or nothing (an empty descriptor) to inherit this
// process's own. Every descriptor made here is close-on-exec and at 3 or above.
std::expected<UniqueFd, std::error_code> child_end(int target, Stdio how, UniqueFd& parent_end) {
    switch (how) {
        case Stdio::Inherit:
            return UniqueFd();
        case Stdio::Null: {
            return above_stdio(
                ZUV_TRY(open_cloexec("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY)));
        }
        case Stdio::Pipe: {
            auto ends = ZUV_TRY(make_pipe());
            const bool child_reads = target == STDIN_FILENO;
            parent_end = std::move(child_reads ? ends.write : ends.read);
            return std::move(child_reads ? ends.read : ends.write);
        }
    }
    return std::unexpected(errno_code(EINVAL));
}

// The file actions of one spawn and the parent's ends of the pipes they set up. The child's ends live
// here until the spawn has happened and are closed with this object.
class FileActions {
  public:
    FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    // Connects the child's descriptor `target` (0, 1 or 2) as `how` says; the parent's end of a pipe is
    // stored in `parent_end`.
    [[nodiscard]] int connect(int target, Stdio how, UniqueFd& parent_end) {
        auto end = child_end(target, how, parent_end);
        if (!end) return end.error().value();
        if (!*end) return 0;  // inherited
        const int rc = posix_spawn_file_actions_adddup2(&actions_, end->get(), target);
        child_ends_[static_cast<std::size_t>(target)] = std::move(*end);
        return rc;
    }

    // Everything above the standard streams is closed in the child, whether or not it is close-on-exec.
    [[nodiscard]] int close_the_rest() {
        return posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    }

    [[nodiscard]] int chdir(const std::string& dir) {
        return posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
    }

    [[nodiscard]] bool ok() const noexcept { return ok_; }
    [[nodiscard]] const posix_spawn_file_actions_t* get() const noexcept { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
    std::array<UniqueFd, 3> child_ends_;
};

// Spawn attributes: the default signal mask and dispositions, and optionally a new process group.
class SpawnAttrs {
  public:
    SpawnAttrs() { ok_ = posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttrs() {
        if (ok_) posix_spawnattr_destroy(&attr_);
    }
    SpawnAttrs(const SpawnAttrs&) = delete;
    SpawnAttrs& operator=(const SpawnAttrs&) = delete;

    [[nodiscard]] int configure(bool own_group) {
        sigset_t empty;
        sigset_t all;
        sigemptyset(&empty);
        sigfillset(&all);  // every catchable signal back to its default (SIGPIPE above all)
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
        if (int rc = posix_spawnattr_setsigmask(&attr_, &empty)) return rc;
        if (int rc = posix_spawnattr_setsigdefault(&attr_, &all)) return rc;
        if (int rc = posix_spawnattr_setpgroup(&attr_, 0)) return rc;  // 0: the group id is the child's pid
        return posix_spawnattr_setflags(&attr_, flags);
    }

    [[nodiscard]] bool ok() const noexcept { return ok_; }
    [[nodiscard]] const posix_spawnattr_t* get() const noexcept { return &attr_; }

  private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

// A NULL-terminated array of pointers into `strings`, which must outlive it.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// This process's environment with the overrides applied: set where a value is given, removed where not.
std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& overrides) {
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto name = text.substr(0, text.find('='));
        if (!overrides.contains(std::string(name))) env.emplace_back(text);
    }
    for (const auto& [name, value] : overrides) {
        if (value) env.push_back(name + "=" + *value);
    }
    return env;
}

int pidfd_open(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// The program a bare name stands for, searched in this process's PATH as posix_spawnp does; a name with
// a slash is taken as it is.
std::expected<std::string, std::error_code> find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    const std::string_view dirs = path != nullptr && *path != '\0' ? path : "/bin:/usr/bin";
    int error = ENOENT;
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string_view dir = dirs.substr(start, end - start);
        std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            error = EACCES;
        }
        start = end + 1;
    }
    return std::unexpected(errno_code(error));
}

// Starts the program with fork and exec, for children that must die with the spawning thread (the
// parent-death signal cannot be set through posix_spawn). Between fork and exec the child calls only
// async-signal-safe functions; an exec failure comes back as its errno through a close-on-exec pipe.
std::expected<pid_t, std::error_code> fork_exec(const SpawnOpts& opts, std::array<UniqueFd, 3>& ends,
                                                const std::string& program, char* const argv[],
                                                char* const envp[]) {
    auto report = ZUV_TRY(make_pipe());
    const int report_fd = report.write.get();
    const pid_t parent = getpid();
    const char* cwd = opts.cwd ? opts.cwd->c_str() : nullptr;

    // Signals stay blocked across the fork, so no handler of this program runs in the child.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = fork();
    if (pid == 0) {
        auto fail = [report_fd] {
            const int e = errno;
            [[maybe_unused]] auto n = ::write(report_fd, &e, sizeof e);
            _exit(127);
        };
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
        if (getppid() != parent) _exit(127);  // the parent is already gone
        if (opts.own_group && setpgid(0, 0) != 0) fail();
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            (void)sigaction(sig, &dfl, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and reserved ones
        }
        for (int target = 0; target < 3; ++target) {
            const int fd = ends[static_cast<std::size_t>(target)].get();
            if (fd >= 0 && dup2(fd, target) < 0) fail();
        }
        // Everything above the standard streams goes but the report pipe, which exec closes.
        if (report_fd > STDERR_FILENO + 1)
            (void)close_range(STDERR_FILENO + 1, static_cast<unsigned>(report_fd) - 1, 0);
        (void)close_range(static_cast<unsigned>(report_fd) + 1, ~0U, 0);
        if (cwd != nullptr && chdir(cwd) != 0) fail();
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(program.c_str(), argv, envp);
        fail();
    }
    const int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return std::unexpected(errno_code(fork_errno));

    report.write.reset();
    int child_errno = 0;
    ssize_t n = 0;
    while ((n = ::read(report.read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        // The child never ran the program and has exited: collect it here.
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
        }
        return std::unexpected(errno_code(child_errno));
    }
    return pid;
}

// ---- waiting --------------------------------------------------------------------------------------------

enum class Wake {
    Ready,      // a descriptor is ready
    Cancelled,  // the token fired
    TimedOut,   // the deadline passed
};

// Waits until one of `fds` is ready, the token fires or the deadline on the clock passes; the token is
// looked at first, then the deadline, so a busy descriptor never hides either.
Wake poll_until(std::vector<pollfd>& fds, const WakeFd& wake, const CancelToken& token,
                std::optional<Clock::TimePoint> deadline, const PollClock& clock) {
    const std::size_t watched = fds.size();
    if (wake.fd() >= 0) fds.push_back(pollfd{wake.fd(), POLLIN, 0});
    if (clock.fd() >= 0) fds.push_back(pollfd{clock.fd(), POLLIN, 0});
    // Without a wake-up descriptor for the token (or for a manual clock's moves) poll in short slices.
    const bool sliced = wake.fd() < 0 || (clock.clock().jumps && clock.fd() < 0);
    Wake result = Wake::Ready;
    for (;;) {
        if (token.cancelled()) {
            result = Wake::Cancelled;
            break;
        }
        if (deadline && clock.clock().monotonic() >= *deadline) {
            result = Wake::TimedOut;
            break;
        }
        for (auto& p : fds) p.revents = 0;
        int ms = clock.timeout_ms(deadline);
        if (sliced) ms = ms < 0 ? kFallbackSliceMs : std::min(ms, kFallbackSliceMs);
        const int n = poll(fds.data(), fds.size(), ms);
        if (clock.fd() >= 0 && fds.back().revents != 0) clock.clear();
        // An error (EINTR, or ENOMEM that may pass) or a time-out goes round to the checks above.
        if (n > 0 && std::any_of(fds.begin(), fds.begin() + static_cast<std::ptrdiff_t>(watched),
                                 [](const pollfd& p) { return p.revents != 0; }))
            break;
    }
    fds.resize(watched);
    return result;
}

ExitStatus status_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return ExitStatus{.code = info.si_status, .signal = 0};
    return ExitStatus{.code = -1, .signal = info.si_status};
}

// Blocks until the process has ended, leaving it to be reaped.
std::error_code await_exit(pid_t pid) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) return last_error();
    }
    return {};
}

}  // namespace

// ---- Child ----------------------------------------------------------------------------------------------

struct Child::Impl {
    pid_t pid = -1;
    bool own_group = false;
    UniqueFd pidfd;  // readable once the process has ended
    UniqueFd in;
    UniqueFd out;
    UniqueFd err;
    std::error_code out_error;  // what closed `out` or `err` before its end of file
    std::error_code err_error;

    std::mutex mutex;     // orders reaping against signalling
    bool reaped = false;  // by us (then `status` is set) or by someone else (a failed wait)
    std::optional<ExitStatus> status;

    void signal_kill() noexcept {
        std::lock_guard lock(mutex);
        if (status) return;  // collected: the pid and the group id may belong to someone else by now
        // A group whose leader someone else reaped keeps its id while any member lives, and those members
        // are what a kill after a failed wait is for.
        if (own_group) ::kill(-pid, SIGKILL);
        // Also the child itself, in case it has left its group.
        if (!reaped) ::kill(pid, SIGKILL);
    }

    // The exit status when the process has ended (reaping it the first time), nothing while it runs.
    std::expected<std::optional<ExitStatus>, std::error_code> try_collect() {
        std::lock_guard lock(mutex);
        if (status) return status;
        if (reaped) return std::unexpected(errno_code(ECHILD));
        siginfo_t info{};
        int rc = 0;
        while ((rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG)) != 0 &&
               errno == EINTR) {
        }
        if (rc != 0) {
            const auto error = last_error();
            // Someone else reaped it (SIGCHLD ignored, say): never signal that pid again.
            if (error.value() == ECHILD) reaped = true;
            return std::unexpected(error);
        }
        if (info.si_pid == 0) return std::nullopt;
        reaped = true;
        status = status_of(info);
        return status;
    }

    // Reads one chunk from `fd` into `buffer` and hands it on; closes `fd` at end of file or on an error,
    // which goes to `error`.
    static void read_chunk(UniqueFd& fd, std::error_code& error, std::vector<char>& buffer,
                           const OnChunk& on_chunk) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n > 0) {
            if (on_chunk) on_chunk(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
        } else if (n == 0) {
            fd.reset();
        } else if (errno != EINTR && errno != EAGAIN) {
            error = last_error();
            fd.reset();
        }
    }
};

Child::Child(pid_t pid, std::unique_ptr<Impl> impl) noexcept : pid_(pid), impl_(std::move(impl)) {}

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), impl_(std::move(other.impl_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Child::~Child() {
    kill_and_reap();
}

std::expected<Child, std::error_code> Child::spawn(const SpawnOpts& opts) {
    if (opts.argv.empty() || opts.argv.front().empty()) return std::unexpected(errno_code(EINVAL));

    auto impl = std::make_unique<Impl>();
    impl->own_group = opts.own_group;

    std::vector<std::string> argv_storage = opts.argv;
    std::vector<std::string> env_storage = child_environment(opts.env);
    const auto argv = c_strings(argv_storage);
    const auto envp = c_strings(env_storage);
    pid_t pid = -1;
    if (opts.die_with_parent) {
        const auto program = ZUV_TRY(find_program(opts.argv.front()));
        std::array<UniqueFd, 3> ends;
        const std::array<Stdio, 3> how{opts.in, opts.out, opts.err};
        std::array<UniqueFd*, 3> parent_ends{&impl->in, &impl->out, &impl->err};
        for (std::size_t i = 0; i < 3; ++i) {
            ends[i] = ZUV_TRY(child_end(static_cast<int>(i), how[i], *parent_ends[i]));
        }
        pid = ZUV_TRY(fork_exec(opts, ends, program, argv.data(), envp.data()));
    } else {
        FileActions actions;
        SpawnAttrs attrs;
        if (!actions.ok() || !attrs.ok()) return std::unexpected(errno_code(ENOMEM));
        int rc = actions.connect(STDIN_FILENO, opts.in, impl->in);
        if (rc == 0) rc = actions.connect(STDOUT_FILENO, opts.out, impl->out);
        if (rc == 0) rc = actions.connect(STDERR_FILENO, opts.err, impl->err);
        if (rc == 0) rc = actions.close_the_rest();
        if (rc == 0 && opts.cwd) rc = actions.chdir(*opts.cwd);
        if (rc == 0) rc = attrs.configure(opts.own_group);
        if (rc != 0) return std::unexpected(errno_code(rc));
        const bool search_path = opts.argv.front().find('/') == std::string::npos;
        rc = (search_path ? posix_spawnp : posix_spawn)(&pid, argv.front(), actions.get(), attrs.get(),
                                                        argv.data(), envp.data());
        if (rc != 0) return std::unexpected(errno_code(rc));
    }
    impl->pid = pid;

    impl->pidfd = UniqueFd(pidfd_open(pid));  // pidfds are always close-on-exec
    if (!impl->pidfd) {
        const auto error = last_error();
        impl->signal_kill();
        (void)await_exit(pid);
        (void)impl->try_collect();
        return std::unexpected(error);
    }
    return Child(pid, std::move(impl));
}

std::expected<void, std::error_code> Child::write_stdin(std::span<const char> data) {
    if (!impl_ || !impl_->in) return std::unexpected(errno_code(EBADF));
    return write_all(impl_->in.get(), {data.data(), data.size()});
}

void Child::close_stdin() noexcept {
    if (impl_) impl_->in.reset();
}

ReadEnd Child::read_output(const OnChunk& on_out, const OnChunk& on_err, const CancelToken& token,
                           std::optional<Clock::TimePoint> deadline, const Clock& clock) {
    if (!impl_) return ReadEnd::Eof;
    const WakeFd wake(token);
    const PollClock poll_clock(clock);
    std::vector<char> buffer(kReadBuffer);
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        if (impl_->out) fds.push_back(pollfd{impl_->out.get(), POLLIN, 0});
        if (impl_->err) fds.push_back(pollfd{impl_->err.get(), POLLIN, 0});
        if (fds.empty()) return ReadEnd::Eof;
        switch (poll_until(fds, wake, token, deadline, poll_clock)) {
            case Wake::Cancelled:
                return ReadEnd::Cancelled;
            case Wake::TimedOut:
                return ReadEnd::TimedOut;
            case Wake::Ready:
                break;
        }
        // One read per ready pipe and round, so neither stream starves the other.
        for (const auto& p : fds) {
            if (p.revents == 0) continue;
            if (impl_->out && p.fd == impl_->out.get()) {
                Impl::read_chunk(impl_->out, impl_->out_error, buffer, on_out);
            } else {
                Impl::read_chunk(impl_->err, impl_->err_error, buffer, on_err);
            }
        }
    }
}

std::error_code Child::out_error() const noexcept {
    return impl_ ? impl_->out_error : std::error_code();
}

std::error_code Child::err_error() const noexcept {
    return impl_ ? impl_->err_error : std::error_code();
}

void Child::kill() noexcept {
    if (impl_) impl_->signal_kill();
}

std::expected<ExitStatus, std::error_code> Child::wait() {
    if (!impl_) return std::unexpected(errno_code(ECHILD));
    for (;;) {
        const auto now = ZUV_TRY(impl_->try_collect());
        if (now) return *now;
        // ECHILD here means another thread reaped it meanwhile: the next round returns its status.
        if (auto error = await_exit(pid_); error && error.value() != ECHILD) return std::unexpected(error);
    }
}

std::expected<ExitStatus, WaitError> Child::wait(const CancelToken& token,
                                                 std::optional<Clock::TimePoint> deadline,
                                                 const Clock& clock) {
    if (!impl_) return std::unexpected(WaitError{WaitEnd::Failed, errno_code(ECHILD)});
    const WakeFd wake(token);
    const PollClock poll_clock(clock);
    std::vector<pollfd> fds;
    for (;;) {
        // An exit that is already there wins over a token that fired at the same time.
        auto now = impl_->try_collect();
        if (!now) return std::unexpected(WaitError{WaitEnd::Failed, now.error()});
        if (*now) return **now;
        fds.assign(1, pollfd{impl_->pidfd.get(), POLLIN, 0});
        switch (poll_until(fds, wake, token, deadline, poll_clock)) {
            case Wake::Ready:
                break;
            case Wake::Cancelled:
            case Wake::TimedOut: {
                // The process may have ended in the same instant: its exit still wins.
                auto late = impl_->try_collect();
                if (late && *late) return **late;
                return std::unexpected(
                    WaitError{token.cancelled() ? WaitEnd::Cancelled : WaitEnd::TimedOut, {}});
            }
        }
    }
}

std::optional<ExitStatus> Child::try_wait() {
    if (!impl_) return std::nullopt;
    auto now = impl_->try_collect();
    return now ? *now : std::nullopt;
}

void Child::kill_and_reap() noexcept {
    const Clock& real = Clock::system();
    kill_and_reap(real.monotonic() + kReapLimit, real);
}

void Child::kill_and_reap(Clock::TimePoint give_up, const Clock& clock) noexcept {
    if (!impl_) return;
    kill();
    try {
        auto ended = wait(CancelToken(), give_up, clock);
        // Reaped, or not ours to reap any more.
        if (ended || ended.error().end != WaitEnd::TimedOut) return;
    } catch (...) {
        // No memory for the wait: the reaper thread below waits instead.
    }
    // Still there: a thread of its own reaps it whenever it ends, so no zombie is left behind.
    try {
        std::thread([impl = std::move(impl_)] {
            (void)await_exit(impl->pid);
            (void)impl->try_collect();
        }).detach();
    } catch (...) {
        static_cast<void>(impl_.release());  // no thread to be had: leave the process to the kernel
    }
}

std::string ExitStatus::describe() const {
    return signal != 0 ? "signal " + std::to_string(signal) : "exit status " + std::to_string(code);
}

std::expected<RunResult, std::error_code> run_to_end(const SpawnOpts& opts, const CancelToken& token,
                                                     std::optional<Clock::TimePoint> deadline,
                                                     const Clock& clock) {
    auto child = ZUV_TRY(Child::spawn(opts));
    RunResult result;
    auto append_to = [](std::string& text) {
        return [&text](std::span<const char> chunk) { text.append(chunk.data(), chunk.size()); };
    };
    result.end = child.read_output(append_to(result.out), append_to(result.err), token, deadline, clock);
    if (result.end == ReadEnd::Eof) {
        // The pipes can close before the process ends; the token and the deadline still hold.
        auto status = child.wait(token, deadline, clock);
        if (status) {
            result.status = *status;
        } else if (status.error().end == WaitEnd::Failed) {
            result.wait_failed = status.error().error;
        } else {
            result.end = status.error().end == WaitEnd::Cancelled ? ReadEnd::Cancelled : ReadEnd::TimedOut;
        }
    }
    if (!result.status) child.kill_and_reap();
    return result;
}

}  // namespace zuv_base
