#include "zuv/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

    // `fd` becomes the child's descriptor `target` (at 3 or above; `fd` itself must lie above every
    // target, so that no move overwrites another's source).
    [[nodiscard]] int move(const UniqueFd& fd, int target) {
        return posix_spawn_file_actions_adddup2(&actions_, fd.get(), target);
    }

    // Everything from `first` on is closed in the child, whether or not it is close-on-exec.
    [[nodiscard]] int close_from(int first) {
        return posix_spawn_file_actions_addclosefrom_np(&actions_, first);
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

// ---- the keeper -----------------------------------------------------------------------------------------
//
// A child that must end with this program is started through zuv-keeper (keeper/keeper.cpp), a small
// program of its own: this program spawns it with the child's streams, folder and environment, hands it
// the read end of a lifeline pipe (descriptor 3; only this program holds the write end) and the write end
// of a report pipe (descriptor 4), on which it gives the child's pid, a failure to start it, and at last
// the child's status.

// The report's records, as the keeper writes them: a pipe write of this size is atomic.
struct Record {
    enum Kind : int { Pid = 1, Errno = 2, Status = 3 };
    int kind;
    int a;
    int b;
};

constexpr int kKeeperLifeline = 3;
constexpr int kKeeperReport = 4;

// The keeper: the build tree's for a program of the build tree (tests, tools), else the one in the
// resource folder of the installed program, found from its own executable wherever it was moved to.
const std::string& keeper_program() {
    static const std::string path = [] {
        std::error_code error;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        const auto tree = std::filesystem::weakly_canonical(ZUV_BUILD_TREE, error);
        const auto [end, rest] = std::mismatch(tree.begin(), tree.end(), self.begin(), self.end());
        if (!error && end == tree.end()) return std::string(ZUV_BUILD_KEEPER);
        return (self.parent_path() / ZUV_INSTALLED_KEEPER).lexically_normal().string();
    }();
    return path;
}

// A copy of `fd` at `floor` or above, close-on-exec.
std::expected<UniqueFd, std::error_code> at_or_above(const UniqueFd& fd, int floor) {
    const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, floor);
    if (moved < 0) return std::unexpected(last_error());
    return UniqueFd(moved);
}

// The pipes between this program and a keeper, and the keeper's ends of them at 5 or above, so that the
// spawn can move them onto 3 and 4 in either order.
struct KeeperPipes {
    UniqueFd lifeline;  // write end, this program's
    UniqueFd report;    // read end, this program's
    UniqueFd life_end;  // the keeper's
    UniqueFd report_end;
};

std::expected<KeeperPipes, std::error_code> keeper_pipes() {
    constexpr int kFloor = kKeeperReport + 1;
    auto life = ZUV_TRY(make_pipe());
    auto report = ZUV_TRY(make_pipe());
    auto life_end = ZUV_TRY(at_or_above(life.read, kFloor));
    auto report_end = ZUV_TRY(at_or_above(report.write, kFloor));
    return KeeperPipes{std::move(life.write), std::move(report.read), std::move(life_end),
                       std::move(report_end)};
}

// Reads one whole record from the report (blocking unless the descriptor is not); 0 at its end of file,
// -1 with errno on an error or a torn record.
ssize_t read_record(int fd, Record& record) {
    for (;;) {
        const ssize_t n = ::read(fd, &record, sizeof record);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0 && n != static_cast<ssize_t>(sizeof record)) {
            errno = EPROTO;
            return -1;
        }
        return n;
    }
}

// The status of the ended process `pid` while it is still a zombie (its parent has not reaped it), from
// its stat file's exit code; none when it is not a zombie or the file cannot be read.
std::optional<ExitStatus> zombie_status(pid_t pid) {
    auto text = read_prefix("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!text) return std::nullopt;
    const std::size_t close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Fields from the third on (the state) follow the name; the exit code is the 52nd.
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(*text).substr(close + 1);
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const std::size_t stop = std::min(rest.find_first_of(" \n"), rest.size());
        fields.push_back(rest.substr(0, stop));
        rest.remove_prefix(stop);
    }
    constexpr std::size_t kState = 0, kExitCode = 52 - 3;
    if (fields.size() <= kExitCode || fields[kState] != "Z") return std::nullopt;
    const int wstatus = std::atoi(std::string(fields[kExitCode]).c_str());
    if (WIFEXITED(wstatus)) return ExitStatus{.code = WEXITSTATUS(wstatus), .signal = 0};
    if (WIFSIGNALED(wstatus)) return ExitStatus{.code = -1, .signal = WTERMSIG(wstatus)};
    return std::nullopt;
}

// ---- waiting --------------------------------------------------------------------------------------------

enum class Wake {
    Ready,      // a descriptor is ready
    Cancelled,  // the token fired
    TimedOut,   // the deadline passed
    Drained,    // the drain limit passed
};

// The drain limit runs on the real clock whatever clock the caller's deadline is on: it bounds how long
// the kernel and a child's leftovers take, and a test's manual clock never sees it.
using RealTime = std::chrono::steady_clock::time_point;

// Waits until one of `fds` is ready, the token fires or the deadline on the clock passes; the token is
// looked at first, then the deadline, so a busy descriptor never hides either.
Wake poll_until(std::vector<pollfd>& fds, const WakeFd& wake, const CancelToken& token,
                std::optional<Clock::TimePoint> deadline, const PollClock& clock,
                std::optional<RealTime> drained_by = std::nullopt) {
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
        const auto now = RealTime::clock::now();
        if (drained_by && now >= *drained_by) {
            result = Wake::Drained;
            break;
        }
        for (auto& p : fds) p.revents = 0;
        int ms = clock.timeout_ms(deadline);
        if (sliced) ms = ms < 0 ? kFallbackSliceMs : std::min(ms, kFallbackSliceMs);
        if (drained_by) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*drained_by - now).count();
            const int bound = static_cast<int>(std::min<long long>(left, INT_MAX));
            ms = ms < 0 ? bound : std::min(ms, bound);
        }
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
    pid_t pid = -1;     // the child
    pid_t keeper = -1;  // its keeper, when it has one: then the process reaped here
    bool own_group = false;
    bool kept = false;
    UniqueFd lifeline;     // a kept child's: closing it ends the child and all below it
    UniqueFd report;       // a kept child's: its status, or the end of file of a keeper that died
    UniqueFd pidfd;        // the process reaped here (the keeper or the child): readable once it ended
    UniqueFd child_pidfd;  // a kept child's own: readable once it ended (whether or not reaped yet)
    UniqueFd in;
    UniqueFd out;
    UniqueFd err;
    std::error_code out_error;  // what closed `out` or `err` before its end of file
    std::error_code err_error;
    std::chrono::milliseconds drain_limit = kDrainLimit;
    std::atomic<bool> child_ended = false;  // seen ended (its pidfd was readable)

    std::mutex mutex;     // orders reaping against signalling
    bool reaped = false;  // by us (then `status` is set) or by someone else (a failed wait)
    std::optional<ExitStatus> status;
    std::optional<ExitStatus> zombie;  // the status read off a stopped keeper's unreaped child
    bool woken = false;                // a stopped keeper was sent SIGCONT once

    [[nodiscard]] pid_t reaped_pid() const noexcept { return kept ? keeper : pid; }
    // Readable once the child itself has ended; -1 when it is known to have ended already.
    [[nodiscard]] int ended_fd() const noexcept { return kept ? child_pidfd.get() : pidfd.get(); }

    // SIGKILL to the child and its group, from here: what the keeper should reach but cannot (it was
    // killed or stopped) goes too, as far as the group goes. A group whose leader was reaped keeps its id
    // while any member lives, and those members are what this is for.
    void kill_family() const noexcept {
        if (own_group) ::kill(-pid, SIGKILL);
        if (child_pidfd) (void)syscall(SYS_pidfd_send_signal, child_pidfd.get(), SIGKILL, nullptr, 0);
    }

    void signal_kill() noexcept {
        std::lock_guard lock(mutex);
        if (status) return;  // collected: the pid and the group id may belong to someone else by now
        if (kept) {
            // The keeper kills the child, its group and what is left below it, then ends; a stopped one
            // is woken to do so.
            lifeline.reset();
            if (!reaped) ::kill(keeper, SIGCONT);
            kill_family();
            return;
        }
        if (own_group) ::kill(-pid, SIGKILL);
        // Also the child itself, in case it has left its group.
        if (!reaped) ::kill(pid, SIGKILL);
    }

    // A stopped keeper whose child has ended cannot report. It is woken once; stopped again, the child's
    // status is read off the zombie it holds and the keeper is killed (its end of file then gives that
    // status). A keeper that runs is left to finish.
    void nudge_stopped_keeper() noexcept {
        std::lock_guard lock(mutex);
        if (status || reaped || !kept) return;
        auto stat = read_prefix("/proc/" + std::to_string(keeper) + "/stat", 4096);
        const std::size_t close = stat ? stat->rfind(')') : std::string::npos;
        if (close == std::string::npos || close + 2 >= stat->size()) return;
        const char state = (*stat)[close + 2];
        if (state != 'T' && state != 't') return;
        if (!woken) {
            woken = true;
            ::kill(keeper, SIGCONT);
            return;
        }
        zombie = zombie_status(pid);
        ::kill(keeper, SIGKILL);
        kill_family();
    }

    // The kept child's status from its keeper's report (reaping the keeper), nothing while none came.
    // Called with the mutex held.
    std::expected<std::optional<ExitStatus>, std::error_code> collect_report() {
        pollfd ready{report.get(), POLLIN, 0};
        if (poll(&ready, 1, 0) == 0) return std::nullopt;
        Record record{};
        const ssize_t n = read_record(report.get(), record);
        ExitStatus ended;
        if (n > 0 && record.kind == Record::Status) {
            ended = record.a == CLD_EXITED ? ExitStatus{.code = record.b, .signal = 0}
                                           : ExitStatus{.code = -1, .signal = record.b};
        } else {
            // The keeper ended without a status (killed): the kernel killed the child with it, and its
            // group goes from here.
            ended = zombie.value_or(ExitStatus{.code = -1, .signal = SIGKILL});
            kill_family();
        }
        // The keeper ends right after its report, or has ended.
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED) != 0 && errno == EINTR) {
        }
        reaped = true;
        status = ended;
        // The report stays open: another thread may be polling it.
        lifeline.reset();
        return status;
    }

    // The exit status when the process has ended (reaping it the first time), nothing while it runs.
    std::expected<std::optional<ExitStatus>, std::error_code> try_collect() {
        std::lock_guard lock(mutex);
        if (status) return status;
        if (reaped) return std::unexpected(errno_code(ECHILD));
        if (kept) return collect_report();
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

    // What waits in `fd` now (a bounded amount: a writer that never stops cannot hold the drain), then
    // the pipe is closed.
    static void drain_and_close(UniqueFd& fd, std::error_code& error, std::vector<char>& buffer,
                                const OnChunk& on_chunk) {
        constexpr int kRounds = 16;
        for (int round = 0; round < kRounds && fd; ++round) {
            pollfd p{fd.get(), POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) break;
            read_chunk(fd, error, buffer, on_chunk);
        }
        fd.reset();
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

pid_t Child::keeper() const noexcept {
    return impl_ ? impl_->keeper : -1;
}

std::expected<Child, std::error_code> Child::spawn(const SpawnOpts& opts) {
    if (opts.argv.empty() || opts.argv.front().empty()) return std::unexpected(errno_code(EINVAL));

    auto impl = std::make_unique<Impl>();
    impl->own_group = opts.own_group;
    impl->kept = opts.die_with_parent;
    impl->drain_limit = opts.drain_limit;

    // A kept child is started by its keeper: the keeper's command line carries the child's, and its
    // group, streams, folder and environment are set up for the child.
    std::vector<std::string> argv_storage;
    std::optional<KeeperPipes> pipes;
    if (impl->kept) {
        pipes = ZUV_TRY(keeper_pipes());
        auto program = ZUV_TRY(find_program(opts.argv.front()));
        argv_storage = {keeper_program(), opts.own_group ? "1" : "0", std::move(program)};
        argv_storage.insert(argv_storage.end(), opts.argv.begin(), opts.argv.end());
    } else {
        argv_storage = opts.argv;
    }
    std::vector<std::string> env_storage = child_environment(opts.env);
    const auto argv = c_strings(argv_storage);
    const auto envp = c_strings(env_storage);
    pid_t pid = -1;
    {
        FileActions actions;
        SpawnAttrs attrs;
        if (!actions.ok() || !attrs.ok()) return std::unexpected(errno_code(ENOMEM));
        int rc = actions.connect(STDIN_FILENO, opts.in, impl->in);
        if (rc == 0) rc = actions.connect(STDOUT_FILENO, opts.out, impl->out);
        if (rc == 0) rc = actions.connect(STDERR_FILENO, opts.err, impl->err);
        if (rc == 0 && pipes) rc = actions.move(pipes->life_end, kKeeperLifeline);
        if (rc == 0 && pipes) rc = actions.move(pipes->report_end, kKeeperReport);
        if (rc == 0) rc = actions.close_from(pipes ? kKeeperReport + 1 : STDERR_FILENO + 1);
        if (rc == 0 && opts.cwd) rc = actions.chdir(*opts.cwd);
        // A keeper puts its child into a group of its own; the keeper stays in this program's.
        if (rc == 0) rc = attrs.configure(opts.own_group && !impl->kept);
        if (rc != 0) return std::unexpected(errno_code(rc));
        const bool search_path = !impl->kept && opts.argv.front().find('/') == std::string::npos;
        rc = (search_path ? posix_spawnp : posix_spawn)(&pid, argv.front(), actions.get(), attrs.get(),
                                                        argv.data(), envp.data());
        if (rc != 0) return std::unexpected(errno_code(rc));
    }                                         // the child's ends of its pipes close here
    impl->pidfd = UniqueFd(pidfd_open(pid));  // pidfds are always close-on-exec
    const auto pidfd_error = impl->pidfd ? std::error_code() : last_error();

    if (impl->kept) {
        impl->keeper = pid;
        pipes->life_end.reset();
        pipes->report_end.reset();
        impl->report = std::move(pipes->report);
        // The keeper's first record: the child's pid, or why it could not start it (the keeper then
        // ends); the end of file of a keeper that died first.
        Record record{};
        const ssize_t n = read_record(impl->report.get(), record);
        if (n <= 0 || record.kind != Record::Pid) {
            siginfo_t info{};
            while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
            }
            return std::unexpected(errno_code(n > 0 && record.kind == Record::Errno ? record.a : ECHILD));
        }
        impl->lifeline = std::move(pipes->lifeline);
        impl->pid = record.a;
        // A pid that is gone already is a child that has ended and that its keeper reaped (its status
        // comes on the report). The pid cannot have been taken again in the moment since.
        impl->child_pidfd = UniqueFd(pidfd_open(impl->pid));
        if (!impl->child_pidfd) impl->child_ended = true;
    } else {
        impl->pid = pid;
    }

    if (pidfd_error) {
        impl->signal_kill();
        (void)await_exit(impl->reaped_pid());
        (void)impl->try_collect();
        return std::unexpected(pidfd_error);
    }
    const pid_t child = impl->pid;
    return Child(child, std::move(impl));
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
    Impl& impl = *impl_;
    const WakeFd wake(token);
    const PollClock poll_clock(clock);
    std::vector<char> buffer(kReadBuffer);
    std::vector<pollfd> fds;
    // Once the child has ended, what it wrote is in the pipes; the drain limit ends the reads should
    // someone else still hold them.
    std::optional<RealTime> drained_by;
    auto start_drain = [&] { drained_by = std::chrono::steady_clock::now() + impl.drain_limit; };
    if (impl.child_ended || impl.ended_fd() < 0) start_drain();
    for (;;) {
        fds.clear();
        if (impl.out) fds.push_back(pollfd{impl.out.get(), POLLIN, 0});
        if (impl.err) fds.push_back(pollfd{impl.err.get(), POLLIN, 0});
        if (fds.empty()) return ReadEnd::Eof;
        if (!drained_by) fds.push_back(pollfd{impl.ended_fd(), POLLIN, 0});
        switch (poll_until(fds, wake, token, deadline, poll_clock, drained_by)) {
            case Wake::Cancelled:
                return ReadEnd::Cancelled;
            case Wake::TimedOut:
                return ReadEnd::TimedOut;
            case Wake::Drained:
                Impl::drain_and_close(impl.out, impl.out_error, buffer, on_out);
                Impl::drain_and_close(impl.err, impl.err_error, buffer, on_err);
                return ReadEnd::Eof;
            case Wake::Ready:
                break;
        }
        // One read per ready pipe and round, so neither stream starves the other.
        for (const auto& p : fds) {
            if (p.revents == 0) continue;
            if (impl.out && p.fd == impl.out.get()) {
                Impl::read_chunk(impl.out, impl.out_error, buffer, on_out);
            } else if (impl.err && p.fd == impl.err.get()) {
                Impl::read_chunk(impl.err, impl.err_error, buffer, on_err);
            } else {
                impl.child_ended = true;
                start_drain();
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
    auto status = wait(CancelToken());
    if (status) return *status;
    return std::unexpected(status.error().error);
}

std::expected<ExitStatus, WaitError> Child::wait(const CancelToken& token,
                                                 std::optional<Clock::TimePoint> deadline,
                                                 const Clock& clock) {
    if (!impl_) return std::unexpected(WaitError{WaitEnd::Failed, errno_code(ECHILD)});
    Impl& impl = *impl_;
    const WakeFd wake(token);
    const PollClock poll_clock(clock);
    std::vector<pollfd> fds;
    // For a kept child: once the child has ended, how long its keeper has to report before it is
    // looked at (a stopped keeper never reports).
    std::optional<RealTime> keeper_due;
    auto give_keeper_time = [&] { keeper_due = std::chrono::steady_clock::now() + impl.drain_limit; };
    if (impl.kept && (impl.child_ended || impl.ended_fd() < 0)) give_keeper_time();
    for (;;) {
        // An exit that is already there wins over a token that fired at the same time.
        auto now = impl.try_collect();
        if (!now) return std::unexpected(WaitError{WaitEnd::Failed, now.error()});
        if (*now) return **now;
        fds.assign(1, pollfd{impl.kept ? impl.report.get() : impl.pidfd.get(), POLLIN, 0});
        const bool watch_child = impl.kept && !keeper_due;
        if (watch_child) fds.push_back(pollfd{impl.ended_fd(), POLLIN, 0});
        switch (poll_until(fds, wake, token, deadline, poll_clock, keeper_due)) {
            case Wake::Ready:
                if (watch_child && fds[1].revents != 0) {
                    impl.child_ended = true;
                    give_keeper_time();
                }
                break;
            case Wake::Drained:
                // A keeper that runs gets another round, a stopped one a nudge.
                impl.nudge_stopped_keeper();
                give_keeper_time();
                break;
            case Wake::Cancelled:
            case Wake::TimedOut: {
                // The process may have ended in the same instant: its exit still wins.
                auto late = impl.try_collect();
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
            (void)await_exit(impl->reaped_pid());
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
