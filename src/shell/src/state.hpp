#pragma once
// The shell's one state, for the life of the process (it is never destroyed: the process ends with _exit).
// GTK objects are touched on the GUI thread only; what command threads reach is behind its own lock.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>

#include "desktop.hpp"
#include "test_hooks.hpp"
#include "zuv/base/cancel.hpp"
#include "zuv/base/threads.hpp"
#include "zuv/desktop/commands/commands.hpp"
#include "zuv/desktop/commands/events.hpp"
#include "zuv/desktop/engine/engine.hpp"
#include "zuv/desktop/shell/assets.hpp"
#include "zuv/desktop/shell/gobject.hpp"
#include "zuv/desktop/shell/sandbox.hpp"

namespace zuv_desktop::shell {

struct ReplyUnref {
    void operator()(WebKitScriptMessageReply* reply) const noexcept {
        webkit_script_message_reply_unref(reply);
    }
};

// A call of the page waiting for its reply (GUI thread only). Only the reply is kept: no script context or
// value of WebKit's outlives the signal that handed it over.
struct PendingReply {
    std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> reply;
};

struct Shell {
    TestHooks hooks;
    std::unique_ptr<PageFiles> page;

    // GUI thread only. `window`, `waiting` and `view` are weak pointers: null once destroyed.
    GtkApplication* app = nullptr;
    GtkWidget* window = nullptr;
    GtkWidget* waiting = nullptr;  // the window shown while the previous run still holds zuv.lock
    WebKitWebView* view = nullptr;
    bool activated = false;
    std::future<SandboxCheck> sandbox;  // the start's check, answered on a thread of its own
    bool view_added = false;
    std::uint64_t next_call = 1;
    std::map<std::uint64_t, PendingReply> pending;

    // Shared with the command threads.
    std::mutex engine_mutex;
    std::shared_ptr<engine::Engine> engine;  // placed by the set-up step
    std::shared_ptr<commands::EventHub> events;
    std::shared_ptr<Dialogs> dialogs;
    zuv_base::CancelToken quit;
    std::shared_ptr<const commands::Dispatcher> dispatcher;
    zuv_base::Threads threads;  // every thread the shell starts: command calls, the sandbox check, the wait
                                // for the previous run

    // Filled in by the updater plug-in: what `updater.*` and `process.restart` do, and what replaces the
    // process after the exit hook when a restart was asked for (it returns only when it could not).
    commands::Updater updater;
    std::function<void()> restart;

    [[nodiscard]] std::shared_ptr<engine::Engine> placed_engine() {
        std::lock_guard lock(engine_mutex);
        return engine;
    }
};

Shell& state();

// The web view with the page's scheme, the command channel, the event delivery and the navigation rules,
// in WebKit's sandbox when `sandbox` allows; loads the page. GUI thread.
[[nodiscard]] WebKitWebView* make_view(const SandboxCheck& sandbox);

// Delivers the waiting events to the page (GUI thread).
void deliver_events();

}  // namespace zuv_desktop::shell
