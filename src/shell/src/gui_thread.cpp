#include "gui_thread.hpp"

#include <glib.h>

#include <deque>
#include <mutex>
#include <utility>

namespace zuv_desktop::shell {
namespace {

struct Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> work;
    bool scheduled = false;
};

Queue& queue() {
    static Queue* const instance = new Queue;  // never destroyed: the process ends with _exit
    return *instance;
}

gboolean run_posted(gpointer) {
    std::deque<std::function<void()>> ready;
    {
        std::lock_guard lock(queue().mutex);
        ready.swap(queue().work);
        queue().scheduled = false;
    }
    for (auto& work : ready) {
        try {
            work();
        } catch (...) {
            // A GLib callback must not let an exception out; the closures handle their own failures.
        }
    }
    return G_SOURCE_REMOVE;
}

gboolean run_delayed(gpointer data) {
    try {
        (*static_cast<std::function<void()>*>(data))();
    } catch (...) {
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_gui(std::function<void()> work) {
    bool schedule = false;
    {
        std::lock_guard lock(queue().mutex);
        queue().work.push_back(std::move(work));
        schedule = !queue().scheduled;
        queue().scheduled = true;
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, nullptr, nullptr);
}

void post_to_gui_after(std::chrono::milliseconds delay, std::function<void()> work) {
    if (delay <= std::chrono::milliseconds(0)) {
        post_to_gui(std::move(work));
        return;
    }
    // GLib's main context hands the closure over under its own lock; the source owns it until it is gone.
    auto* held = new std::function<void()>(std::move(work));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_delayed, held,
        +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace zuv_desktop::shell
