#pragma once
// Test helpers for the engine: an emitter that records every event, workers that the test steers item by
// item, and an engine on a real store in a temporary folder.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "options.hpp"
#include "zuv/base/clock.hpp"
#include "zuv/desktop/engine/engine.hpp"
#include "zuv/test/support.hpp"

namespace zuv_engine_test {

namespace engine = zuv_desktop::engine;
using zuv_store::Item;
using zuv_store::Kind;
using zuv_store::Status;

// Every "download-progress" payload, in order.
class Events {
  public:
    void record(const engine::Update& update);
    [[nodiscard]] engine::Emitter emitter();

    [[nodiscard]] std::vector<nlohmann::ordered_json> all() const;
    // The statuses announced for an item by stored changes (events without progress), in order.
    [[nodiscard]] std::vector<std::string> statuses(const std::string& id) const;
    // The index of the first event matching, or none.
    [[nodiscard]] std::optional<std::size_t> first(const std::string& id, const std::string& status) const;
    // Waits until the item was announced with this status.
    bool wait_status(const std::string& id, const std::string& status) const;
    // Runs `hook` with every payload once it is recorded, on the emitting thread (set it before any event).
    void on_record(std::function<void(const nlohmann::ordered_json&)> hook);

  private:
    mutable std::mutex mutex_;
    std::vector<nlohmann::ordered_json> events_;
    std::function<void(const nlohmann::ordered_json&)> hook_;
};

// Workers that start, report and end only when the test says so.
class Workers {
  public:
    // What a worker does with its cancel token.
    enum class OnCancel {
        End,     // returns Canceled at once
        Ignore,  // notes it and goes on waiting for the test
    };

    explicit Workers(OnCancel on_cancel = OnCancel::End) : on_cancel_(on_cancel) {}

    [[nodiscard]] engine::Worker worker();

    // Waits until the item's worker runs.
    bool wait_started(const std::string& id);
    // Waits until the item's worker has seen its cancel token fire.
    bool wait_cancel_seen(const std::string& id);
    // Sends a report from the item's worker (which must be running).
    bool report(const std::string& id, const engine::Progress& progress);
    // Ends the item's worker with this outcome (before or after it started).
    void finish(const std::string& id, engine::Outcome outcome);
    // Ends every worker, for the end of a test.
    void finish_all();

    [[nodiscard]] std::vector<std::string> started() const;
    [[nodiscard]] std::size_t running() const;

  private:
    struct Control {
        bool started = false;
        bool cancel_seen = false;
        bool returned = false;
        std::optional<engine::Outcome> outcome;
        engine::ProgressSender sender;
    };

    engine::Outcome run(const Item& item, const engine::ProgressSender& progress,
                        const zuv_base::CancelToken& cancel);
    bool wait(const std::function<bool()>& pred);

    const OnCancel on_cancel_;
    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    std::map<std::string, Control> controls_;
    std::vector<std::string> order_;
    bool finish_all_ = false;
};

// An engine on a real store in a temporary folder.
struct Rig {
    explicit Rig(Workers::OnCancel on_cancel = Workers::OnCancel::End,
                 std::chrono::milliseconds shutdown_limit = std::chrono::seconds(60));
    ~Rig();  // ends every worker, waits for the job threads and destroys the engine

    zuv_test::TempDir dir{"zuv-engine"};
    zuv_base::ManualClock clock;
    Events events;
    Workers workers;
    std::shared_ptr<engine::Engine> engine;

    // The stored item, or none.
    [[nodiscard]] std::optional<Item> stored(const std::string& id) const;
    // Admits a video download with this title.
    [[nodiscard]] Item start(const std::string& title, Kind kind = Kind::Video,
                             const std::string& quality = "max");
    // Stores the maximum of downloads at the same time.
    void set_limit(std::uint64_t limit);
};

// Admits a job request through the engine's front door; a refusal throws.
[[nodiscard]] Item start_item(engine::Engine& engine, std::string url, Kind kind, std::string quality,
                              std::string title);

// The text with every `from` replaced by `to`.
[[nodiscard]] std::string replaced(std::string text, std::string_view from, const std::string& to);

// The environment of an engine on a store in `dir`, emitting into `events`.
[[nodiscard]] engine::Env make_env(const std::filesystem::path& dir, Events& events);

}  // namespace zuv_engine_test
