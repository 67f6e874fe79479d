#pragma once
// The events on their way to the page: the listeners the page registered, and one first-in first-out queue
// that any thread feeds and the GUI thread drains in batches.
//
// Emitting never throws and never waits for the GUI thread: the payload is serialised at once (bytes that
// are not UTF-8 replaced), queued under the hub's own mutex, and the first event of an empty queue asks for
// one drain through `wake`. A drain takes every waiting event whose name has a listener, in order, as one
// JSON text.
//
// A page that is loading has no listeners yet. Until it registers its first one, events are held (at most
// `kHeldLimit`, the oldest dropped first), so what was emitted during start-up reaches the page in order
// once it listens.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace zuv_desktop::commands {

class EventHub {
  public:
    static constexpr std::size_t kHeldLimit = 10'000;

    // `wake` asks for a drain; it is called from any thread, once per batch, never with the hub's lock held.
    explicit EventHub(std::function<void()> wake);
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    // Registers a listener of the page; its id (1, 2, … for the life of the hub).
    std::uint64_t listen(std::string_view event);
    void unlisten(std::string_view event, std::uint64_t id);
    // A new page is loading: the old page's listeners are gone and events are held until it listens.
    void page_loading();

    // Queues an event, from any thread.
    void emit(std::string_view event, const nlohmann::ordered_json& payload) noexcept;
    void emit(std::string_view event, const nlohmann::json& payload) noexcept;

    // The waiting events that have a listener, in order, as the JSON text of an array of
    // {"event": NAME, "payload": VALUE}; none when there is nothing to deliver. Events without a listener
    // are dropped; held events stay.
    [[nodiscard]] std::optional<std::string> take_batch();

    // At quit: nothing is queued or delivered any more.
    void close();

  private:
    void queue(std::string entry, std::string_view event) noexcept;

    struct Waiting {
        std::string event;
        std::string entry;  // {"event":…,"payload":…}
    };

    std::function<void()> wake_;
    std::mutex mutex_;
    std::deque<Waiting> waiting_;
    std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
    std::uint64_t next_id_ = 1;
    bool holding_ = true;
    bool drain_asked_ = false;
    bool closed_ = false;
};

}  // namespace zuv_desktop::commands
