#pragma once
// A wake-up descriptor for poll loops: a non-blocking, close-on-exec eventfd that `signal` makes readable
// (from any thread, any number of times) and `clear` resets.

#include <utility>

namespace zuv_base {

class EventFd {
  public:
    EventFd();
    ~EventFd();
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;

    // -1 only when the descriptor could not be made (out of descriptors).
    [[nodiscard]] int fd() const noexcept { return fd_; }
    void signal() const noexcept;
    void clear() const noexcept;

  private:
    int fd_ = -1;
};

}  // namespace zuv_base
