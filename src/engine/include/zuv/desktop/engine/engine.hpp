#pragma once
// The download engine: the one shared object that admits items, queues them under the limit of downloads
// at the same time, runs each job on a thread of its own, stores and announces every change, and shuts
// down at exit.
//
// Locking: one mutex guards the mutable state (queue, running jobs, last id, closing flag). It is never
// held across a wait, it is always taken before the store's own mutex, and events may be emitted while it
// is held. A job thread holds a shared reference to the engine; the engine is handled only through
// std::shared_ptr.
//
// A download's job takes the engine's own route (routes.hpp): the service resolves the page, the fetcher
// saves the media, and the video tool and the service's proxy stand in when the direct links fail. A live
// item's job records the channel with the recorder, asking the service's live endpoint for its streams.
// Tests replace either with a `Worker` of the engine's options; either way the engine marks the item
// running before and stores the outcome after.
//
// The fetcher, the recorder and the video tool stay behind this header: their records appear only in the
// engine's options (options.hpp, read by the engine, its set-up and its tests) and its route. So do the
// store and the service client: they live in the engine's environment (env.hpp, as private as options.hpp),
// and the commands reach them only through the operations below. Everything else builds the engine
// through the set-up (setup.hpp).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/base/cancel.hpp"
#include "zuv/base/threads.hpp"
#include "zuv/contract/texts.hpp"
#include "zuv/desktop/api.hpp"
#include "zuv/desktop/engine/outcome.hpp"
#include "zuv/desktop/engine/records.hpp"
#include "zuv/store/item.hpp"

namespace zuv_desktop::engine {

// Fixed texts of the engine; the page's stand-in shell gives the contract's (contract/texts.json) too.
inline constexpr std::string_view kClosing = "The app is closing.";
inline constexpr std::string_view kAlreadyRunning = zuv_contract::kAlreadyRunning;
inline constexpr std::string_view kNotListed = zuv_contract::kNotListed;
inline constexpr std::string_view kNeedFullPath = zuv_contract::kNeedFullPath;
// Followed by the quality asked for.
inline constexpr std::string_view kUnknownQuality = zuv_contract::kUnknownQuality;
inline constexpr std::string_view kJobsStillRun = "a job has not stored its final state yet";

// The setting that tells whether an older version's data was imported (the store holds the other keys).
inline constexpr std::string_view kLegacyImportKey = "legacyImport";

// What the engine works with, and a job as it tracks it (env.hpp).
struct Env;
struct Job;
// The durations, the clock and the test workers of an engine (options.hpp).
struct Options;

class Engine : public std::enable_shared_from_this<Engine> {
    struct Private {};

  public:
    // An engine with an empty queue. The last issued id starts at the largest item id already stored, so
    // ids issued after the clock went back never meet a stored one.
    [[nodiscard]] static std::shared_ptr<Engine> create(Env env, Options options);

    Engine(Private, Env env, Options options);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The settings in force (current_settings).
    [[nodiscard]] std::expected<Settings, std::string> settings() const;
    [[nodiscard]] std::expected<Settings, std::string> set_settings(Settings settings);

    // The service's preview of the page at `url` (checked as a start request's link first).
    [[nodiscard]] std::expected<api::Info, std::string> info(std::string_view url,
                                                             const zuv_base::CancelToken& token) const;
    // The stored items, newest first, at most `limit` of them.
    [[nodiscard]] std::expected<std::vector<zuv_store::Item>, std::string> list(std::uint32_t limit) const;
    // Deletes every stored item that is not queued or running; the ids of those that went. No id of them
    // comes back: a retry of one finds no item, and no job holds one (its row would be queued or running).
    [[nodiscard]] std::expected<std::vector<std::string>, std::string> clear_history();

    // Checks the request, gives it a new id and admits it.
    [[nodiscard]] std::expected<zuv_store::Item, std::string> start(NewItem request);
    // Cancels a running job, or takes a queued item out of the queue as canceled; otherwise nothing. A job
    // already cancelled is halted: a recording that merges after its stop ends at once, segments kept.
    void stop(std::string_view id);
    // Admits a stored item again (under a new id when it has a file or is done).
    [[nodiscard]] std::expected<zuv_store::Item, std::string> retry(std::string_view id);
    // Stops the item, waits until its job has stored its final state, then deletes it from the store.
    [[nodiscard]] std::expected<void, std::string> remove(std::string_view id);
    [[nodiscard]] std::expected<zuv_store::Item, std::string> item(std::string_view id) const;
    // Whether any item waits in the queue or runs (a recording included).
    [[nodiscard]] bool busy() const;

    // Imports an older version's data once per database; true when the import counts as done.
    [[nodiscard]] std::expected<bool, std::string> import_legacy(std::string_view json);
    // At start: removes what an interrupted run left in the download folder, then re-admits the stored
    // queued items, oldest first.
    [[nodiscard]] std::expected<void, std::string> resume();
    // At exit: refuses new admissions, cancels every job (halts those cancelled before, as a second stop
    // would) and waits for them up to the shutdown limit.
    void shutdown();
    // After the shutdown, once every job has stored its final state: closes the store, so that SQLite writes
    // its log back and the database file alone holds the history. Every later call that needs the store
    // fails. Refused (kJobsStillRun) before the shutdown and while a job still runs past its limit.
    [[nodiscard]] std::expected<void, std::string> close_store();

    // For the engine's own routes and tests, which alone see the environment's members (env.hpp).
    [[nodiscard]] const Env& env() const noexcept { return *env_; }
    // Announces the item, with its change time set to now, and the report or none.
    void emit(const zuv_store::Item& item, const std::optional<Progress>& progress) const;

  private:
    struct State;

    [[nodiscard]] std::string new_id();
    // new_id with the state's lock held.
    [[nodiscard]] std::string next_id(State& state) const;
    // Stores and announces the item, then queues it (a download) or starts it at once (a live item).
    [[nodiscard]] std::expected<zuv_store::Item, std::string> enqueue(zuv_store::Item item);
    // enqueue with the state's lock held.
    [[nodiscard]] std::expected<zuv_store::Item, std::string> admit(State& state, zuv_store::Item item);
    // Stores the item (a failure is written to standard error) and announces it.
    void save(const zuv_store::Item& item) const;

    void pump(State& state);
    void spawn(State& state, zuv_store::Item item);
    void run_job(zuv_store::Item item, const Job& job);
    [[nodiscard]] Outcome run_body(const zuv_store::Item& item, const Job& job) const;
    void finish(zuv_store::Item& item, const Outcome& outcome);
    [[nodiscard]] std::int64_t now_ms() const;

    std::unique_ptr<Env> env_;
    std::unique_ptr<const Options> options_;
    std::unique_ptr<State> state_;
    std::unique_ptr<zuv_base::Threads> threads_;  // every job thread
};

}  // namespace zuv_desktop::engine
