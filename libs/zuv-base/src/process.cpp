#include "zuv/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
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

// ---- the supervisor -------------------------------------------------------------------------------------
//
// A child that must end with this program is started through a supervisor: a forked copy of this program
// that never runs any other code. It becomes a child subreaper (every orphan among the child's
// descendants is handed to it), starts the real child, and holds the read end of a lifeline pipe whose
// write end only this program holds. When the lifeline breaks (this program ended, however, or `kill`
// closed it) or the child ends, it SIGKILLs the child, its group and every descendant that is left,
// reaps them all, and then ends the way the child ended, so that its exit status is the child's.
//
// The supervisor is forked from a program with many threads: it may only make async-signal-safe calls
// for its whole life (no allocation, no locks, nothing of the C++ library but plain algorithms on
// arrays), so everything it needs is prepared before the fork. It shares this program's memory
// copy-on-write, so it holds the old copy of every page the program changes while the child runs.

// What the supervisor needs, prepared before the fork.
struct Launch {
    const char* program = nullptr;  // a path (PATH is searched before the fork)
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;
    bool own_group = false;
    std::array<int, 3> ends{-1, -1, -1};  // the child's standard streams; -1 inherits this process's
    int report = -1;                      // write end: records for the spawning side
    int lifeline = -1;                    // read end
};

// A record on the report pipe; writes of this size are atomic, so records of the supervisor and of the
// child never mix.
struct Record {
    enum Kind : int { Pid, Errno };
    int kind;
    int value;
};

// Ends a forked process at once, with none of the program's exit work: no exit handlers, and no
// sanitizer's finish, which would report the parent's threads as leaked and change the status.
[[noreturn]] void exit_now(int status) {
    ::syscall(SYS_exit_group, status);
    __builtin_unreachable();
}

void send(int fd, Record record) {
    [[maybe_unused]] auto n = ::write(fd, &record, sizeof record);
}

[[noreturn]] void fail(int report) {
    send(report, {Record::Errno, errno});
    exit_now(127);
}

// Closes every descriptor above the standard streams but those in `keep` (each at 3 or above, or -1).
template <std::size_t N>
void close_all_but(std::array<int, N> keep) {
    std::sort(keep.begin(), keep.end());  // std::sort on a small array of ints allocates nothing
    unsigned from = STDERR_FILENO + 1;
    for (const int fd : keep) {
        if (fd < static_cast<int>(from)) continue;
        if (static_cast<unsigned>(fd) > from) (void)close_range(from, static_cast<unsigned>(fd) - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
    }
    (void)close_range(from, ~0U, 0);
}

// The real child, between its fork and exec.
[[noreturn]] void exec_child(const Launch& l, pid_t supervisor, int report) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(report);  // should the supervisor itself be killed
    if (getppid() != supervisor) exit_now(127);
    if (l.own_group && setpgid(0, 0) != 0) fail(report);
    for (int target = 0; target < 3; ++target) {
        const int fd = l.ends[static_cast<std::size_t>(target)];
        if (fd >= 0 && dup2(fd, target) < 0) fail(report);
    }
    // Everything above the standard streams goes but the report pipe, which exec closes.
    close_all_but(std::array<int, 1>{report});
    if (l.cwd != nullptr && chdir(l.cwd) != 0) fail(report);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(l.program, l.argv, l.envp);
    fail(report);
}

// SIGKILLs every child of the supervisor; false when the list cannot be read.
bool kill_children() {
    const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::array<char, 4096> buffer{};
    long pid = 0;
    bool digits = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[static_cast<std::size_t>(i)];
            if (c >= '0' && c <= '9') {
                pid = pid * 10 + (c - '0');
                digits = true;
            } else {
                if (digits) ::kill(static_cast<pid_t>(pid), SIGKILL);
                pid = 0;
                digits = false;
            }
        }
    }
    if (digits) ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::close(fd);
    return true;
}

// Ends the supervisor the way the child ended.
[[noreturn]] void end_like(const siginfo_t& ended) {
    if (ended.si_code == CLD_EXITED) exit_now(ended.si_status);
    const int sig = ended.si_status;
    const rlimit no_core{0, 0};
    (void)setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    (void)sigaction(sig, &dfl, nullptr);
    (void)::kill(getpid(), sig);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    sigprocmask(SIG_UNBLOCK, &just, nullptr);
    exit_now(128 + sig);  // a signal whose default does not end a process
}

// The supervisor's life, from the fork on. Every signal is blocked on entry.
[[noreturn]] void supervise(const Launch& l) {
    // First of all the descriptors of this program, other lifelines among them, which must not be held
    // here.
    close_all_but(std::array<int, 5>{l.ends[0], l.ends[1], l.ends[2], l.report, l.lifeline});
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        (void)sigaction(sig, &dfl, nullptr);  // SIGCHLD above all: an ignored one would reap for us
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail(l.report);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    const int exits = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    if (exits < 0) fail(l.report);

    const pid_t supervisor = getpid();
    const pid_t child = _Fork();
    if (child < 0) fail(l.report);
    if (child == 0) exec_child(l, supervisor, l.report);
    send(l.report, {Record::Pid, child});
    // From here on the supervisor holds none of the child's streams, so their ends of file are the
    // child's, and none of this program's.
    close_all_but(std::array<int, 2>{exits, l.lifeline});
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int target = 0; target < 3 && null >= 0; ++target) (void)dup2(null, target);
    if (null > STDERR_FILENO) ::close(null);

    siginfo_t status{};
    bool ended = false;
    // Orphans that end are reaped as they come; the child's end or a broken lifeline ends the watch.
    std::array<pollfd, 2> fds{pollfd{l.lifeline, POLLIN, 0}, pollfd{exits, POLLIN, 0}};
    for (;;) {
        siginfo_t info{};
        while (waitid(P_ALL, 0, &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
            if (info.si_pid == child) {
                status = info;
                ended = true;
            }
            info = siginfo_t{};
        }
        if (ended) break;
        fds[0].revents = fds[1].revents = 0;
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents != 0) break;
        std::array<signalfd_siginfo, 8> drained{};
        while (::read(exits, drained.data(), sizeof drained) > 0) {
        }
    }

    // The child first (its status is the one to give), then whatever it left: every child of the
    // supervisor is killed, and each one reaped hands its own children to the supervisor to kill next.
    if (!ended) {
        if (l.own_group) ::kill(-child, SIGKILL);  // not reaped yet, so the group id is still the child's
        ::kill(child, SIGKILL);
        while (waitid(P_PID, static_cast<id_t>(child), &status, WEXITED) != 0 && errno == EINTR) {
        }
    }
    for (;;) {
        const bool listed = kill_children();
        // Without the list (no /proc) only the ended are reaped: waiting for a live one could last.
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | (listed ? 0 : WNOHANG)) != 0) {
            if (errno == EINTR) continue;
            break;  // ECHILD: nothing is left
        }
        if (info.si_pid == 0) break;
    }
    end_like(status);
}

// Starts the program through a supervisor (above) and gives the supervisor's pid and the child's; the
// write end of the lifeline goes to `lifeline`.
struct Supervised {
    pid_t supervisor;
    pid_t child;
};
std::expected<Supervised, std::error_code> spawn_supervised(const SpawnOpts& opts,
                                                            std::array<UniqueFd, 3>& ends,
                                                            const std::string& program, char* const argv[],
                                                            char* const envp[], UniqueFd& lifeline) {
    auto report = ZUV_TRY(make_pipe());
    auto life = ZUV_TRY(make_pipe());
    Launch launch;
    launch.program = program.c_str();
    launch.argv = argv;
    launch.envp = envp;
    launch.cwd = opts.cwd ? opts.cwd->c_str() : nullptr;
    launch.own_group = opts.own_group;
    for (std::size_t i = 0; i < 3; ++i) launch.ends[i] = ends[i].get();
    launch.report = report.write.get();
    launch.lifeline = life.read.get();

    // Signals stay blocked across the fork, so no handler of this program runs in the supervisor.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = fork();
    if (pid == 0) supervise(launch);
    const int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return std::unexpected(errno_code(fork_errno));

    report.write.reset();
    life.read.reset();
    // The child's pid comes from the supervisor, an exec failure from the child: until the end of file,
    // which comes with the child's exec and the supervisor's closing of its end.
    pid_t child = -1;
    int failure = 0;
    std::array<Record, 4> records{};
    std::size_t have = 0;  // bytes in `records`
    for (;;) {
        const ssize_t n =
            ::read(report.read.get(), reinterpret_cast<char*>(records.data()) + have, sizeof records - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
        const std::size_t whole = have / sizeof(Record);
        for (std::size_t i = 0; i < whole; ++i) {
            if (records[i].kind == Record::Pid) child = records[i].value;
            if (records[i].kind == Record::Errno && failure == 0) failure = records[i].value;
        }
        const std::size_t rest = have % sizeof(Record);
        std::memmove(records.data(), reinterpret_cast<char*>(records.data()) + whole * sizeof(Record), rest);
        have = rest;
    }
    if (failure != 0 || child < 0) {
        // The child never ran the program, so the supervisor has ended or is ending: collect it here.
        life.write.reset();
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
        }
        return std::unexpected(errno_code(failure != 0 ? failure : ECHILD));
    }
    lifeline = std::move(life.write);
    return Supervised{pid, child};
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
    pid_t pid = -1;  // the process waited for: the supervisor of a supervised child, else the child
    bool own_group = false;
    bool supervised = false;
    UniqueFd lifeline;  // a supervised child's: closing it ends the child and all below it
    UniqueFd pidfd;     // readable once the process has ended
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
        if (supervised) {
            // The supervisor kills the child, its group and what is left below it, then ends.
            lifeline.reset();
            return;
        }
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
    impl->supervised = opts.die_with_parent;

    std::vector<std::string> argv_storage = opts.argv;
    std::vector<std::string> env_storage = child_environment(opts.env);
    const auto argv = c_strings(argv_storage);
    const auto envp = c_strings(env_storage);
    pid_t pid = -1;
    pid_t waited = -1;
    if (opts.die_with_parent) {
        const auto program = ZUV_TRY(find_program(opts.argv.front()));
        std::array<UniqueFd, 3> ends;
        const std::array<Stdio, 3> how{opts.in, opts.out, opts.err};
        std::array<UniqueFd*, 3> parent_ends{&impl->in, &impl->out, &impl->err};
        for (std::size_t i = 0; i < 3; ++i) {
            ends[i] = ZUV_TRY(child_end(static_cast<int>(i), how[i], *parent_ends[i]));
        }
        const auto started =
            ZUV_TRY(spawn_supervised(opts, ends, program, argv.data(), envp.data(), impl->lifeline));
        pid = started.child;
        waited = started.supervisor;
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
        waited = pid;
    }
    impl->pid = waited;

    impl->pidfd = UniqueFd(pidfd_open(waited));  // pidfds are always close-on-exec
    if (!impl->pidfd) {
        const auto error = last_error();
        impl->signal_kill();
        (void)await_exit(waited);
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
        if (auto error = await_exit(impl_->pid); error && error.value() != ECHILD)
            return std::unexpected(error);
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
