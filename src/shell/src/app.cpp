// Start-up, the window, the set-up step, the second launch and the end of the process.

#include <fcntl.h>
#include <glib-unix.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "gui_thread.hpp"
#include "state.hpp"
#include "updater_plugin.hpp"
#include "zuv/base/files.hpp"
#include "zuv/desktop/config.hpp"
#include "zuv/desktop/engine/setup.hpp"
#include "zuv/desktop/shell/gobject.hpp"
#include "zuv/desktop/shell/run.hpp"

namespace zuv_desktop::shell {

// The 32×32 application icon, as PNG bytes (generated from icons/zuvora-32.png).
extern const std::span<const unsigned char> kAppIcon;

namespace {

namespace fs = std::filesystem;
using Folder = std::expected<fs::path, std::string>;

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr const char* kStillFinishing =
    "The previous run of Zuvora is still finishing its downloads. Zuvora opens as soon as it is done.";
constexpr int kContextFailed = 101;

// What the running instance writes beside zuv.lock for a second launch that cannot reach it over the
// session bus (none, or another session's bus over the same home): whether it runs, or its loop has ended
// and it only finishes its downloads.
constexpr const char* kRunStateFile = "zuv.run";
constexpr std::string_view kRunning = "running\n";
constexpr std::string_view kFinishing = "finishing\n";
constexpr std::size_t kRunStateLimit = 64;

// The XDG base-directory variables whose relative values are ignored (the default folder is used).
constexpr const char* kXdgHomes[] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"};

// ---------------------------------------------------------------------------------------------------------
// The end of the process

// Ends the process: once the exit hook has returned nothing is destroyed and no thread is joined, so a job
// still running past the shutdown's limit cannot keep the process alive. A restart replaces the process
// here instead.
[[noreturn]] void end_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    if (state().restart) state().restart();
    _exit(status);
}

[[noreturn]] void fail_start(const std::string& text, int status = EXIT_FAILURE) {
    std::fprintf(stderr, "%s\n", text.c_str());
    end_process(status);
}

// From the first stop signal on (and once the loop has ended), SIGTERM, SIGINT or SIGHUP ends the process
// at once, by that signal: the orderly close is under way, and the exit hook's wait (up to its limit,
// while a job is slow to end) must not make the user's second Ctrl-C or a logout's SIGTERM go unheard.
// The GLib sources of those signals are not dispatched while the GUI thread waits.
void end_at_the_next_stop_signal() {
    struct sigaction action {};
    action.sa_handler = +[](int signal) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signal, &fallback, nullptr);
        raise(signal);  // delivered, with its default action, once this handler returns
    };
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

// At quit, before the exit hook: no more events for the page, open dialogs answer, long calls end.
void quit_calls() {
    Shell& s = state();
    s.events->close();
    s.dialogs->close_all();
    s.quit.cancel();
}

// The exit hook, for the loop's final exit: the engine's shutdown, with the GUI thread blocked until it
// returns, then the store's close once every job has stored its final state (zuv.db alone then holds the
// history). Nothing to do when no engine was placed.
void exit_hook() {
    auto engine = state().placed_engine();
    if (!engine) return;
    engine->shutdown();
    // A job left past the shutdown's limit keeps the store open: the process ends under it, as it may.
    if (auto closed = engine->close_store(); !closed && closed.error() != engine::kJobsStillRun)
        std::fprintf(stderr, "The history was not closed: %s\n", closed.error().c_str());
}

// ---------------------------------------------------------------------------------------------------------
// The application context: the configuration and the page's files, built on a thread with a large stack.

struct ContextJob {
    std::expected<void, std::string> result;
};

void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        state().page = std::make_unique<PageFiles>(kPageFiles);
        job->result = state().page->check();
    } catch (const std::exception& error) {
        job->result = std::unexpected(std::string(error.what()));
    }
    return nullptr;
}

void make_context() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextStack);
    ContextJob job;
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, build_context, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        fail_start("unable to create thread with 8MiB stack: " + std::string(std::strerror(error)));
    pthread_join(thread, nullptr);
    if (!job.result)
        fail_start("failed to create the application context: " + job.result.error(), kContextFailed);
}

// ---------------------------------------------------------------------------------------------------------
// The window

GObjectPtr<GdkPixbuf> app_icon() {
    const auto loader = own(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (loader == nullptr ||
        !gdk_pixbuf_loader_write(loader.get(), kAppIcon.data(), kAppIcon.size(), nullptr) ||
        !gdk_pixbuf_loader_close(loader.get(), nullptr))
        return nullptr;
    GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader.get());  // the loader's own reference
    return own(icon != nullptr ? GDK_PIXBUF(g_object_ref(icon)) : nullptr);
}

// The page's view goes into the window once both the window exists and the sandbox check has answered,
// whichever comes last: the window shows at once, even while a slow bubblewrap is still being asked, and
// the web process starts only once it is known whether it can run in the sandbox.
void add_view() {
    Shell& s = state();
    if (s.window == nullptr || s.view_added ||
        s.sandbox.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return;
    s.view_added = true;
    GtkWidget* view = GTK_WIDGET(make_view(s.sandbox.get()));
    gtk_container_add(GTK_CONTAINER(s.window), view);
    gtk_widget_show(view);
    // The keyboard goes to the page at once (it puts it in the link field), not after a first Tab.
    gtk_widget_grab_focus(view);
}

// Starts the sandbox check on a thread of its own, beside the rest of the start.
void start_sandbox_check() {
    Shell& s = state();
    SandboxTools tools;
    if (s.hooks.bwrap) tools.bwrap = *s.hooks.bwrap;
    if (s.hooks.dbus_proxy) tools.dbus_proxy = *s.hooks.dbus_proxy;
    if (s.hooks.sandbox_limit) tools.limit = *s.hooks.sandbox_limit;
    const auto answer = std::make_shared<std::promise<SandboxCheck>>();
    s.sandbox = answer->get_future();
    auto started = s.threads.start([tools = std::move(tools), answer] {
        answer->set_value(check_sandbox(tools));
        post_to_gui(add_view);
    });
    if (!started) answer->set_value(std::unexpected("the check cannot start: " + started.error()));
}

void make_window() {
    Shell& s = state();
    GtkWidget* window = gtk_application_window_new(s.app);
    gtk_widget_set_name(window, std::string(config::kWindowLabel).c_str());
    gtk_window_set_title(GTK_WINDOW(window), std::string(config::kWindowTitle).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config::kWindowWidth, config::kWindowHeight);
    GdkGeometry limits{};
    limits.min_width = config::kWindowMinWidth;
    limits.min_height = config::kWindowMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (const auto icon = app_icon()) gtk_window_set_icon(GTK_WINDOW(window), icon.get());
    s.window = window;
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&s.window));
    gtk_widget_show_all(window);
    add_view();
}

// The second launch's hand-over in the running instance: its arguments and folder are not looked at; the
// window (or, while the previous run ends, the window that says so) shows itself, leaves the minimised
// state and takes the focus, each step on its own.
void raise_window() {
    GtkWidget* window = state().window != nullptr ? state().window : state().waiting;
    if (window == nullptr) return;
    gtk_widget_show(window);
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
}

// ---------------------------------------------------------------------------------------------------------
// The set-up step

// True when `path` is `folder` or lies inside it (both resolved paths).
bool lies_in(const fs::path& path, const fs::path& folder) {
    const auto [end, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

// The application's data folder, where the engine keeps the history and zuv.lock.
fs::path data_dir() {
    return fs::path(g_get_user_data_dir()) / config::kAppId;
}

// The XDG base-directory rules: a relative value of an XDG_*_HOME variable is invalid and ignored, so it
// goes from the environment before GLib, WebKit or a child reads it (before any thread starts): every
// folder is then the default one, whatever the working folder is.
void drop_relative_xdg_homes() {
    for (const char* name : kXdgHomes) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0' && *value != '/') unsetenv(name);
    }
}

// Tells a second launch (that reached no running instance over the bus) what this run does.
void write_run_state(std::string_view state) {
    if (auto written = zuv_base::write_atomic(data_dir() / kRunStateFile, state); !written)
        std::fprintf(stderr, "cannot write %s: %s\n", kRunStateFile, written.error().message().c_str());
}

// The program's resources (ffmpeg is runtime/bin/ffmpeg there). A program of the build tree uses the build
// folder's; an installed one, <prefix>/bin/zuvora (inside an AppImage as well), those of
// <prefix>/share/zuvora, found from its own executable, wherever the prefix was moved to.
Folder resource_dir() {
    std::error_code error;
    // The kernel names the executable by its resolved path.
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected("cannot find the program's folder: " + error.message());
    const fs::path build_tree = fs::weakly_canonical(ZUV_BUILD_TREE, error);
    if (!error && lies_in(program, build_tree)) return fs::path(ZUV_BUILD_RESOURCES);
    return (program.parent_path() / ZUV_INSTALLED_RESOURCES).lexically_normal();
}

engine::Host host() {
    Shell& s = state();
    engine::Host host;
    host.data_dir = [] { return Folder(data_dir()); };
    host.download_dir = []() -> Folder {
        const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        if (downloads == nullptr) return std::unexpected(std::string("the desktop names no download folder"));
        return fs::path(downloads);
    };
    host.home_dir = []() -> Folder {
        const char* home = g_get_home_dir();
        if (home == nullptr || *home == '\0') return std::unexpected(std::string("there is no home folder"));
        return fs::path(home);
    };
    host.resource_dir = resource_dir;
    host.plugin_config = config::plugin_config;
    host.emit = [events = s.events](std::string_view event, const nlohmann::ordered_json& payload) {
        events->emit(event, payload);
    };
    return host;
}

void set_up() {
    Shell& s = state();
    engine::SetupOptions options;
    options.shutdown_limit = s.hooks.shutdown_limit;
    auto made = engine::setup(host(), std::move(options));
    if (!made) fail_start("Failed to setup app: " + made.error());
    if (auto resumed = (*made)->resume(); !resumed) fail_start("Failed to setup app: " + resumed.error());
    {
        std::lock_guard lock(s.engine_mutex);
        s.engine = std::move(*made);
    }
    // The engine holds zuv.lock now: a launch that cannot reach this instance learns that it runs.
    write_run_state(kRunning);
}

// SIGTERM, SIGINT and SIGHUP close the window, as the user does. A modal dialog would make GTK ignore
// the close, so open dialogs close first (their calls answer none or false, as at quit).
void on_stop_signals() {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(
            signal,
            +[](gpointer) -> gboolean {
                end_at_the_next_stop_signal();
                state().dialogs->close_all();
                if (state().window != nullptr) {
                    gtk_window_close(GTK_WINDOW(state().window));
                } else {
                    g_application_quit(G_APPLICATION(state().app));
                }
                return G_SOURCE_CONTINUE;
            },
            nullptr);
    }
}

// The window, then the engine.
void start_up() {
    Shell& s = state();
    make_window();
    if (s.waiting != nullptr) gtk_widget_destroy(s.waiting);
    set_up();
}

// True while another process holds the data folder's zuv.lock: a running instance that this launch could
// not reach over the session bus, or the previous run, still in its exit hook's wait since it gave up the
// single-instance name. Opened so that nothing at the name can block (a FIFO) and not through a link; a
// lock that cannot be tried, or is no regular file, reads as free: the set-up step reports what is wrong.
bool lock_held(const fs::path& lock) {
    const zuv_base::UniqueFd fd(::open(lock.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat file {};
    return fd && ::fstat(fd.get(), &file) == 0 && S_ISREG(file.st_mode) &&
           ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// True when the holder of zuv.lock says that its loop has ended and it only finishes its downloads.
bool previous_run_finishing(const fs::path& folder) {
    const auto state = zuv_base::read_prefix(folder / kRunStateFile, kRunStateLimit);
    return state && *state == kFinishing;
}

// While the previous run holds zuv.lock, a small window says so, and the start goes on by itself once the
// lock is free: a thread waits for the lock and lets go of it at once (the engine takes it in the set-up
// step).
void wait_for_previous_run(fs::path lock) {
    Shell& s = state();
    GtkWidget* window = gtk_application_window_new(s.app);
    gtk_window_set_title(GTK_WINDOW(window), std::string(config::kProductName).c_str());
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    GtkWidget* label = gtk_label_new(kStillFinishing);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
    g_object_set(label, "margin", 24, nullptr);
    gtk_container_add(GTK_CONTAINER(window), label);
    s.waiting = window;
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&s.waiting));
    gtk_widget_show_all(window);
    auto started = s.threads.start([lock = std::move(lock)] {
        static_cast<void>(zuv_base::lock_exclusive(lock));
        // The user may have closed the window meanwhile: then the loop has ended and nothing starts.
        post_to_gui([] {
            if (state().waiting != nullptr) start_up();
        });
    });
    if (!started) fail_start("cannot wait for the previous run: " + started.error());
}

void on_activate(GApplication*, gpointer) {
    Shell& s = state();
    if (s.activated) {
        raise_window();
        return;
    }
    s.activated = true;
    on_stop_signals();
    fs::path lock = data_dir() / engine::kLockFile;
    if (!lock_held(lock)) {
        start_up();
    } else if (previous_run_finishing(data_dir())) {
        wait_for_previous_run(std::move(lock));
    } else {
        // A running instance that the bus did not hand this launch over to: this launch ends.
        fail_start(std::string(config::kProductName) + " is already running.");
    }
}

// ---------------------------------------------------------------------------------------------------------
// The plug-ins: what the commands reach.

commands::Services services() {
    Shell& s = state();
    commands::Services services;
    services.engine = [] { return state().placed_engine(); };
    services.desktop.open_path = open_path;
    services.desktop.show_file = show_file;
    services.desktop.open_url = open_uri;
    services.desktop.choose_folder = [dialogs = s.dialogs](const std::string& start) {
        return dialogs->choose_folder(start);
    };
    services.desktop.message = [dialogs = s.dialogs](const commands::Message& m) {
        return dialogs->message(m);
    };
    services.updater = s.updater;
    services.events = s.events;
    services.quit = s.quit;
    return services;
}

}  // namespace

Shell& state() {
    static Shell* const instance = new Shell;  // never destroyed: the process ends with _exit
    return *instance;
}

}  // namespace zuv_desktop::shell

namespace zuv_desktop {

void run(const char* program) {
    using namespace shell;
    // Before any thread starts: a closed pipe is an error of the write, never a signal; and no remote
    // inspector in a release build.
    std::signal(SIGPIPE, SIG_IGN);
    close_remote_inspector();
    drop_relative_xdg_homes();

    Shell& s = state();
    s.hooks = test_hooks();
    start_sandbox_check();
    // The plug-ins, in order: the single instance (the GTK application below, with the second-launch
    // hook), the dialogs, the opener, the updater and the process control; then the command handler.
    s.dialogs = std::make_shared<Dialogs>(
        [] { return state().window != nullptr ? GTK_WINDOW(state().window) : nullptr; });
    s.events = std::make_shared<commands::EventHub>(
        [](std::chrono::milliseconds delay) { post_to_gui_after(delay, deliver_events); });
    plug_in_updater(s);
    s.dispatcher = std::make_shared<const commands::Dispatcher>(commands::all_commands(), services());

    make_context();

    // The windows' class (WM_CLASS on X11, the app id on Wayland) is the application identifier, as the
    // desktop entry's name and StartupWMClass are, so the desktop matches our windows to the entry.
    g_set_prgname(std::string(config::kAppId).c_str());
    // The application. gtk_init_check so that a missing display is our message, not GTK's exit.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        fail_start(std::string("failed to build the application: cannot open the display") +
                   (display != nullptr ? std::string(" ") + display : std::string()));
    }
    s.app = gtk_application_new(std::string(config::kAppId).c_str(), G_APPLICATION_DEFAULT_FLAGS);
    if (s.app == nullptr)
        fail_start("failed to build the application: the application identifier is not valid");
    g_signal_connect(s.app, "activate", G_CALLBACK(on_activate), nullptr);
    // Emitted as the loop ends, before the single-instance name is given up.
    g_signal_connect(s.app, "shutdown", G_CALLBACK(+[](GApplication*, gpointer) {
                         if (state().placed_engine()) write_run_state(kFinishing);
                     }),
                     nullptr);

    // argv[0] only: the program takes no options, and a second launch's arguments are ignored.
    char* argv[] = {const_cast<char*>(program), nullptr};
    const int status = g_application_run(G_APPLICATION(s.app), 1, argv);
    end_at_the_next_stop_signal();
    quit_calls();
    exit_hook();
    end_process(status);
}

}  // namespace zuv_desktop
