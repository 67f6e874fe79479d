/*
 * Checks whether bubblewrap at the given path can build a sandbox by having it run /bin/true in
 * new PID, network, IPC and UTS namespaces over a read-only root. It collects the error text,
 * waits up to five seconds for output to end, then reads the exit status; success is an empty
 * value and every failure is a message naming the binary.
 */
#include "sandbox.hpp"

#include <chrono>
#include <string_view>

#include "zuv/base/process.hpp"

namespace zuv_desktop::shell {

std::expected<void, std::string> check_sandbox(const std::string& bwrap) {
    zuv_base::SpawnOpts opts;
    opts.argv = {bwrap,
                 "--unshare-pid",
                 "--unshare-net",
                 "--unshare-ipc",
                 "--unshare-uts",
                 "--die-with-parent",
                 "--ro-bind",
                 "/",
                 "/",
                 "--proc",
                 "/proc",
                 "--dev",
                 "/dev",
                 "/bin/true"};
    opts.out = zuv_base::Stdio::Null;
    auto child = zuv_base::Child::spawn(opts);
    if (!child) return std::unexpected(bwrap + " cannot be started: " + child.error().message());
    std::string errors;
    const auto keep = [&errors](std::span<const char> chunk) {
        // The size is checked before appending, so the text may pass 4096 bytes by one chunk; only
        // its first line is used.
        if (errors.size() < 4096) errors.append(chunk.data(), chunk.size());
    };
    // A few seconds at most: a bubblewrap that hangs must not hold the start.
    const auto& clock = zuv_base::Clock::system();
    const auto ended = child->read_output(nullptr, keep, zuv_base::CancelToken(),
                                          clock.monotonic() + std::chrono::seconds(5));
    // Anything but end of output, such as the deadline passing, kills and reaps the child so no
    // bwrap is left behind.
    if (ended != zuv_base::ReadEnd::Eof) {
        child->kill_and_reap();
        return std::unexpected(bwrap + " did not finish");
    }
    const auto status = child->wait();
    if (!status) return std::unexpected(bwrap + ": " + status.error().message());
    if (status->success()) return {};
    // bubblewrap's one line of explanation ("bwrap: No permissions to creating new namespace, …").
    std::string_view reason = errors;
    if (const auto end = reason.find('\n'); end != std::string_view::npos) reason = reason.substr(0, end);
    std::string text = bwrap + " failed (" + status->describe() + ")";
    if (!reason.empty()) text += ": " + std::string(reason);
    return std::unexpected(text);
}

}  // namespace zuv_desktop::shell
