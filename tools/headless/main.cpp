// zuv-headless: the download engine without a window, for trying it from a terminal.
//
//   zuv-headless --data DIR --downloads DIR [--resources DIR] ITEM_JSON
//
// Sets the engine up as the application does, with the --data DIR as the application data folder and the
// --downloads DIR in place of the desktop's Downloads folder (files land in DIR/ZUV_Downloads/, as they
// land in ~/Downloads/ZUV_Downloads/ for the program), the build tree (or the --resources DIR) as the
// resource folder, whose runtime/bin/ffmpeg is the ffmpeg the engine runs, the compiled-in updater
// configuration and ZUV_API_URL from the environment; resumes it; starts ITEM_JSON as the page's job
// request ({"url":…,"kind":"video","quality":"720","title":…}) and prints every "download-progress" event
// as one JSON line on standard output. It exits when that item has ended: 0 done, 1 failed or canceled,
// 2 refused (the refusal on standard error). SIGINT shuts the engine down as closing the window does: a
// running download then ends failed with "interrupted", a queued item stays queued for the next start, and
// the exit follows the item's stored state (0 done, else 1, with "the item is still queued" or "running" on
// standard error when it has not ended). A second SIGINT, or one during the shutdown after the item ended,
// ends the process at once with 130. A usage error exits 64, a failed set-up 3.

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "zuv/desktop/config.hpp"
#include "zuv/desktop/engine/setup.hpp"

namespace {

namespace engine = zuv_desktop::engine;
using Folder = std::expected<std::filesystem::path, std::string>;

constexpr int kDone = 0;
constexpr int kEndedOtherwise = 1;
constexpr int kRefused = 2;
constexpr int kSetupFailed = 3;
constexpr int kUsage = 64;
constexpr int kInterrupted = 128 + SIGINT;

constexpr std::string_view kClosingHint = "zuv-headless: shutting down; press Ctrl-C again to quit at once\n";

struct Args {
    std::filesystem::path data;
    std::filesystem::path downloads;
    std::filesystem::path resources = ZUV_RESOURCE_DIR;
    std::string item;
};

std::optional<Args> parse_args(int argc, char** argv) {
    Args args;
    std::optional<std::string> item;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if ((arg == "--data" || arg == "--downloads" || arg == "--resources") && i + 1 < argc) {
            (arg == "--data"        ? args.data
             : arg == "--downloads" ? args.downloads
                                    : args.resources) = argv[++i];
        } else if (!item && !arg.starts_with("--")) {
            item = std::string(arg);
        } else {
            return std::nullopt;
        }
    }
    if (args.data.empty() || args.downloads.empty() || !item) return std::nullopt;
    args.item = std::move(*item);
    return args;
}

// What the engine's events tell about the items, the engine once it exists, and whether the run is closing.
// Shared by the emitters, the printing thread, the signal thread and the main thread. The engine may emit
// while it holds its own lock, so an event is only queued here: the printing thread writes it, and a
// reader that stops reading standard output blocks that thread alone.
class Watch {
  public:
    // Queues the event's line and notes an item that has reached its final state.
    void on_event(const nlohmann::ordered_json& payload) {
        std::string line = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        line += '\n';
        const auto& item = payload["item"];
        const std::string status = item["status"];
        const bool ended =
            payload["progress"].is_null() && (status == "done" || status == "failed" || status == "canceled");
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        if (ended) ended_[item["id"].get<std::string>()] = status;
        cv_.notify_all();
    }

    // The printing thread's body: writes the queued lines in order, for the life of the process.
    void print_lines() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return !lines_.empty(); });
            std::deque<std::string> lines = std::exchange(lines_, {});
            printing_ = true;
            lock.unlock();
            for (const std::string& line : lines) std::fputs(line.c_str(), stdout);
            std::fflush(stdout);
            lock.lock();
            printing_ = false;
            cv_.notify_all();
        }
    }
    // Waits until every queued line has been written.
    void drain() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return lines_.empty() && !printing_; });
    }

    void set_engine(std::shared_ptr<engine::Engine> engine) {
        std::lock_guard lock(mutex_);
        engine_ = std::move(engine);
    }
    [[nodiscard]] std::shared_ptr<engine::Engine> engine() const {
        std::lock_guard lock(mutex_);
        return engine_;
    }

    [[nodiscard]] bool closing() const {
        std::lock_guard lock(mutex_);
        return closing_;
    }
    // Starts closing; false when the run was closing already.
    bool close() {
        std::lock_guard lock(mutex_);
        if (closing_) return false;
        closing_ = true;
        cv_.notify_all();
        return true;
    }

    // Waits until the item has ended (its final status) or the run closes (none).
    std::optional<std::string> wait_end(const std::string& id) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return ended_.contains(id) || closing_; });
        if (const auto found = ended_.find(id); found != ended_.end()) return found->second;
        return std::nullopt;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    bool printing_ = false;
    std::map<std::string, std::string> ended_;
    std::shared_ptr<engine::Engine> engine_;
    bool closing_ = false;
};

// Ends the process at once, with every queued line printed; threads still blocked in waits are not joined.
[[noreturn]] void leave(Watch& watch, int code) {
    watch.drain();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

// Ends the process at once without touching standard output, whose lock a blocked printing thread may
// hold (lines still queued are not printed).
[[noreturn]] void quit_at_once() {
    std::_Exit(kInterrupted);
}

// SIGINT is taken by a thread of its own with sigwait (it is blocked in every thread, so call this before
// any other thread starts). Before the engine exists it ends the process; the first one after starts the
// close, which the main thread carries out; any later one, or one while the main thread is closing anyway,
// ends the process at once. The thread waits for the life of the process, which always ends through
// `leave` or `quit_at_once`.
std::jthread watch_interrupts(Watch& watch) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return std::jthread([&watch, set] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0) continue;
            if (!watch.engine() || watch.closing()) quit_at_once();
            std::fputs(std::string(kClosingHint).c_str(), stderr);
            if (!watch.close()) quit_at_once();
        }
    });
}

std::expected<std::filesystem::path, std::string> home_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::unexpected(std::string("no home folder"));
    return std::filesystem::path(home);
}

engine::Host host_for(const Args& args, Watch& watch) {
    engine::Host host;
    host.data_dir = [dir = args.data]() -> Folder { return dir; };
    host.download_dir = [dir = args.downloads]() -> Folder { return dir; };
    host.home_dir = home_dir;
    host.resource_dir = [dir = args.resources]() -> Folder { return dir; };
    host.plugin_config = zuv_desktop::config::plugin_config;
    host.emit = [&watch](std::string_view, const nlohmann::ordered_json& payload) {
        watch.on_event(payload);
    };
    return host;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = parse_args(argc, argv);
    if (!args) {
        std::fputs(
            "usage: zuv-headless --data DIR --downloads DIR [--resources DIR] ITEM_JSON\n"
            "  --downloads DIR stands for the desktop's Downloads folder: files land in DIR/ZUV_Downloads/\n",
            stderr);
        return kUsage;
    }
    signal(SIGPIPE, SIG_IGN);
    Watch watch;
    const std::jthread interrupts = watch_interrupts(watch);
    const std::jthread printer([&watch] { watch.print_lines(); });

    auto made = engine::setup(host_for(*args, watch), engine::SetupOptions{});
    if (!made) {
        std::fprintf(stderr, "Failed to setup app: %s\n", made.error().c_str());
        leave(watch, kSetupFailed);
    }
    const std::shared_ptr<engine::Engine> engine = *made;
    if (auto resumed = engine->resume(); !resumed) {
        std::fprintf(stderr, "Failed to setup app: %s\n", resumed.error().c_str());
        leave(watch, kSetupFailed);
    }
    watch.set_engine(engine);

    auto request = engine::parse_new_item(args->item);
    if (!request) {
        std::fprintf(stderr, "%s\n", request.error().c_str());
        leave(watch, kRefused);
    }
    auto item = engine->start(std::move(*request));
    if (!item) {
        std::fprintf(stderr, "%s\n", item.error().c_str());
        leave(watch, kRefused);
    }
    const std::optional<std::string> ended = watch.wait_end(item->id);
    // Other items the resumption started are stopped as at the application's exit; after an interrupt this
    // is the shutdown that was asked for.
    watch.close();
    engine->shutdown();
    if (ended) leave(watch, *ended == "done" ? kDone : kEndedOtherwise);

    // Interrupted: the item's stored state tells how it ended, if it did.
    const auto stored = engine->item(item->id);
    if (!stored) {
        std::fprintf(stderr, "zuv-headless: %s\n", stored.error().c_str());
        leave(watch, kEndedOtherwise);
    }
    if (zuv_store::is_active(stored->status)) {
        std::fprintf(stderr, "zuv-headless: the item is still %s\n",
                     std::string(zuv_store::to_string(stored->status)).c_str());
    }
    leave(watch, stored->status == zuv_store::Status::Done ? kDone : kEndedOtherwise);
}
