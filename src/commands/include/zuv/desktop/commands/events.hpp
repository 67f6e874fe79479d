#pragma once
// The events on their way to the page: the listeners the page registered, and one first-in first-out queue
// that any thread feeds and the GUI thread drains in batches.
//
// Emitting never throws and never waits for the GUI thread: the payload is serialised at once (bytes that
// are not UTF-8 replaced), queued under the hub's own mutex, and the first event of an empty queue asks for
// one drain through `wake`. A drain takes the waiting events, in order, as one JSON text.
//
// Drains are paced: every batch makes the page redraw, so at most one batch goes out per
// `EventOptions::interval`. The wake-up carries how long to wait before draining: nothing after a quiet
// interval (a lone event goes out at once), else the rest of the interval since the last batch, so that
// whatever arrives meanwhile goes out together.
//
// A page that is loading has no listeners yet. Until it registers its first one, events are held (at most
// `kHeldLimit`, the oldest dropped first), so what was emitted during start-up reaches the page in order
// once it listens.
//
// Each page load has a number (`page`). A listen call carries the number of the page it came from, read
// when its message arrived: a call of a page that has since been replaced (it was still on its way when
// the view reloaded) registers nothing, so the held events wait for the new page's own first listener
// instead of going to a page that cannot receive them yet.

#include <chrono>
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

#include "zuv/base/clock.hpp"

namespace zuv_desktop::commands {

struct EventOptions {
    // The shortest time between two batches.
    std::chrono::milliseconds interval{250};
    zuv_base::Clock clock = zuv_base::Clock::system();  // times the interval
};

class EventHub {
  public:
    static constexpr std::size_t kHeldLimit = 10'000;
    // Asks for one drain after `delay` (zero: as soon as possible).
    using Wake = std::function<void(std::chrono::milliseconds delay)>;

    // `wake` is called from any thread, once per batch, never with the hub's lock held.
    explicit EventHub(Wake wake, EventOptions options = {});
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    // Registers a listener of the page `page` (none: the current one); its id (1, 2, … for the life of the
    // hub). A listener of a page that is no longer the current one is given an id and otherwise ignored.
    std::uint64_t listen(std::string_view event, std::optional<std::uint64_t> page = std::nullopt);
    void unlisten(std::string_view event, std::uint64_t id);
    // A new page is loading: the old page's listeners are gone and events are held until it listens.
    void page_loading();
    // The number of the current page load: 0 before the first, then one more for each.
    [[nodiscard]] std::uint64_t page() const;

    // Queues an event, from any thread; one whose name has no listener is dropped, unless a page is loading.
    void emit(std::string_view event, const nlohmann::ordered_json& payload) noexcept;
    void emit(std::string_view event, const nlohmann::json& payload) noexcept;

    // The waiting events, in order, as the JSON text of an array of {"event": NAME, "payload": VALUE};
    // none when there is nothing to deliver. Held events whose name has no listener are dropped; while a
    // page loads they all stay. A batch given starts the interval before the next one.
    [[nodiscard]] std::optional<std::string> take_batch();

    // At quit: nothing is queued or delivered any more.
    void close();

  private:
    void queue(std::string entry, std::string_view event) noexcept;
    // The delay to ask the next drain with; under the lock.
    [[nodiscard]] std::chrono::milliseconds delay_locked() const;

    struct Waiting {
        std::string event;
        std::string entry;  // {"event":…,"payload":…}
        // Queued while no page listened; delivered only when its name has a listener at the drain. An
        // event queued while its name had a listener is delivered even if the listener goes before the
        // drain: the page itself ignores events it no longer listens to.
        bool held = false;
    };

    Wake wake_;
    EventOptions options_;
    mutable std::mutex mutex_;
    std::optional<zuv_base::Clock::TimePoint> last_batch_;
    std::deque<Waiting> waiting_;
    std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
    std::uint64_t next_id_ = 1;
    std::uint64_t page_ = 0;
    bool holding_ = true;
    bool drain_asked_ = false;
    bool closed_ = false;
};

}  // namespace zuv_desktop::commands
