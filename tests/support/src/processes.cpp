/*
 * Inspects processes for tests through Linux's /proc files. It tells whether a process runs, finds
 * its parent and finds processes whose command line holds some text. It also tells whether this
 * process holds a descriptor watching a process, and swaps out this process's end of a pipe to a
 * child. IgnoredSigchld ignores SIGCHLD for its lifetime and then restores the previous action.
 */
#include "zuv/test/processes.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "zuv/test/support.hpp"

namespace zuv_test {

bool running(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may hold spaces or ')', so the last ')' is used. The state
    // letter follows one space later, so '42 (a b) S 1' gives S.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

pid_t parent_of(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) return -1;
    // The parent pid starts two characters after the state, so '42 (sh) S 1' reads 1.
    return static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
}

std::vector<pid_t> processes_naming(const std::string& text) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Read with plain calls: the process may end meanwhile, and the read then fails (ESRCH).
        const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string cmdline;
        char buffer[4096];
        for (ssize_t n = 0; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            cmdline.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        // Arguments are separated by NULs. As spaces, they let the text span arguments, so 'ffmpeg
        // -i' matches.
        std::ranges::replace(cmdline, '\0', ' ');
        if (cmdline.find(text) != std::string::npos) pids.push_back(std::stoi(name));
    }
    return pids;
}

bool watched(pid_t pid) {
    // A bound child is watched through its keeper, its parent.
    std::vector<std::string> lines = {"Pid:\t" + std::to_string(pid) + "\n"};
    if (const pid_t parent = parent_of(pid); parent > 0)
        lines.push_back("Pid:\t" + std::to_string(parent) + "\n");
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo", ec)) {
        const std::string info = read_file(entry.path());
        for (const auto& line : lines) {
            if (info.find(line) != std::string::npos) return true;
        }
    }
    return false;
}

bool break_pipe_to(pid_t pid, int child_fd) {
    std::error_code ec;
    const auto pipe = std::filesystem::read_symlink(
        std::filesystem::path("/proc") / std::to_string(pid) / "fd" / std::to_string(child_fd), ec);
    if (ec || !pipe.native().starts_with("pipe:")) return false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        // Matches by link text pipe:[inode], and only the first matching descriptor is replaced.
        if (std::filesystem::read_symlink(entry.path(), ec) != pipe || ec) continue;
        const int fd = std::stoi(entry.path().filename().native());
        const int folder = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) return false;
        // A raw system call: the descriptor belongs to the thread that reads the child, and a thread
        // sanitizer's bookkeeping of descriptors would take the replacement, which is the fault the test
        // injects, for a race.
        const bool replaced = ::syscall(SYS_dup3, folder, fd, O_CLOEXEC) == fd;
        ::close(folder);
        return replaced;
    }
    return false;
}

IgnoredSigchld::IgnoredSigchld() {
    struct sigaction ignore {};
    // While SIGCHLD is ignored, ended children are reaped by the kernel and leave no zombie.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &old_);
}

IgnoredSigchld::~IgnoredSigchld() {
    ::sigaction(SIGCHLD, &old_, nullptr);
}

}  // namespace zuv_test
