#pragma once
// Loopback TCP sockets for the test servers and the benchmarks' file server: a socket bound to 127.0.0.1,
// listening or not, a connection to it, and sending a whole buffer. Descriptors are close-on-exec; nothing
// here throws.

#include <cstdint>
#include <string_view>

#include "zuv/base/files.hpp"

namespace zuv_test {

// A socket on 127.0.0.1 and the port it has; `fd` is empty when it could not be made (errno tells why).
struct LoopbackSocket {
    zuv_base::UniqueFd fd;
    std::uint16_t port = 0;
};

// A socket bound to 127.0.0.1:`port` (0: a free port of the system's choice) that does not listen: while
// it is open nobody else gets the port, and a connection to it is refused at once.
[[nodiscard]] LoopbackSocket bind_loopback(std::uint16_t port = 0);
// The same, listening. A fixed port is taken again at once after a previous run, whatever the state of
// that run's closed connections.
[[nodiscard]] LoopbackSocket listen_loopback(std::uint16_t port = 0, int backlog = 64);

// A socket connected to 127.0.0.1:`port`; empty when the connection fails.
[[nodiscard]] zuv_base::UniqueFd connect_loopback(std::uint16_t port);

// Sends all of `data` (`flags` as for send(2)), again after an interruption; false once the peer is gone,
// without a SIGPIPE.
[[nodiscard]] bool send_all(int fd, std::string_view data, int flags = 0);

}  // namespace zuv_test
