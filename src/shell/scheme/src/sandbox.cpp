#include "zuv/desktop/shell/sandbox.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "zuv/base/process.hpp"

namespace zuv_desktop::shell {
namespace {

using Strings = std::vector<std::string>;

// The first line a program wrote ("bwrap: No permissions to create a new namespace, …"), after ": ", or
// nothing.
std::string first_line(std::string_view text) {
    if (const auto end = text.find('\n'); end != std::string_view::npos) text = text.substr(0, end);
    return text.empty() ? std::string() : ": " + std::string(text);
}

zuv_base::SpawnOpts quiet(Strings argv) {
    zuv_base::SpawnOpts opts;
    opts.argv = std::move(argv);
    opts.out = zuv_base::Stdio::Null;
    opts.own_group = true;        // a kill reaches what bubblewrap started
    opts.die_with_parent = true;  // and a program that ends during the check leaves no run behind
    return opts;
}

// bubblewrap with the namespaces of WebKit's web process, around /bin/true.
SandboxCheck run_namespaces(const SandboxTools& tools, zuv_base::Clock::TimePoint deadline) {
    const auto& clock = zuv_base::Clock::system();
    const std::string& bwrap = tools.bwrap;
    const auto ran = zuv_base::run_to_end(
        quiet({bwrap, "--unshare-pid", "--unshare-net", "--unshare-ipc", "--unshare-uts", "--die-with-parent",
               "--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev", "/bin/true"}),
        zuv_base::CancelToken(), deadline, clock);
    if (!ran) return std::unexpected(bwrap + " cannot be started: " + ran.error().message());
    if (ran->wait_failed) return std::unexpected(bwrap + ": " + ran->wait_failed.message());
    if (!ran->status) return std::unexpected(bwrap + " did not finish");
    if (ran->status->success()) return {};
    return std::unexpected(bwrap + " failed (" + ran->status->describe() + ")" + first_line(ran->err));
}

// The mounts WebKit gives the D-Bus proxy's bubblewrap: its system folders (those without "-try" must
// exist), the library folders, and the proxy itself at its own path.
Strings proxy_sandbox(const std::string& proxy, std::string_view library_path) {
    Strings args = {"--die-with-parent", "--unshare-pid", "--unshare-uts"};
    const auto add = [&](std::initializer_list<std::string_view> words) {
        for (const auto word : words) args.emplace_back(word);
    };
    add({"--ro-bind", "/etc", "/etc", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"});
    for (const char* folder : {"/sys/block", "/sys/bus", "/sys/class", "/sys/dev", "/sys/devices"})
        add({"--ro-bind", folder, folder});
    for (const char* folder : {"/usr/share", "/usr/local/share", "/lib", "/usr/lib", "/usr/local/lib",
                               "/lib64", "/usr/lib64", "/usr/local/lib64"})
        add({"--ro-bind-try", folder, folder});
    // WebKit binds the folders of LD_LIBRARY_PATH too (an AppImage's libraries, say).
    for (std::string_view rest = library_path; !rest.empty();) {
        const auto folder = rest.substr(0, rest.find(':'));
        if (!folder.empty()) add({"--ro-bind-try", folder, folder});
        rest.remove_prefix(std::min(folder.size() + 1, rest.size()));
    }
    add({"--ro-bind", proxy, proxy});
    return args;
}

// The D-Bus proxy as WebKit starts it: under bubblewrap, told to listen on a socket and to say so on a
// descriptor (here its standard output), which is what WebKit waits for before anything else. Its socket
// lies in the sandbox's own /tmp, so nothing is left on this machine.
SandboxCheck run_proxy(const SandboxTools& tools, zuv_base::Clock::TimePoint deadline) {
    const std::string& proxy = tools.dbus_proxy;
    const std::string named = "the D-Bus proxy " + proxy;
    if (::access(proxy.c_str(), X_OK) != 0)
        return std::unexpected(named + " cannot be started: " + std::strerror(errno));

    Strings argv = {tools.bwrap};
    for (auto& arg : proxy_sandbox(proxy, tools.library_path)) argv.push_back(std::move(arg));
    // The proxy reaches the bus only once a client connects, which none does here.
    const std::string bus = tools.session_bus.empty() ? "unix:path=/tmp/bus" : tools.session_bus;
    argv.insert(argv.end(), {"--", proxy, "--fd=1", bus, "/tmp/zuv-proxy-check", "--filter"});
    auto opts = quiet(std::move(argv));
    opts.out = zuv_base::Stdio::Pipe;
    auto child = zuv_base::Child::spawn(opts);
    if (!child) return std::unexpected(tools.bwrap + " cannot be started: " + child.error().message());

    const zuv_base::CancelToken listening;
    bool ready = false;
    std::string err;
    const auto end = child->read_output(
        [&](std::span<const char> chunk) {
            ready = ready || !chunk.empty();
            if (ready) listening.cancel();
        },
        [&](std::span<const char> chunk) { err.append(chunk.data(), chunk.size()); }, listening, deadline,
        zuv_base::Clock::system());
    if (ready) {
        child->kill_and_reap();
        return {};
    }
    if (end == zuv_base::ReadEnd::TimedOut) {
        child->kill_and_reap();
        return std::unexpected(named + " did not start");
    }
    const auto status = child->wait(zuv_base::CancelToken(), deadline, zuv_base::Clock::system());
    if (!status) {
        child->kill_and_reap();
        return std::unexpected(named + " did not start");
    }
    return std::unexpected(named + " does not start under " + tools.bwrap + " (" + status->describe() + ")" +
                           first_line(err));
}

}  // namespace

SandboxCheck check_sandbox(const SandboxTools& tools) {
    const auto deadline = zuv_base::Clock::system().monotonic() + tools.limit;
    if (auto namespaces = run_namespaces(tools, deadline); !namespaces) return namespaces;
    return run_proxy(tools, deadline);
}

}  // namespace zuv_desktop::shell
