/*
 * Polls until the manual clock's pending waits equal `expected`, within kPatience.
 */
#include "zuv/test/clock.hpp"

#include "zuv/test/support.hpp"

namespace zuv_test {

bool pending_is(const zuv_base::ManualClock& clock, const Waits& expected) {
    return wait_for([&] { return clock.pending() == expected; });
}

}  // namespace zuv_test
