#include "zuv/test/processes.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "zuv/test/support.hpp"

namespace zuv_test {

bool watched(pid_t pid) {
    const std::string line = "Pid:\t" + std::to_string(pid) + "\n";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo", ec)) {
        if (read_file(entry.path()).find(line) != std::string::npos) return true;
    }
    return false;
}

IgnoredSigchld::IgnoredSigchld() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &old_);
}

IgnoredSigchld::~IgnoredSigchld() {
    ::sigaction(SIGCHLD, &old_, nullptr);
}

}  // namespace zuv_test
