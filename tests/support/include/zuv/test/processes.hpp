#pragma once
// Child processes seen from the test: whether a zuv_base::Child watches one, and SIGCHLD ignored so that
// the system reaps children by itself.

#include <signal.h>
#include <sys/types.h>

namespace zuv_test {

// True once this process holds a pidfd of `pid`, that is once a zuv_base::Child watches it.
bool watched(pid_t pid);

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
