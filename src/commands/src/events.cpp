/*
 * Serialises each event outside the lock, queues it under the lock, and joins the waiting texts
 * into one array per drain. The drain_asked_ flag ties emit, listen and take_batch together:
 * whichever call sets it is the one that calls wake. As a result, at most one drain is asked until
 * take_batch clears the flag.
 */
#include "zuv/desktop/commands/events.hpp"

#include <algorithm>
#include <utility>

namespace zuv_desktop::commands {
namespace {

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

template <class Json>
std::string entry_of(std::string_view event, const Json& payload) {
    // Built from two dumps, so the payload keeps its own key order and the library quotes and
    // escapes the name.
    std::string entry = R"({"event":)";
    entry += nlohmann::json(std::string(event)).dump(-1, ' ', false, kReplace);
    entry += R"(,"payload":)";
    entry += payload.dump(-1, ' ', false, kReplace);
    entry += '}';
    return entry;
}

}  // namespace

EventHub::EventHub(Wake wake, EventOptions options) : wake_(std::move(wake)), options_(std::move(options)) {}

std::chrono::milliseconds EventHub::delay_locked() const {
    // Before the first batch there is nothing to wait out. With a 250 ms interval and the last
    // batch 100.4 ms ago, left is 149.6 ms and ceil gives 150 ms. Once the interval has passed,
    // left is negative and max gives 0.
    if (!last_batch_) return std::chrono::milliseconds(0);
    const auto left = *last_batch_ + options_.interval - options_.clock.monotonic();
    // Rounded up, so the drain never comes before the interval's end.
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(0));
}

std::uint64_t EventHub::listen(std::string_view event, std::optional<std::uint64_t> page) {
    bool wake = false;
    std::chrono::milliseconds delay{0};
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
        // A replaced page's call still uses up an id but registers nothing, which leaves holding_
        // set for the new page's own listener.
        if (page && *page != page_) return id;
        auto found = listeners_.find(event);
        if (found == listeners_.end())
            found = listeners_.emplace(std::string(event), std::set<std::uint64_t>{}).first;
        found->second.insert(id);
        // Only a page's first listener ends the holding. It also asks for a drain if held events
        // wait and none is asked yet.
        if (holding_) {
            holding_ = false;
            wake = !waiting_.empty() && !drain_asked_;
            drain_asked_ = drain_asked_ || wake;
            if (wake) delay = delay_locked();
        }
    }
    if (wake && wake_) wake_(delay);
    return id;
}

void EventHub::unlisten(std::string_view event, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto found = listeners_.find(event);
    if (found == listeners_.end()) return;
    found->second.erase(id);
    // An emptied name is erased, so contains() in queue and take_batch treats it as having no
    // listener.
    if (found->second.empty()) listeners_.erase(found);
}

void EventHub::page_loading() {
    std::lock_guard lock(mutex_);
    ++page_;
    listeners_.clear();
    holding_ = true;
    // What the old page listened to and has not received yet now waits for the new page's listeners.
    for (Waiting& waiting : waiting_) waiting.held = true;
}

std::uint64_t EventHub::page() const {
    std::lock_guard lock(mutex_);
    return page_;
}

void EventHub::emit(std::string_view event, const nlohmann::ordered_json& payload) noexcept {
    try {
        queue(entry_of(event, payload), event);
    } catch (...) {
        // Out of memory while serialising: nothing else can be done for this event.
    }
}

void EventHub::emit(std::string_view event, const nlohmann::json& payload) noexcept {
    try {
        queue(entry_of(event, payload), event);
    } catch (...) {
    }
}

void EventHub::queue(std::string entry, std::string_view event) noexcept {
    bool wake = false;
    std::chrono::milliseconds delay{0};
    try {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (holding_) {
            if (waiting_.size() >= kHeldLimit) waiting_.pop_front();
        } else if (!listeners_.contains(event)) {
            return;
        }
        waiting_.push_back(Waiting{std::string(event), std::move(entry), holding_});
        // While holding, no drain is asked; listen asks for it when the first listener arrives.
        wake = !holding_ && !drain_asked_;
        drain_asked_ = drain_asked_ || wake;
        if (wake) delay = delay_locked();
    } catch (...) {
        return;
    }
    if (!wake || !wake_) return;
    try {
        wake_(delay);
    } catch (...) {
    }
}

std::optional<std::string> EventHub::take_batch() {
    std::lock_guard lock(mutex_);
    // Cleared even when nothing goes out, so the next queued event asks for a new drain.
    drain_asked_ = false;
    if (holding_ || closed_) return std::nullopt;
    std::string batch = "[";
    for (const Waiting& waiting : waiting_) {
        if (waiting.held && !listeners_.contains(waiting.event)) continue;
        if (batch.size() > 1) batch += ',';
        batch += waiting.entry;
    }
    // Held events skipped above are discarded too. An empty result leaves last_batch_ as it was.
    waiting_.clear();
    if (batch.size() == 1) return std::nullopt;
    batch += ']';
    last_batch_ = options_.clock.monotonic();
    return batch;
}

void EventHub::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiting_.clear();
}

}  // namespace zuv_desktop::commands
