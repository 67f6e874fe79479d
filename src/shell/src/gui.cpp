#include "gui.hpp"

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

}  // namespace zuv_desktop::shell
