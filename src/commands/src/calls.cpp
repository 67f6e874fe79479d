/*
 * Runs each call's work on a detached thread of its own and counts the calls still running in a
 * state shared with those threads, so that wait_idle can block until the count is back to zero.
 */
#include "zuv/desktop/commands/calls.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace zuv_desktop::commands {

struct Calls::State {
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    std::size_t running = 0;

    void finished() {
        std::lock_guard lock(mutex);
        if (--running == 0) idle.notify_all();
    }
};

Calls::Calls() : state_(std::make_shared<State>()) {}

std::expected<void, std::string> Calls::start(std::function<void()> work) {
    {
        std::lock_guard lock(state_->mutex);
        // Counted before the thread starts, so a wait_idle that runs in between already waits for
        // it.
        ++state_->running;
    }
    try {
        std::thread([state = state_, work = std::move(work)]() mutable {
            work();
            work = nullptr;  // what the call held goes before the call counts as finished
            state->finished();
        }).detach();
    } catch (const std::system_error& error) {
        // The thread never started, so its count is given back here.
        state_->finished();
        return std::unexpected(std::string(error.what()));
    }
    return {};
}

void Calls::wait_idle() const {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->running == 0; });
}

}  // namespace zuv_desktop::commands
