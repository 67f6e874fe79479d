#include "zuv/base/clock.hpp"

#include <time.h>

namespace zuv_base {

std::int64_t unix_ms() noexcept {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

const Clock& Clock::system() {
    static const Clock clock{[] { return unix_ms(); }, [] { return Monotonic::now(); }};
    return clock;
}

}  // namespace zuv_base
