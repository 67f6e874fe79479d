/*
 * Implements the engine on one mutex-guarded state. Admission checks a request, issues an id,
 * stores and announces the item, and then either queues a download or spawns a live job at once.
 * pump turns queued items into jobs while the number of non-live jobs is below the stored limit.
 * Each job thread marks its item running, runs its body, stores the outcome, and then, under the
 * lock, drops its job, signals its done token and pumps again. stop, remove, shutdown and
 * close_store coordinate through each job's cancel, halt and done tokens.
 */
#include "zuv/desktop/engine/engine.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "env.hpp"
#include "leftovers.hpp"
#include "options.hpp"
#include "routes.hpp"
#include "zuv/base/try.hpp"
#include "zuv/base/utf8.hpp"

namespace zuv_desktop::engine {
namespace {

// Passed as the listing limit so that the whole table is read.
constexpr std::uint32_t kEveryItem = std::numeric_limits<std::uint32_t>::max();
// Every bit set; next_id stays at this value instead of wrapping to zero.
constexpr IdNumber kLargestId = ~IdNumber{0};

// The limit of downloads at the same time from its stored value: kept within its range, the default when
// unusable.
std::uint64_t limit_from(const std::optional<nlohmann::json>& stored) {
    // No stored value gives the default count.
    if (!stored) return zuv_store::kDefaultConcurrent;
    std::uint64_t n = 0;
    if (stored->is_number_unsigned()) {
        n = stored->get<std::uint64_t>();
    } else if (stored->is_number_integer() && stored->get<std::int64_t>() >= 0) {
        n = static_cast<std::uint64_t>(stored->get<std::int64_t>());
    } else {
        return zuv_store::kDefaultConcurrent;
    }
    // An out-of-range count is pulled to the nearest bound rather than refused.
    return std::clamp(n, zuv_store::kMinConcurrent, zuv_store::kMaxConcurrent);
}

// A live request accepts any quality text. A video request must parse as a quality, and an audio
// request must parse as an audio format.
bool quality_fits(zuv_store::Kind kind, std::string_view text) {
    switch (kind) {
        case zuv_store::Kind::Video:
            return quality(text).has_value();
        case zuv_store::Kind::Audio:
            return audio_format(text).has_value();
        case zuv_store::Kind::Live:
            break;
    }
    return true;
}

// A stored quality made usable again for a retry: a video quality loses trailing "p"s ("720p" → "720") and
// is "max" when still unknown; an unknown audio format becomes "mp3".
std::string repaired_quality(zuv_store::Kind kind, std::string text) {
    switch (kind) {
        case zuv_store::Kind::Video: {
            if (quality(text)) return text;
            // Example: "720pp" has its last non-'p' at index 2, so it is cut to "720". "pp" finds
            // none, becomes "", fails to parse, and turns into "max".
            const std::size_t end = text.find_last_not_of('p');
            text.erase(end == std::string::npos ? 0 : end + 1);
            return quality(text) ? text : "max";
        }
        case zuv_store::Kind::Audio:
            return audio_format(text) ? text : "mp3";
        case zuv_store::Kind::Live:
            break;
    }
    return text;
}

// Runs a job's body given by the options (a worker that is set), announcing its reports as they come.
Outcome run_worker(const Engine& engine, const Worker& worker, const zuv_store::Item& item,
                   const zuv_base::CancelToken& cancel) {
    // The report conversion passes each Progress through unchanged.
    return follow<Progress>(
        engine, item,
        [&](const ProgressSender& progress) { return worker(item, progress, cancel, engine.env()); },
        [](const Progress& report) { return report; });
}

// The largest stored id of the engine's own form; imported ids of any other form do not count.
IdNumber largest_stored_id(zuv_store::Store& store) {
    // Ids not in the engine's own form parse to none and count as 0. A failed listing also yields
    // 0, so ids then start from the clock alone.
    IdNumber largest = 0;
    auto items = store.list(kEveryItem, 0, std::nullopt);
    if (!items) return 0;
    for (const auto& item : *items) largest = std::max(largest, parse_id(item.id).value_or(0));
    return largest;
}

}  // namespace

// A store read error is passed on. A stored folder that is not an absolute-path string falls back
// to the environment's default folder, converted lossily to UTF-8.
std::expected<Settings, std::string> current_settings(const Env& env) {
    auto dir = env.store.get_setting(zuv_store::kOutputDirKey);
    if (!dir) return std::unexpected(zuv_store::text(dir.error()));
    auto limit = env.store.get_setting(zuv_store::kMaxConcurrentKey);
    if (!limit) return std::unexpected(zuv_store::text(limit.error()));

    Settings settings;
    // Null when the setting was never stored.
    const nlohmann::json* stored_dir = *dir ? &**dir : nullptr;
    if (stored_dir != nullptr && stored_dir->is_string() &&
        std::filesystem::path(stored_dir->get<std::string>()).is_absolute()) {
        settings.output_dir = stored_dir->get<std::string>();
    } else {
        settings.output_dir = zuv_base::utf8::lossy(env.default_dir.native());
    }
    settings.max_concurrent = limit_from(*limit);
    return settings;
}

// ---------------------------------------------------------------------------------------------------------
// State

struct Engine::State {
    std::mutex mutex;
    // Holds downloads only; live items never wait here.
    std::deque<zuv_store::Item> queue;  // waiting downloads, oldest first
    // Keyed by item id. The transparent comparator allows lookups by string_view without building
    // a string.
    std::map<std::string, Job, std::less<>> jobs;
    // The number of the last issued id. It only ever grows.
    IdNumber last_id = 0;
    bool closing = false;

    // A linear search by id; the end iterator means the id is not queued.
    [[nodiscard]] std::deque<zuv_store::Item>::iterator queued(std::string_view id) {
        return std::ranges::find(queue, id, &zuv_store::Item::id);
    }
};

Engine::Engine(Private, Env env, Options options)
    : env_(std::make_unique<Env>(std::move(env))),
      options_(std::make_unique<const Options>(std::move(options))),
      state_(std::make_unique<State>()),
      threads_(std::make_unique<zuv_base::Threads>()) {}

Engine::~Engine() {
    // Job threads hold a reference: by now every one has finished its work.
    threads_.reset();
}

std::shared_ptr<Engine> Engine::create(Env env, Options options) {
    auto engine = std::make_shared<Engine>(Private{}, std::move(env), std::move(options));
    // Set before the engine is returned, so no thread can issue an id below a stored one.
    engine->state_->last_id = largest_stored_id(engine->env_->store);
    return engine;
}

std::int64_t Engine::now_ms() const {
    // A negative clock reading is stored as 0.
    return std::max<std::int64_t>(options_->clock.now_ms(), 0);
}

std::string Engine::new_id() {
    std::lock_guard lock(state_->mutex);
    return next_id(*state_);
}

std::string Engine::next_id(State& state) const {
    // Example: with last_id 1000, a clock of 900 gives 1001 and a clock of 5000 gives 5000, so ids
    // rise even when the clock goes back.
    IdNumber candidate = state.last_id == kLargestId ? kLargestId : state.last_id + 1;
    const std::int64_t now = options_->clock.now_ms();
    // The now > 0 check keeps a negative reading from being cast to a huge unsigned number.
    if (now > 0 && static_cast<IdNumber>(now) > candidate) candidate = static_cast<IdNumber>(now);
    state.last_id = candidate;
    return format_id(candidate);
}

// ---------------------------------------------------------------------------------------------------------
// Admission and queue

std::expected<zuv_store::Item, std::string> Engine::start(NewItem request) {
    // An invalid link returns kBadLink or kLongLink before any id is issued.
    const auto link = ZUV_TRY(page_url(request.url));
    if (!quality_fits(request.kind, request.quality))
        return std::unexpected(std::string(kUnknownQuality) + request.quality);

    zuv_store::Item item;
    item.id = new_id();
    item.created_at = now_ms();
    item.source_url = std::string(link);
    item.title = std::move(request.title);
    item.author = std::move(request.author);
    item.thumbnail = std::move(request.thumbnail);
    item.platform = std::move(request.platform);
    item.kind = request.kind;
    item.quality = std::move(request.quality);
    item.status = zuv_store::Status::Queued;
    return enqueue(std::move(item));
}

std::expected<zuv_store::Item, std::string> Engine::enqueue(zuv_store::Item item) {
    std::lock_guard lock(state_->mutex);
    return admit(*state_, std::move(item));
}

std::expected<zuv_store::Item, std::string> Engine::admit(State& state, zuv_store::Item item) {
    if (state.closing) return std::unexpected(std::string(kClosing));
    // Guards against retries, which keep their id: the same id already queued or running is
    // refused.
    if (state.jobs.contains(item.id) || state.queued(item.id) != state.queue.end())
        return std::unexpected(std::string(kAlreadyRunning));
    // The item is stored before it is announced or queued, so a store failure leaves the state
    // untouched.
    if (auto stored = env_->store.upsert_item(item); !stored)
        return std::unexpected(zuv_store::text(stored.error()));
    emit(item, std::nullopt);
    // Live items skip both the queue and the limit.
    if (item.kind == zuv_store::Kind::Live) {
        spawn(state, item);
    } else {
        state.queue.push_back(item);
        pump(state);
    }
    return item;
}

void Engine::pump(State& state) {
    auto settings = current_settings(*env_);
    // If the settings cannot be read, only one download runs at a time.
    const std::uint64_t limit = settings ? settings->max_concurrent : 1;
    if (state.closing) return;
    auto downloads = static_cast<std::uint64_t>(
        std::ranges::count_if(state.jobs, [](const auto& entry) { return !entry.second.live; }));
    // Example: with a limit of 3, one download running and five queued, two are spawned and three
    // keep waiting.
    for (; downloads < limit && !state.queue.empty(); ++downloads) {
        zuv_store::Item item = std::move(state.queue.front());
        state.queue.pop_front();
        spawn(state, std::move(item));
    }
}

void Engine::spawn(State& state, zuv_store::Item item) {
    Job job;
    job.live = item.kind == zuv_store::Kind::Live;
    // The job is registered before its thread starts, so stop and remove can find it at once.
    state.jobs.insert_or_assign(item.id, job);
    // The captured shared reference keeps the engine alive for as long as the thread runs.
    auto started = threads_->start([self = shared_from_this(), item, job]() mutable {
        const std::string id = item.id;
        self->run_job(std::move(item), job);
        // After the final state is stored, the job leaves the map under the lock, its done token
        // wakes the waiters in remove and shutdown, and pump fills the freed slot.
        std::lock_guard lock(self->state_->mutex);
        self->state_->jobs.erase(id);
        job.done.cancel();
        self->pump(*self->state_);
    });
    if (!started) {
        // No thread for the job (the system is out of threads): the item ends failed at once.
        state.jobs.erase(item.id);
        job.done.cancel();
        finish(item, outcome::Failed{Failure::of(started.error())});
        save(item);
    }
}

void Engine::run_job(zuv_store::Item item, const Job& job) {
    // The item is stored as running before the body starts.
    item.status = zuv_store::Status::Running;
    save(item);
    Outcome outcome = outcome::Canceled{};
    try {
        outcome = run_body(item, job);
    } catch (const std::system_error& error) {
        outcome = outcome::Failed{Failure::of(error.what())};  // no thread for a worker
    }
    finish(item, outcome);
    save(item);
}

Outcome Engine::run_body(const zuv_store::Item& item, const Job& job) const {
    // A worker set in the options replaces the engine's own route.
    if (item.kind == zuv_store::Kind::Live) {
        if (options_->live_worker) return run_worker(*this, options_->live_worker, item, job.cancel);
        // Only recordings receive the halt token.
        return record(*this, *options_, item, job.cancel, job.halt);
    }
    if (options_->download_worker) return run_worker(*this, options_->download_worker, item, job.cancel);
    return download(*this, *options_, item, job.cancel);
}

void Engine::finish(zuv_store::Item& item, const Outcome& outcome) {
    if (const auto* done = std::get_if<outcome::Done>(&outcome)) {
        item.status = zuv_store::Status::Done;
        item.file_path = zuv_base::utf8::lossy(done->file.native());
        item.size_bytes = std::nullopt;
        // A size beyond the range of int64 leaves size_bytes empty.
        if (done->size <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            item.size_bytes = static_cast<std::int64_t>(done->size);
        item.error = done->note;
    } else if (const auto* failed = std::get_if<outcome::Failed>(&outcome)) {
        item.status = zuv_store::Status::Failed;
        item.error = failed->failure.message;
        item.file_path = std::nullopt;
        // A failed recording keeps the path of its folder as the item's file.
        if (failed->failure.path) item.file_path = zuv_base::utf8::lossy(failed->failure.path->native());
    } else {
        bool closing = false;
        {
            // run_job calls this without the lock held, so it is taken just long enough to read
            // the flag.
            std::lock_guard lock(state_->mutex);
            closing = state_->closing;
        }
        // A job cancelled by the shutdown is stored as failed and interrupted, not as the user's
        // cancel.
        if (closing) {
            item.status = zuv_store::Status::Failed;
            item.error = std::string(zuv_store::kInterrupted);
        } else {
            item.status = zuv_store::Status::Canceled;
        }
    }
}

void Engine::stop(std::string_view id) {
    std::lock_guard lock(state_->mutex);
    State& state = *state_;
    if (auto job = state.jobs.find(id); job != state.jobs.end()) {
        // cancel() returning false means the job was already cancelled, so this second stop halts
        // it.
        if (!job->second.cancel.cancel()) job->second.halt.cancel();
        return;
    }
    // A queued item never ran: it leaves the queue and is stored as canceled.
    if (auto queued = state.queued(id); queued != state.queue.end()) {
        zuv_store::Item item = std::move(*queued);
        state.queue.erase(queued);
        item.status = zuv_store::Status::Canceled;
        save(item);
    }
}

std::expected<void, std::string> Engine::remove(std::string_view id) {
    // The stop comes first so that the awaited job is already ending. The done token is copied
    // under the lock and waited on outside it, keeping the lock free during the wait.
    stop(id);
    std::optional<zuv_base::CancelToken> done;
    {
        std::lock_guard lock(state_->mutex);
        if (auto job = state_->jobs.find(id); job != state_->jobs.end()) done = job->second.done;
    }
    if (done) done->wait();
    if (auto removed = env_->store.remove(id); !removed)
        return std::unexpected(zuv_store::text(removed.error()));
    return {};
}

std::expected<zuv_store::Item, std::string> Engine::item(std::string_view id) const {
    // Reads every item and searches for the id linearly; an absent id gives kNotListed.
    auto items = env_->store.list(kEveryItem, 0, std::nullopt);
    if (!items) return std::unexpected(zuv_store::text(items.error()));
    auto found = std::ranges::find(*items, id, &zuv_store::Item::id);
    if (found == items->end()) return std::unexpected(std::string(kNotListed));
    return std::move(*found);
}

std::expected<std::vector<zuv_store::Item>, std::string> Engine::list(std::uint32_t limit) const {
    auto items = env_->store.list(limit, 0, std::nullopt);
    if (!items) return std::unexpected(zuv_store::text(items.error()));
    return std::move(*items);
}

std::expected<std::vector<std::string>, std::string> Engine::clear_history() {
    // Under the state's lock, so a retry reads and stores its item wholly before or wholly after the clear.
    std::lock_guard lock(state_->mutex);
    auto removed = env_->store.clear();
    if (!removed) return std::unexpected(zuv_store::text(removed.error()));
    return *removed;
}

std::expected<api::Info, std::string> Engine::info(std::string_view url,
                                                   const zuv_base::CancelToken& token) const {
    // The same link check as start, before the service is asked.
    const auto link = ZUV_TRY(page_url(url));
    auto info = env_->api.info(link, token);
    if (!info) return std::unexpected(api::text(info.error()));
    return std::move(*info);
}

std::expected<zuv_store::Item, std::string> Engine::retry(std::string_view id) {
    // The item is read and stored again under the state's lock: a clear between the two would let a
    // deleted id come back.
    std::lock_guard lock(state_->mutex);
    zuv_store::Item retried = ZUV_TRY(item(id));
    // A finished item, or one with a file, gets a new id so its old row stays. Any other item
    // reuses its id and overwrites its row. next_id is used because new_id would take the lock
    // already held.
    if (retried.status == zuv_store::Status::Done || retried.file_path) {
        retried.id = next_id(*state_);
        retried.created_at = now_ms();
    }
    retried.quality = repaired_quality(retried.kind, std::move(retried.quality));
    // Output fields are cleared so that the admitted item starts out as a fresh request.
    retried.size_bytes = std::nullopt;
    retried.file_path = std::nullopt;
    retried.error = std::nullopt;
    retried.status = zuv_store::Status::Queued;
    // Refused with kAlreadyRunning while the same id is still queued or running.
    return admit(*state_, std::move(retried));
}

void Engine::save(const zuv_store::Item& item) const {
    // A store failure is only logged; the item is still announced.
    if (auto stored = env_->store.upsert_item(item); !stored)
        std::fprintf(stderr, "cannot save %s: %s\n", item.id.c_str(),
                     zuv_store::text(stored.error()).c_str());
    emit(item, std::nullopt);
}

void Engine::emit(const zuv_store::Item& item, const std::optional<Progress>& progress) const {
    // Without an emitter nothing is announced.
    if (!env_->emit) return;
    Update update{item, progress};
    // Only the announced copy gets the change time.
    update.item.updated_at = now_ms();
    env_->emit(update);
}

// ---------------------------------------------------------------------------------------------------------
// Settings, import, resume and shutdown

std::expected<Settings, std::string> Engine::settings() const {
    return current_settings(*env_);
}

std::expected<Settings, std::string> Engine::set_settings(Settings settings) {
    if (!std::filesystem::path(settings.output_dir).is_absolute())
        return std::unexpected(std::string(kNeedFullPath));
    std::error_code error;
    // The folder is created before anything is stored, so one that cannot be created changes no
    // setting.
    std::filesystem::create_directories(settings.output_dir, error);
    if (error) return std::unexpected("Cannot use this folder: " + error.message());

    const std::uint64_t limit =
        std::clamp(settings.max_concurrent, zuv_store::kMinConcurrent, zuv_store::kMaxConcurrent);
    if (auto stored = env_->store.set_setting(zuv_store::kOutputDirKey, settings.output_dir); !stored)
        return std::unexpected(zuv_store::text(stored.error()));
    if (auto stored = env_->store.set_setting(zuv_store::kMaxConcurrentKey, limit); !stored)
        return std::unexpected(zuv_store::text(stored.error()));
    {
        std::lock_guard lock(state_->mutex);
        // Pumping at once starts waiting items when the limit was raised. Lowering it stops no
        // running job.
        pump(*state_);
    }
    return current_settings(*env_);
}

std::expected<bool, std::string> Engine::import_legacy(std::string_view json) {
    auto guard = env_->store.get_setting(kLegacyImportKey);
    if (!guard) return std::unexpected(zuv_store::text(guard.error()));
    // Once the flag is stored, the import never runs again; the stored value alone decides the
    // answer.
    if (*guard) return **guard == nlohmann::json(true);

    auto imported = env_->store.import_legacy(json);
    if (!imported) return std::unexpected(zuv_store::text(imported.error()));
    // Malformed data stores false, so later calls return false without importing.
    const bool done = !imported->malformed;
    if (auto stored = env_->store.set_setting(kLegacyImportKey, done); !stored)
        return std::unexpected(zuv_store::text(stored.error()));
    return done;
}

std::expected<void, std::string> Engine::resume() {
    // Leftovers are removed only when the settings can be read; otherwise this step is skipped
    // silently.
    if (auto settings = current_settings(*env_)) remove_leftovers(settings->output_dir);

    auto queued = env_->store.list(kEveryItem, 0, zuv_store::Status::Queued);
    if (!queued) return std::unexpected(zuv_store::text(queued.error()));
    // Walking the list backwards admits the oldest first, assuming the store lists newest first as
    // list does. The first failure stops the loop, and the items already admitted stay queued.
    for (auto it = queued->rbegin(); it != queued->rend(); ++it) ZUV_TRY(enqueue(std::move(*it)));
    return {};
}

bool Engine::busy() const {
    std::lock_guard lock(state_->mutex);
    return !state_->queue.empty() || !state_->jobs.empty();
}

void Engine::shutdown() {
    std::vector<Job> jobs;
    {
        std::lock_guard lock(state_->mutex);
        // With closing set, admit refuses new items and pump starts no more jobs.
        state_->closing = true;
        for (const auto& [id, job] : state_->jobs) jobs.push_back(job);
    }
    // A job cancelled before (a recording merging after its stop) is halted, so the exit does not wait on
    // its merge; a recording that this cancel ends still merges.
    for (const Job& job : jobs) {
        if (!job.cancel.cancel()) job.halt.cancel();
    }
    // One deadline is shared by every job, so the total wait is bounded by shutdown_limit.
    const auto deadline = options_->clock.monotonic() + options_->shutdown_limit;
    for (const Job& job : jobs) {
        // Once a wait returns false, the remaining jobs are not waited for.
        if (!options_->clock.sleep_until(deadline, job.done)) return;
    }
}

std::expected<void, std::string> Engine::close_store() {
    std::lock_guard lock(state_->mutex);
    // Refused before the shutdown and while any job is still in the map.
    if (!state_->closing || !state_->jobs.empty()) return std::unexpected(std::string(kJobsStillRun));
    if (auto closed = env_->store.close(); !closed) return std::unexpected(zuv_store::text(closed.error()));
    return {};
}

}  // namespace zuv_desktop::engine
