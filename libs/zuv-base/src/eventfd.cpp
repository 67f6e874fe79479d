/*
 * Wraps a nonblocking eventfd that wakes a poll from another thread; if creation fails, fd_ stays
 * negative and each call does nothing.
 */
#include "zuv/base/eventfd.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace zuv_base {

EventFd::EventFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EventFd::~EventFd() {
    if (fd_ >= 0) ::close(fd_);
}

void EventFd::signal() const noexcept {
    if (fd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void EventFd::clear() const noexcept {
    if (fd_ < 0) return;
    std::uint64_t count = 0;
    // One read drains the whole count.
    [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
}

}  // namespace zuv_base
