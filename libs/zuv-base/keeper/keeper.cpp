// zuv-keeper: the small program between Zuvora and each child it runs, so that the child and everything
// it starts end with Zuvora however Zuvora ends.
//
//   zuv-keeper OWN_GROUP PROGRAM ARG0 ARGS...
//
// Zuvora starts it with the child's standard streams on 0, 1 and 2, the child's working folder and
// environment, the read end of a lifeline pipe on descriptor 3 (only Zuvora holds the write end) and the
// write end of a report pipe on descriptor 4. The keeper becomes a child subreaper (every orphan among the
// child's descendants is handed to it), starts PROGRAM with ARG0 ARGS... (in a process group of its own
// when OWN_GROUP is 1) and reports on the report pipe, in records of three ints (kind, a, b):
//   {kPid, pid, 0}         the child runs (it has replaced itself with PROGRAM)
//   {kErrno, errno, 0}     it could not be started; the keeper then ends
//   {kStatus, code, stat}  the child ended (code is a siginfo si_code: CLD_EXITED, or a signal's end);
//                          by then everything it left has been killed and reaped, and the keeper ends
// When the lifeline breaks (Zuvora ended, or closed it to kill the child) or the child ends, the keeper
// SIGKILLs the child, its group and every descendant that is left, and reaps them all. The child gets
// SIGKILL should the keeper itself die.
//
// The keeper stays small: it uses only the C library (no C++ library, no allocation), so its resident
// size is that of a program that sleeps, whatever Zuvora's size.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kLifeline = 3;
constexpr int kReport = 4;

// The report's record kinds (the parent's side reads the same numbers).
enum Kind : int { kPid = 1, kErrno = 2, kStatus = 3 };

struct Record {
    int kind;
    int a;
    int b;
};

// Writes of this size on a pipe are atomic: records never mix.
void send(int fd, Record record) {
    for (;;) {
        const ssize_t n = ::write(fd, &record, sizeof record);
        if (n >= 0 || errno != EINTR) return;
    }
}

[[noreturn]] void fail(int fd, int error) {
    send(fd, {kErrno, error, 0});
    _exit(127);
}

// The child, between its vfork and exec: a failure goes to `failure`, which it shares with the keeper
// until the exec or its end.
[[noreturn]] void exec_child(bool own_group, const char* program, char** argv, volatile int* failure,
                             pid_t keeper) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {  // should the keeper itself die
        *failure = errno;
        _exit(127);
    }
    if (getppid() != keeper) _exit(127);
    if (own_group && setpgid(0, 0) != 0) {
        *failure = errno;
        _exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(program, argv);
    *failure = errno;
    _exit(127);
}

// SIGKILLs every child of the keeper; false when the list cannot be read.
bool kill_children() {
    const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    long pid = 0;
    bool digits = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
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

// Starts the child and gives its pid, or reports why it could not start and ends. The keeper is small
// and has one thread, so vfork is safe and costs the least: it resumes once the child has replaced
// itself with the program, or has failed to.
pid_t start(bool own_group, const char* program, char** argv) {
    volatile int failure = 0;
    const pid_t keeper = getpid();
    const pid_t child = vfork();
    if (child < 0) fail(kReport, errno);
    if (child == 0) exec_child(own_group, program, argv, &failure, keeper);
    if (failure != 0) {
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED) != 0 && errno == EINTR) {
        }
        fail(kReport, failure);
    }
    return child;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 127;
    // The two pipes stay with the keeper: none of its children may hold them.
    (void)fcntl(kLifeline, F_SETFD, FD_CLOEXEC);
    (void)fcntl(kReport, F_SETFD, FD_CLOEXEC);
    const bool own_group = strcmp(argv[1], "1") == 0;

    // Every signal is blocked here: the child's ends arrive on the signalfd, and a terminal's SIGINT,
    // SIGQUIT or SIGTSTP to the program's process group (which the keeper shares) leaves the keeper to
    // the program, which ends its children in its own way. Only SIGKILL and SIGSTOP reach it. The child
    // starts with an empty mask.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail(kReport, errno);
    const int exits = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    if (exits < 0) fail(kReport, errno);

    const pid_t child = start(own_group, argv[2], argv + 3);
    send(kReport, {kPid, child, 0});
    // From here on the keeper holds none of the child's streams, so their ends of file are the child's.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int target = 0; target < 3 && null >= 0; ++target) (void)dup2(null, target);
    if (null > STDERR_FILENO) ::close(null);

    siginfo_t status{};
    bool ended = false;
    // Orphans that end are reaped as they come; the child's end or a broken lifeline ends the watch.
    pollfd fds[2] = {{kLifeline, POLLIN, 0}, {exits, POLLIN, 0}};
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
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents != 0) break;
        signalfd_siginfo drained[8];
        while (::read(exits, drained, sizeof drained) > 0) {
        }
    }

    // The child first (its status is the one to give), then whatever it left: every child of the keeper
    // is killed, and each one reaped hands its own children to the keeper to kill next.
    if (!ended) {
        if (own_group) ::kill(-child, SIGKILL);  // not reaped yet, so the group id is still the child's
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
    send(kReport, {kStatus, status.si_code, status.si_status});
    return 0;
}
