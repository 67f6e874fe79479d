#pragma once
// Child processes seen from the test: their parent, whether a zuv_base::Child watches one, SIGCHLD ignored so
// that the system reaps children by itself, and a pipe to a child made to fail on its next read.

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace zuv_test {

// True while the process runs: one that has ended and waits to be reaped (a zombie), or is gone, is not.
bool running(pid_t pid);

// The parent of a process, from /proc; -1 when it cannot be read.
pid_t parent_of(pid_t pid);

// The processes whose command line contains `text` (its words joined by spaces); one that ends while
// it is looked at is left out.
std::vector<pid_t> processes_naming(const std::string& text);

// True once this process holds a pidfd of `pid` or of its parent, that is once a zuv_base::Child watches
// it (a bound child through its keeper).
bool watched(pid_t pid);

// Puts an open folder in place of this process's end of the pipe that `pid` holds as its descriptor
// `child_fd` (1: its standard output), so that the next read of it fails (EISDIR) as a failing pipe
// would; false when no such pipe end is found.
bool break_pipe_to(pid_t pid, int child_fd);

// SIGCHLD ignored while it lives: the system then reaps every child by itself, and waits for them fail.
class IgnoredSigchld {
  public:
    IgnoredSigchld();
    ~IgnoredSigchld();
    IgnoredSigchld(const IgnoredSigchld&) = delete;
    IgnoredSigchld& operator=(const IgnoredSigchld&) = delete;

  private:
    struct sigaction old_ {};
};

}  // namespace zuv_test
