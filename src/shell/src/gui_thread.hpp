#pragma once
// The one way from another thread to the GUI thread.

#include <chrono>
#include <functional>

namespace zuv_desktop::shell {

// Runs `work` on the GUI thread after everything posted before it; from any thread, never inline. The
// closures pass through a queue under our own mutex, so what a closure carries is handed over with a
// proper lock (the event loop only receives a wake-up).
void post_to_gui(std::function<void()> work);

// Runs `work` on the GUI thread once `delay` has passed, from any thread; with no delay, as `post_to_gui`.
// A delayed closure is ordered by its time alone, not after what was posted before it.
void post_to_gui_after(std::chrono::milliseconds delay, std::function<void()> work);

}  // namespace zuv_desktop::shell
