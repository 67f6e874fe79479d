#include "zuv/base/threads.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zuv_base {

struct Threads::State {
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::jthread> running;
    std::vector<std::jthread> ended;  // past their bookkeeping: they only return

    // The thread `serial` has let go of its work: it moves to `ended`, and those that ended before it are
    // joined (outside the lock).
    void finished(std::uint64_t serial) {
        std::vector<std::jthread> earlier;
        {
            std::lock_guard lock(mutex);
            earlier.swap(ended);
            if (auto it = running.find(serial); it != running.end()) {
                ended.push_back(std::move(it->second));
                running.erase(it);
            }
            if (running.empty()) idle.notify_all();
        }
        for (auto& thread : earlier) thread.join();
    }
};

Threads::Threads() : state_(std::make_shared<State>()) {}

Threads::~Threads() {
    std::vector<std::jthread> all;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& [serial, thread] : state_->running) all.push_back(std::move(thread));
        for (auto& thread : state_->ended) all.push_back(std::move(thread));
        state_->running.clear();
        state_->ended.clear();
    }
    for (auto& thread : all) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else if (thread.joinable()) {
            thread.join();
        }
    }
}

std::expected<void, std::string> Threads::start(std::function<void()> work) {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t serial = state_->next++;
    try {
        // The thread's `finished` waits for this lock, so the thread is in `running` before it looks for
        // itself there. Letting go of the work may destroy the set itself (its owner's last reference): the
        // thread then finds itself no longer listed, and the state it shares stays until it returns.
        state_->running.emplace(serial,
                                std::jthread([state = state_, serial, work = std::move(work)]() mutable {
                                    work();
                                    work = nullptr;  // what the work held goes before it counts as finished
                                    state->finished(serial);
                                }));
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
    return {};
}

void Threads::wait_idle() const {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->running.empty(); });
}

}  // namespace zuv_base
