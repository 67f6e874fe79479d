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
    // A few seconds at most: a bubblewrap that hangs must not hold the start.
    const auto& clock = zuv_base::Clock::system();
    const auto ran = zuv_base::run_to_end(opts, zuv_base::CancelToken(),
                                          clock.monotonic() + std::chrono::seconds(5), clock);
    if (!ran) return std::unexpected(bwrap + " cannot be started: " + ran.error().message());
    if (ran->wait_failed) return std::unexpected(bwrap + ": " + ran->wait_failed.message());
    if (!ran->status) return std::unexpected(bwrap + " did not finish");
    if (ran->status->success()) return {};
    // bubblewrap's one line of explanation ("bwrap: No permissions to creating new namespace, …").
    std::string_view reason = ran->err;
    if (const auto end = reason.find('\n'); end != std::string_view::npos) reason = reason.substr(0, end);
    std::string text = bwrap + " failed (" + ran->status->describe() + ")";
    if (!reason.empty()) text += ": " + std::string(reason);
    return std::unexpected(text);
}

}  // namespace zuv_desktop::shell
