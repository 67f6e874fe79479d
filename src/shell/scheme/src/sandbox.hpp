#pragma once
// Whether WebKit's sandbox for the web process can run on this machine.

#include <expected>
#include <string>

namespace zuv_desktop::shell {

// Runs `bwrap` once with the namespaces WebKit's sandbox asks for (a user namespace where bubblewrap is not
// setuid, and new pid, network, IPC and host-name namespaces) around /bin/true. Fails with the reason
// when bubblewrap is missing or cannot set those up (a container or a kernel setting refusing them).
[[nodiscard]] std::expected<void, std::string> check_sandbox(const std::string& bwrap);

}  // namespace zuv_desktop::shell
