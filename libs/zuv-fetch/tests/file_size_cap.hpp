#pragma once
// Caps the length of the files this process writes while it lives: writes past the cap fail with EFBIG.

#include <sys/resource.h>

#include <csignal>

namespace zuv_fetch::testing {

class FileSizeCap {
  public:
    explicit FileSizeCap(rlim_t bytes) : ignored_(std::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit capped = saved_;
        capped.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &capped);
    }
    ~FileSizeCap() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, ignored_);
    }
    FileSizeCap(const FileSizeCap&) = delete;
    FileSizeCap& operator=(const FileSizeCap&) = delete;

  private:
    void (*ignored_)(int);
    rlimit saved_{};
};

}  // namespace zuv_fetch::testing
