// zuv-bench-start: starts a program with a window and reports how long its page took to appear on screen
// and how much memory the program and its child processes held at their peak.
//
//   zuv-bench-start [--settle-ms N] [--patience-ms N] [--snapshot FILE.ppm] [--trace] PROGRAM [ARG...]
//
// The program's first mapped top-level window (by _NET_WM_PID) is watched through the X DAMAGE extension:
// after every change of its contents the window's pixels are read, and the page counts as painted once
// they show the page's background colour over most of the window together with the page's text colour,
// so a blank web view or a bare background does not count. N ms after that first paint (--settle-ms,
// 3000 by default) the peak resident memory (VmHWM) of the program and of every process below it is
// read, the program gets SIGTERM, and once it has ended one line goes to standard output:
//
//   first_paint=S window=S hwm_kib=KIB tree_hwm_kib=KIB processes=N status=N
//
// (seconds from the start for the page's first paint and for the window's mapping; the program's own peak
// and the sum over it and its descendants, and how many processes that sum covers). --snapshot writes the
// window as painted at that moment (PPM); --trace prints one line per change of the window on standard
// error. A program that ends early, or no paint within --patience-ms (120000 by default), exits 1 with a
// message. The program's standard output and standard error go to /dev/null.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The page's background (--page, #f8fafc) and its text colour (--text, #0f172a), as X pixels of a
// 24-bit TrueColor visual.
constexpr unsigned long kPageBackground = 0xf8fafc;
constexpr unsigned long kPageText = 0x0f172a;
// The share of the window the background must cover, and the text pixels that must be there.
constexpr double kBackgroundShare = 0.5;
constexpr long kTextPixels = 50;

struct Options {
    long settle_ms = 3000;
    long patience_ms = 120000;
    std::optional<std::string> snapshot;
    bool trace = false;
    char** argv = nullptr;  // the program and its arguments
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const std::string arg = argv[i];
        if (arg == "--trace") {
            options.trace = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const char* value = argv[++i];
        char* end = nullptr;
        const long number = std::strtol(value, &end, 10);
        const bool is_number = *value != '\0' && *end == '\0' && number >= 0;
        if (arg == "--settle-ms" && is_number) {
            options.settle_ms = number;
        } else if (arg == "--patience-ms" && is_number) {
            options.patience_ms = number;
        } else if (arg == "--snapshot") {
            options.snapshot = value;
        } else {
            return std::nullopt;
        }
    }
    if (i >= argc) return std::nullopt;
    options.argv = argv + i;
    return options;
}

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What one look at the window found.
struct Look {
    double background = 0;  // share of the window in the page's background colour
    long text = 0;          // pixels in the page's text colour
    [[nodiscard]] bool painted() const { return background >= kBackgroundShare && text >= kTextPixels; }
};

class Watcher {
  public:
    // An X server without -noreset (xvfb-run's) resets when its last client leaves and refuses
    // connections meanwhile, as between two starts of a benchmark: a few tries.
    Watcher() {
        for (int attempt = 0; attempt < 50 && display_ == nullptr; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            display_ = XOpenDisplay(nullptr);
        }
    }
    ~Watcher() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    [[nodiscard]] bool open() const { return display_ != nullptr; }
    [[nodiscard]] int fd() const { return ConnectionNumber(display_); }

    // Mapping of top-level windows is reported from here on; false without the DAMAGE extension.
    [[nodiscard]] bool watch_root() {
        int error_base = 0;
        if (!XDamageQueryExtension(display_, &damage_event_, &error_base)) return false;
        XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
        XFlush(display_);
        return true;
    }

    // Handles the waiting events; true when the watched window's contents changed (or it was just found).
    bool drain(pid_t pid) {
        bool changed = false;
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == MapNotify && window_ == 0 && pid_of(event.xmap.window) == pid) {
                window_ = event.xmap.window;
                damage_ = XDamageCreate(display_, window_, XDamageReportNonEmpty);
                changed = true;
            } else if (event.type == damage_event_ + XDamageNotify) {
                XDamageSubtract(display_, damage_, None, None);
                changed = true;
            }
        }
        return changed;
    }

    [[nodiscard]] bool found() const { return window_ != 0; }

    // The window's pixels as they are now, counted; written as PPM to `snapshot` when given.
    [[nodiscard]] Look look(const std::optional<std::string>& snapshot = std::nullopt) const {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display_, window_, &attributes) || attributes.width <= 0) return {};
        XImage* image = XGetImage(display_, window_, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        if (image == nullptr) return {};
        Look look;
        long background = 0;
        std::string ppm;
        if (snapshot)
            ppm = "P6\n" + std::to_string(image->width) + " " + std::to_string(image->height) + "\n255\n";
        const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
        for (int y = 0; y < image->height; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(
                image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line);
            for (int x = 0; x < image->width; ++x) {
                const unsigned long pixel = (direct ? row[x] : XGetPixel(image, x, y)) & 0xffffff;
                background += pixel == kPageBackground ? 1 : 0;
                look.text += pixel == kPageText ? 1 : 0;
                if (snapshot) {
                    ppm += static_cast<char>(pixel >> 16);
                    ppm += static_cast<char>((pixel >> 8) & 0xff);
                    ppm += static_cast<char>(pixel & 0xff);
                }
            }
        }
        look.background =
            static_cast<double>(background) / (static_cast<double>(image->width) * image->height);
        XDestroyImage(image);
        if (snapshot) std::ofstream(*snapshot, std::ios::binary) << ppm;
        return look;
    }

  private:
    [[nodiscard]] long pid_of(Window window) const {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long pid = -1;
        if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_PID", False), 0, 1, False,
                               XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
            data != nullptr && count == 1 && format == 32)
            pid = *reinterpret_cast<const long*>(data);
        if (data != nullptr) XFree(data);
        return pid;
    }

    Display* display_ = nullptr;
    int damage_event_ = 0;
    Window window_ = 0;
    Damage damage_ = 0;
};

// The value of one "Name:   N kB" line of /proc/PID/status, in KiB; 0 when the process is gone.
long status_kib(pid_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(name) + ":";
    while (std::getline(in, line)) {
        if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return 0;
}

// Every process below `pid` (children, their children, …).
std::vector<pid_t> descendants(pid_t pid) {
    std::multimap<pid_t, pid_t> children;
    if (DIR* proc = opendir("/proc")) {
        while (const dirent* entry = readdir(proc)) {
            char* end = nullptr;
            const long child = std::strtol(entry->d_name, &end, 10);
            if (*end != '\0' || child <= 0) continue;
            std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
            std::stringstream text;
            text << in.rdbuf();
            const std::string stat = text.str();
            const auto name_end = stat.rfind(')');  // the command name may hold spaces and parentheses
            if (name_end == std::string::npos) continue;
            char state = 0;
            long parent = 0;
            if (std::sscanf(stat.c_str() + name_end + 1, " %c %ld", &state, &parent) == 2)
                children.emplace(static_cast<pid_t>(parent), static_cast<pid_t>(child));
        }
        closedir(proc);
    }
    std::vector<pid_t> out;
    std::vector<pid_t> todo{pid};
    while (!todo.empty()) {
        const pid_t next = todo.back();
        todo.pop_back();
        for (auto [it, end] = children.equal_range(next); it != end; ++it) {
            out.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return out;
}

int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fputs(
            "usage: zuv-bench-start [--settle-ms N] [--patience-ms N] [--snapshot FILE.ppm] [--trace] "
            "PROGRAM [ARG...]\n",
            stderr);
        return 2;
    }
    Watcher watcher;
    if (!watcher.open()) {
        std::fputs("zuv-bench-start: no X display\n", stderr);
        return 1;
    }
    // The program must not inherit our X connection.
    fcntl(watcher.fd(), F_SETFD, FD_CLOEXEC);
    if (!watcher.watch_root()) {
        std::fputs("zuv-bench-start: the X server has no DAMAGE extension\n", stderr);
        return 1;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const Clock::time_point started = Clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, options->argv[0], &actions, nullptr, options->argv, environ) != 0) {
        std::perror(options->argv[0]);
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);

    std::optional<double> window_at, paint_at;
    int status = 0;
    while (!paint_at) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            std::fprintf(stderr, "zuv-bench-start: %s ended before its page showed (status %d)\n",
                         options->argv[0], exit_code(status));
            return 1;
        }
        if (since(started) * 1000 > static_cast<double>(options->patience_ms)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            std::fprintf(stderr, "zuv-bench-start: %s showed no page within %ld ms\n", options->argv[0],
                         options->patience_ms);
            return 1;
        }
        pollfd wait{.fd = watcher.fd(), .events = POLLIN, .revents = 0};
        poll(&wait, 1, 20);
        if (!watcher.drain(pid)) continue;
        const double now = since(started);
        if (!window_at) window_at = now;
        const Look look = watcher.look();
        if (options->trace)
            std::fprintf(stderr, "t=%.3f background=%.3f text=%ld\n", now, look.background, look.text);
        if (look.painted()) {
            paint_at = now;
            if (options->snapshot) static_cast<void>(watcher.look(options->snapshot));
        }
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(options->settle_ms));
    const long own = status_kib(pid, "VmHWM");
    long tree = own;
    const auto below = descendants(pid);
    for (const pid_t child : below) tree += status_kib(child, "VmHWM");
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    std::printf("first_paint=%.6f window=%.6f hwm_kib=%ld tree_hwm_kib=%ld processes=%zu status=%d\n",
                *paint_at, *window_at, own, tree, below.size() + 1, exit_code(status));
    return 0;
}
