#pragma once
// Loopback TCP for the test servers, the local stand-in and the benchmarks' file server: a socket bound to
// 127.0.0.1, listening or not, a free port, a connection to it, sending a whole buffer, reading a request
// head, and a listener that serves each connection on a thread of its own. Descriptors are close-on-exec.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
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

// A port on 127.0.0.1 that was free a moment ago (bound and released); throws std::runtime_error when no
// socket can be bound.
[[nodiscard]] std::uint16_t free_port();

// A socket connected to 127.0.0.1:`port`; empty when the connection fails.
[[nodiscard]] zuv_base::UniqueFd connect_loopback(std::uint16_t port);

// Sends all of `data` (`flags` as for send(2)), again after an interruption; false once the peer is gone,
// without a SIGPIPE.
[[nodiscard]] bool send_all(int fd, std::string_view data, int flags = 0);

// A request head read up to and including the empty line that ends it, one byte at a time, so that
// nothing after it is taken from the socket (a tunnel's TLS handshake follows its CONNECT). Empty when the
// peer goes away first or the head grows past `limit` bytes.
[[nodiscard]] std::string read_head(int fd, std::size_t limit = 16 * 1024);

// A listener on 127.0.0.1 that serves every connection it accepts on a thread of its own. `serve` gets the
// connection's descriptor and its number (1, 2, … in order of acceptance); the connection is closed when
// `serve` returns (or throws: that ends the one connection). The threads of ended connections are joined
// as new connections come, so a long run does not pile them up. Whatever `serve` uses must outlive the
// stop, so an owner stops the listener first (or declares it last).
class LoopbackListener {
  public:
    using Serve = std::function<void(int fd, std::uint64_t number)>;

    // Listens at once on 127.0.0.1:`port` (0: a free port) and starts accepting; throws std::system_error
    // when it cannot listen (the port is taken).
    explicit LoopbackListener(Serve serve, std::uint16_t port = 0, int backlog = 64);
    ~LoopbackListener();  // stops
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept;

    // Stops accepting, shuts every open connection down (so that a thread blocked on one returns), joins
    // every thread and closes the listener. A later call does nothing.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zuv_test
