/*
 * Provides the engine test fixture. Events turns each engine update into JSON, keeps it under a
 * mutex and passes it to an optional hook. Workers stands in for the engine's workers: each run
 * registers itself by item id, then blocks on a condition variable until the test finishes it,
 * finish_all is called, or, under OnCancel::End, its cancel token fires. Rig feeds an engine with
 * these workers, the Events emitter and a store in a temporary folder. On teardown it ends every
 * worker, then waits until the job threads let go of the engine.
 */
#include "fixture.hpp"

#include <stdexcept>

namespace zuv_engine_test {

using namespace std::chrono_literals;

void Events::record(const engine::Update& update) {
    auto payload = engine::to_json(update);
    std::function<void(const nlohmann::ordered_json&)> hook;
    {
        std::lock_guard lock(mutex_);
        events_.push_back(payload);
        // The hook is copied under the lock and called after it is released, so a hook that calls
        // all() or on_record does not block on the same mutex.
        hook = hook_;
    }
    if (hook) hook(payload);
}

void Events::on_record(std::function<void(const nlohmann::ordered_json&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

engine::Emitter Events::emitter() {
    // The lambda keeps a raw `this`, so the Events object must outlive every engine that emits
    // through it.
    return [this](const engine::Update& update) { record(update); };
}

std::vector<nlohmann::ordered_json> Events::all() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> Events::statuses(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& event : all()) {
        // Events that carry a progress report are skipped, leaving only stored status changes.
        if (event["item"]["id"] == id && event["progress"].is_null()) out.push_back(event["item"]["status"]);
    }
    return out;
}

std::optional<std::size_t> Events::first(const std::string& id, const std::string& status) const {
    const auto events = all();
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i]["item"]["id"] == id && events[i]["item"]["status"] == status &&
            events[i]["progress"].is_null())
            return i;
    }
    return std::nullopt;
}

bool Events::wait_status(const std::string& id, const std::string& status) const {
    return zuv_test::wait_for([&] { return first(id, status).has_value(); });
}

engine::Worker Workers::worker() {
    return
        [this](const Item& item, const engine::ProgressSender& progress, const zuv_base::CancelToken& cancel,
               const engine::Env&) { return run(item, progress, cancel); };
}

engine::Outcome Workers::run(const Item& item, const engine::ProgressSender& progress,
                             const zuv_base::CancelToken& cancel) {
    const std::string id = item.id;
    {
        std::lock_guard lock(mutex_);
        Control& control = controls_[id];
        // Without this reset, a retry would find the earlier outcome and return at once.
        if (control.returned) control = Control{};  // a retry under the same id starts afresh
        control.started = true;
        // The sender is kept so that report() can send progress from the test thread while this
        // run blocks.
        control.sender = progress;
        order_.push_back(id);
    }
    // Wakes wait_started, which waits on the same condition variable.
    cv_.notify_all();
    // Registered outside the lock: it runs at once when the token has already fired.
    const auto hook = cancel.on_cancel([this, id] {
        {
            std::lock_guard lock(mutex_);
            controls_[id].cancel_seen = true;
        }
        cv_.notify_all();
    });
    std::unique_lock lock(mutex_);
    Control& control = controls_[id];
    cv_.wait(lock, [&] {
        // Under OnCancel::Ignore a fired token only sets cancel_seen, so only finish or finish_all
        // ends the wait.
        return control.outcome || finish_all_ || (on_cancel_ == OnCancel::End && control.cancel_seen);
    });
    control.returned = true;
    control.sender = {};
    // A stored outcome wins over a cancel, so a worker that was both finished and canceled returns
    // the test's outcome.
    if (control.outcome) return *control.outcome;
    return engine::outcome::Canceled{};
}

bool Workers::wait(const std::function<bool()>& pred) {
    std::unique_lock lock(mutex_);
    // Returns the predicate's last value, so it is false when 10 seconds pass without the
    // predicate holding.
    return cv_.wait_for(lock, 10s, pred);
}

bool Workers::wait_started(const std::string& id) {
    return wait([&] { return controls_.contains(id) && controls_.at(id).started; });
}

bool Workers::wait_cancel_seen(const std::string& id) {
    return wait([&] { return controls_.contains(id) && controls_.at(id).cancel_seen; });
}

bool Workers::report(const std::string& id, const engine::Progress& progress) {
    engine::ProgressSender sender;
    {
        std::lock_guard lock(mutex_);
        // at() throws std::out_of_range for an id that neither started nor was finished. The
        // sender is copied so that try_send runs without holding the mutex.
        sender = controls_.at(id).sender;
    }
    return sender.try_send(progress);
}

void Workers::finish(const std::string& id, engine::Outcome outcome) {
    {
        std::lock_guard lock(mutex_);
        // Finishing before the start creates the entry with its outcome. run() keeps it, since
        // returned is still false, and returns it at once.
        controls_[id].outcome = std::move(outcome);
    }
    cv_.notify_all();
}

void Workers::finish_all() {
    {
        std::lock_guard lock(mutex_);
        finish_all_ = true;
    }
    cv_.notify_all();
}

std::vector<std::string> Workers::started() const {
    std::lock_guard lock(mutex_);
    return order_;
}

std::size_t Workers::running() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Counts workers that are inside run(): started but not yet returned.
    for (const auto& [id, control] : controls_) n += control.started && !control.returned ? 1 : 0;
    return n;
}

engine::Env make_env(const std::filesystem::path& dir, Events& events) {
    auto store = zuv_store::Store::open(dir / "zuv.db");
    if (!store) throw std::runtime_error(zuv_store::text(store.error()));
    // Nothing in these tests talks to the service; the address is never reached.
    auto api = zuv_desktop::api::Api::create("http://127.0.0.1:9/api/v1");
    if (!api) throw std::runtime_error(api.error());
    return engine::Env{std::move(*api),  dir / "ffmpeg",    dir, dir / "downloads", "", "",
                       events.emitter(), std::move(*store), {}};
}

Rig::Rig(Workers::OnCancel on_cancel, std::chrono::milliseconds shutdown_limit) : workers(on_cancel) {
    engine::Options options;
    options.live_worker = workers.worker();
    options.download_worker = workers.worker();
    options.shutdown_limit = shutdown_limit;
    options.clock = clock.clock();
    engine = engine::Engine::create(make_env(dir.path(), events), std::move(options));
}

Rig::~Rig() {
    workers.finish_all();
    // Job threads hold the engine (and use the workers and events) until they have ended. Once they let go,
    // the engine is destroyed here, which joins them.
    zuv_test::wait_for([&] { return engine.use_count() == 1; });
    engine.reset();
}

std::optional<Item> Rig::stored(const std::string& id) const {
    auto item = engine->item(id);
    if (!item) return std::nullopt;
    return *item;
}

Item start_item(engine::Engine& engine, std::string url, Kind kind, std::string quality, std::string title) {
    engine::NewItem request;
    request.url = std::move(url);
    request.kind = kind;
    request.quality = std::move(quality);
    request.title = std::move(title);
    auto item = engine.start(std::move(request));
    if (!item) throw std::runtime_error(item.error());
    return *item;
}

Item Rig::start(const std::string& title, Kind kind, const std::string& quality) {
    return start_item(*engine, "https://site.test/watch", kind, quality, title);
}

void Rig::set_limit(std::uint64_t limit) {
    if (!engine->env().store.set_setting(zuv_store::kMaxConcurrentKey, limit))
        throw std::runtime_error("set_setting");
}

std::string replaced(std::string text, std::string_view from, const std::string& to) {
    // The next search starts past the inserted text, so a `to` that contains `from` is not
    // replaced again. For example, "{dir}/a" with "{dir}" → "/d" gives "/d/a", and the search
    // resumes at index 2.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace zuv_engine_test
