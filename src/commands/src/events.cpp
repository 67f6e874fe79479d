#include "zuv/desktop/commands/events.hpp"

#include <utility>

namespace zuv_desktop::commands {
namespace {

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

template <class Json>
std::string entry_of(std::string_view event, const Json& payload) {
    std::string entry = R"({"event":)";
    entry += nlohmann::json(std::string(event)).dump(-1, ' ', false, kReplace);
    entry += R"(,"payload":)";
    entry += payload.dump(-1, ' ', false, kReplace);
    entry += '}';
    return entry;
}

}  // namespace

EventHub::EventHub(std::function<void()> wake) : wake_(std::move(wake)) {}

std::uint64_t EventHub::listen(std::string_view event) {
    bool wake = false;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
        auto found = listeners_.find(event);
        if (found == listeners_.end())
            found = listeners_.emplace(std::string(event), std::set<std::uint64_t>{}).first;
        found->second.insert(id);
        if (holding_) {
            holding_ = false;
            wake = !waiting_.empty() && !drain_asked_;
            drain_asked_ = drain_asked_ || wake;
        }
    }
    if (wake && wake_) wake_();
    return id;
}

void EventHub::unlisten(std::string_view event, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto found = listeners_.find(event);
    if (found == listeners_.end()) return;
    found->second.erase(id);
    if (found->second.empty()) listeners_.erase(found);
}

void EventHub::page_loading() {
    std::lock_guard lock(mutex_);
    listeners_.clear();
    holding_ = true;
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
    try {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (holding_) {
            if (waiting_.size() >= kHeldLimit) waiting_.pop_front();
        } else if (!listeners_.contains(event)) {
            return;
        }
        waiting_.push_back(Waiting{std::string(event), std::move(entry)});
        wake = !holding_ && !drain_asked_;
        drain_asked_ = drain_asked_ || wake;
    } catch (...) {
        return;
    }
    if (!wake || !wake_) return;
    try {
        wake_();
    } catch (...) {
    }
}

std::optional<std::string> EventHub::take_batch() {
    std::lock_guard lock(mutex_);
    drain_asked_ = false;
    if (holding_ || closed_) return std::nullopt;
    std::string batch = "[";
    for (const Waiting& waiting : waiting_) {
        if (!listeners_.contains(waiting.event)) continue;
        if (batch.size() > 1) batch += ',';
        batch += waiting.entry;
    }
    waiting_.clear();
    if (batch.size() == 1) return std::nullopt;
    batch += ']';
    return batch;
}

void EventHub::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiting_.clear();
}

}  // namespace zuv_desktop::commands
