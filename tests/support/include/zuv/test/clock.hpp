#pragma once
// Waiting for what the waiters of a manual clock do.

#include <chrono>
#include <vector>

#include "zuv/base/clock.hpp"

namespace zuv_test {

// The distances from now that a manual clock's waiters are blocked for.
using Waits = std::vector<std::chrono::milliseconds>;

// True once the waiters of the clock are blocked for exactly these distances from now.
bool pending_is(const zuv_base::ManualClock& clock, const Waits& expected);

}  // namespace zuv_test
