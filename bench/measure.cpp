// zuv-bench-measure: runs a program and prints what it cost.
//
//   zuv-bench-measure [--fsync PATH] PROGRAM [ARG...]
//
// Prints "wall=S cpu=S maxrss=KIB status=N" on standard error once the program has ended (its standard
// output goes to /dev/null). Measured from this small process, so that the peak memory is the program's
// own and not that of a large parent that started it. With --fsync, PATH is synced to its disk after the
// program ends, as part of the run: the wall time waits for it and the CPU time of the sync is added.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double cpu_seconds(const rusage& usage) {
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The CPU time this process spends syncing `path`; negative when it cannot be synced.
double sync_file(const char* path) {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        std::perror(path);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    ::close(fd);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    return cpu_seconds(after) - cpu_seconds(before);
}

}  // namespace

int main(int argc, char** argv) {
    const char* sync_path = nullptr;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--fsync") == 0) {
        sync_path = argv[2];
        first = 3;
    }
    if (argc <= first) {
        std::fputs("usage: zuv-bench-measure [--fsync PATH] PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[first], &actions, nullptr, argv + first, environ) != 0) {
        std::perror(argv[first]);
        return 127;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return 127;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    double cpu = cpu_seconds(usage);
    if (sync_path && code == 0) {
        const double synced = sync_file(sync_path);
        if (synced < 0)
            code = 126;
        else
            cpu += synced;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "wall=%.6f cpu=%.6f maxrss=%ld status=%d\n", wall, cpu, usage.ru_maxrss, code);
    return 0;
}
