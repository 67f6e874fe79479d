// A small program that the process and file tests run as a child. The first argument picks what it does:
//
//   args A B …        prints each further argument on a line of its own
//   sleep MS          sleeps MS milliseconds, then exits 0
//   grandchild        starts a grandchild that sleeps for good, prints its pid, then sleeps for good
//   output N          writes N bytes to stdout and N to stderr, interleaved in 64 KiB pieces
//   fds               lists its open descriptors, one number a line
//   signals           prints "SIGPIPE default" or "SIGPIPE changed", then "mask empty" or "mask set"
//   exit N            exits with code N
//   echo              copies stdin to stdout until end of file
//   cwd               prints its working folder
//   env NAME          prints the variable's value, or "(unset)"
//   lock PATH         takes an exclusive flock on PATH, prints "locked", holds it until stdin ends
//   family [N]        starts two children that sleep for good, the second in a session of its own, prints
//                     its pid and theirs on one line, then exits with code N or, without N, sleeps for good
//   family-until-eof N
//                     "family", but exits with code N only once stdin has ended
//   bound-family [group]
//                     starts "family" of its own as a child bound to die with it (in a process group of
//                     its own with "group"), passes its line on, then sleeps for good
//   rename-without-renameat2 ERRNO FROM TO
//                     makes the renameat2 system call fail with ERRNO (a seccomp filter), as on a file
//                     system that lacks it, then runs rename_no_replace(FROM, TO) and prints "ok", the
//                     errno of its failure, or "unsupported" where no filter can be installed
//
// The byte patterns of "output" are those of pattern_byte below, 'a'.. on stdout and 'A'.. on stderr.

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zuv/base/files.hpp"
#include "zuv/base/process.hpp"

namespace {

[[noreturn]] void sleep_forever() {
    for (;;) pause();
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void print_line(const std::string& line) {
    const std::string text = line + "\n";
    write_all(STDOUT_FILENO, text.data(), text.size());
}

int print_args(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) print_line(argv[i]);
    return 0;
}

int start_grandchild() {
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) sleep_forever();
    print_line(std::to_string(pid));
    sleep_forever();
}

char pattern_byte(char base, std::size_t index) {
    return static_cast<char>(base + index % 26);
}

int write_output(std::size_t total) {
    constexpr std::size_t kPiece = 64 * 1024;
    // One piece of each pattern with room to start at any phase of it.
    std::string out;
    std::string err;
    for (std::size_t i = 0; i < kPiece + 26; ++i) {
        out.push_back(pattern_byte('a', i));
        err.push_back(pattern_byte('A', i));
    }
    for (std::size_t done = 0; done < total;) {
        const std::size_t n = std::min(kPiece, total - done);
        const std::size_t phase = done % 26;
        if (!write_all(STDOUT_FILENO, out.data() + phase, n) ||
            !write_all(STDERR_FILENO, err.data() + phase, n))
            return 1;
        done += n;
    }
    return 0;
}

int list_fds() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 1;
    std::vector<std::string> lines;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || std::atoi(name.c_str()) == dirfd(dir)) continue;
        lines.push_back(name);
    }
    closedir(dir);
    for (const auto& line : lines) print_line(line);
    return 0;
}

int report_signals() {
    struct sigaction action {};
    sigaction(SIGPIPE, nullptr, &action);
    print_line(action.sa_handler == SIG_DFL ? "SIGPIPE default" : "SIGPIPE changed");
    sigset_t mask;
    sigemptyset(&mask);
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    bool empty = true;
    for (int sig = 1; sig < NSIG; ++sig) empty = empty && sigismember(&mask, sig) != 1;
    print_line(empty ? "mask empty" : "mask set");
    return 0;
}

int echo_stdin() {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buffer.data(), buffer.size());
        if (n == 0) return 0;
        if (n < 0 || !write_all(STDOUT_FILENO, buffer.data(), static_cast<std::size_t>(n))) return 1;
    }
}

// A child that lingers: one in this process's group and session, or one in a session of its own (which
// it leads by the time this returns).
pid_t linger(bool own_session) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        if (own_session) setsid();
        close(ready[1]);
        sleep_forever();
    }
    close(ready[1]);
    char byte = 0;
    (void)read(ready[0], &byte, 1);  // the end of file comes with the child's close
    close(ready[0]);
    return pid;
}

int start_family(const char* exit_code, bool until_eof = false) {
    const pid_t same = linger(false);
    const pid_t apart = linger(true);
    if (same < 0 || apart < 0) return 1;
    print_line(std::to_string(getpid()) + " " + std::to_string(same) + " " + std::to_string(apart));
    if (until_eof) {
        char byte = 0;
        while (read(STDIN_FILENO, &byte, 1) > 0 || errno == EINTR) {
        }
    }
    if (*exit_code != '\0') return std::atoi(exit_code);
    sleep_forever();
}

int start_bound_family(const char* self, bool own_group) {
    zuv_base::SpawnOpts opts;
    opts.argv = {self, "family"};
    opts.own_group = own_group;
    auto child = zuv_base::Child::spawn(opts);
    if (!child) return 1;
    std::string line;
    zuv_base::CancelToken got_line;
    child->read_output(
        [&](std::span<const char> chunk) {
            line.append(chunk.data(), chunk.size());
            if (line.find('\n') != std::string::npos) got_line.cancel();
        },
        nullptr, got_line);
    write_all(STDOUT_FILENO, line.data(), line.size());
    sleep_forever();
}

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kAuditArch = 0;
#endif

// Every renameat2 of this process fails with `error` from now on; false when no filter can be installed.
bool refuse_renameat2(int error) {
    if (kAuditArch == 0) return false;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

int rename_without_renameat2(int error, const char* from, const char* to) {
    if (!refuse_renameat2(error)) {
        print_line("unsupported");
        return 0;
    }
    const auto renamed = zuv_base::rename_no_replace(from, to);
    print_line(renamed ? "ok" : std::to_string(renamed.error().value()));
    return 0;
}

int hold_lock(const char* path) {
    const int fd = open(path, O_RDWR | O_CREAT, 0644);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) return 1;
    print_line("locked");
    char byte = 0;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string_view mode = argv[1];
    const char* arg = argc > 2 ? argv[2] : "";
    if (mode == "args") return print_args(argc, argv);
    if (mode == "family") return start_family(arg);
    if (mode == "family-until-eof") return start_family(arg, true);
    if (mode == "bound-family") return start_bound_family(argv[0], std::string_view(arg) == "group");
    if (mode == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(arg)));
        return 0;
    }
    if (mode == "grandchild") return start_grandchild();
    if (mode == "output") return write_output(static_cast<std::size_t>(std::atoll(arg)));
    if (mode == "fds") return list_fds();
    if (mode == "signals") return report_signals();
    if (mode == "exit") return std::atoi(arg);
    if (mode == "echo") return echo_stdin();
    if (mode == "cwd") {
        char buffer[4096];
        if (!getcwd(buffer, sizeof buffer)) return 1;
        print_line(buffer);
        return 0;
    }
    if (mode == "env") {
        const char* value = std::getenv(arg);
        print_line(value ? value : "(unset)");
        return 0;
    }
    if (mode == "lock") return hold_lock(arg);
    if (mode == "rename-without-renameat2" && argc == 5)
        return rename_without_renameat2(std::atoi(arg), argv[3], argv[4]);
    return 2;
}
