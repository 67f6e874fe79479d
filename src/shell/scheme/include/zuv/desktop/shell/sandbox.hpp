#pragma once
// Whether WebKit's sandbox for the web process can run on this machine.

#include <chrono>
#include <cstdlib>
#include <expected>
#include <string>

namespace zuv_desktop::shell {

// Where WebKit runs bubblewrap and its D-Bus proxy from: paths fixed when WebKit was built (Debian's and
// most others' builds), which no variable changes.
inline constexpr const char* kBubblewrap = "/usr/bin/bwrap";
inline constexpr const char* kDBusProxy = "/usr/bin/xdg-dbus-proxy";

// The value of an environment variable, or "".
[[nodiscard]] inline std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

struct SandboxTools {
    std::string bwrap = kBubblewrap;
    std::string dbus_proxy = kDBusProxy;
    // What WebKit reads from the environment when it starts the proxy, read when this is made, so that the
    // check can run on another thread while this one may still change the environment (GTK does).
    std::string session_bus = environment_value("DBUS_SESSION_BUS_ADDRESS");
    std::string library_path = environment_value("LD_LIBRARY_PATH");
    // The whole check gives up after this: a bubblewrap or proxy that hangs reads as one that cannot run.
    std::chrono::milliseconds limit{5000};
};

// Ok when the sandbox can run, else the reason, in one line.
using SandboxCheck = std::expected<void, std::string>;

// Runs what the sandbox needs the way WebKit runs it: bubblewrap with the namespaces of the web process (a
// user namespace where bubblewrap is not setuid, and new pid, network, IPC and host-name namespaces), then
// the D-Bus proxy under bubblewrap, with WebKit's mounts for it, until it says it is listening. A missing
// or refusing bubblewrap, a proxy that is missing, not executable or does not start (WebKit would end the
// program then), or either hanging past the limit, fails with the reason. Blocks for the runs (some
// milliseconds); leaves nothing behind.
[[nodiscard]] SandboxCheck check_sandbox(const SandboxTools& tools = {});

}  // namespace zuv_desktop::shell
