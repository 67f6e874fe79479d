// The updater and process-control plug-ins: the page's `updater.*`, `resources.close` and
// `process.restart` calls, and the restart itself once the exit hook has run.

#include "updater_plugin.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "gui_thread.hpp"
#include "state.hpp"
#include "zuv/desktop/config.hpp"
#include "zuv/desktop/updater/restart.hpp"
#include "zuv/desktop/updater/updater.hpp"

extern char** environ;

namespace zuv_desktop::shell {
namespace {

namespace fs = std::filesystem;

// Set by `process.restart`; read by the restart after the exit hook.
std::atomic<bool> restart_asked{false};

template <class T>
commands::Reply reply_of(const std::expected<T, updater::Error>& result) {
    if (!result) return std::unexpected(updater::text(result.error()));
    return commands::Value(nullptr);
}

std::shared_ptr<updater::Updater> make_updater(const zuv_base::CancelToken& quit) {
    updater::Source source;
    if (auto section = config::plugin_config("updater")) source = updater::read_section(*section);
    updater::Options options{.endpoint = std::move(source.endpoint),
                             .pubkey = std::move(source.pubkey),
                             .current_version = std::string(config::kVersion)};
    // Installing is refused while the engine has a queued or running item, whatever the page thinks.
    auto busy = [] {
        const auto engine = state().placed_engine();
        return engine != nullptr && engine->busy();
    };
    return std::make_shared<updater::Updater>(std::move(options),
                                              updater::Host::system(std::move(busy), quit));
}

// The program a restart runs: the installed update when there is one, else the running program itself.
fs::path restart_program(const updater::Updater& updates) {
    if (auto target = updates.restart_target()) return *target;
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path("/proc/self/exe") : self;
}

}  // namespace

void plug_in_updater(Shell& s) {
    auto updates = make_updater(s.quit);
    commands::Updater& u = s.updater;
    u.check = [updates](std::optional<std::uint64_t> timeout_ms) -> commands::Reply {
        std::optional<std::chrono::milliseconds> timeout;
        if (timeout_ms) timeout = std::chrono::milliseconds(*timeout_ms);
        auto offer = updates->check(timeout);
        if (!offer) return std::unexpected(updater::text(offer.error()));
        if (!*offer) return commands::Value(nullptr);
        return commands::Value(updater::to_json(**offer));
    };
    u.download = [updates](std::uint64_t rid) { return reply_of(updates->download(rid)); };
    u.install = [updates](std::uint64_t rid) { return reply_of(updates->install(rid)); };
    u.download_and_install = [updates](std::uint64_t rid) {
        return reply_of(updates->download_and_install(rid));
    };
    u.close_resource = [updates](std::uint64_t rid) { return reply_of(updates->close(rid)); };
    // The loop ends as at a close of the window; the exit hook runs, then the process replaces itself.
    u.restart = []() -> commands::Reply {
        restart_asked = true;
        post_to_gui([] {
            if (state().app != nullptr) g_application_quit(G_APPLICATION(state().app));
        });
        return commands::Value(nullptr);
    };

    // After the exit hook: exec in place of this process. Starting a second process first would hand over
    // to this dying instance on the session bus and end at once. Every descriptor of the program is
    // close-on-exec (the data folder's lock, the bus connection, sockets), so nothing leaks into the new
    // image and the new instance takes the lock and the bus name afresh. WebKit's JavaScript engine
    // keeps /dev/urandom open without that flag, so every descriptor past the standard streams gets it
    // here (kernels before 5.11 refuse this, and those few descriptors then stay open in the new image).
    s.restart = [updates] {
        if (!restart_asked) return;
        static_cast<void>(close_range(3, ~0U, CLOSE_RANGE_CLOEXEC));
        const std::string program = restart_program(*updates).native();
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        const updater::ExecEnvironment environment(environ);
        execve(program.c_str(), argv, environment.get());
        std::fprintf(stderr, "cannot restart %s: %s\n", program.c_str(), std::strerror(errno));
    };
}

}  // namespace zuv_desktop::shell
