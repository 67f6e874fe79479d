/*
 * Opens loopback IPv4 TCP sockets with plain POSIX calls and serves accepted connections on
 * threads. open_loopback makes every bound or listening socket and reads its port back, and
 * bind_loopback, listen_loopback and free_port are thin cases of it. LoopbackListener::Impl owns
 * the listening descriptor, an eventfd and an accept thread: the accept loop polls both
 * descriptors, starts one thread per connection and joins finished ones before each poll. The
 * connection list, the counter and the stop flag share one mutex, so stop can shut every open
 * connection down while the accept loop or a connection thread changes the list.
 */
#include "zuv/test/sockets.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "zuv/base/eventfd.hpp"

namespace zuv_test {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Address and port go into network byte order; INADDR_LOOPBACK is 127.0.0.1.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// The bound socket, listening with `backlog` when that is above 0.
LoopbackSocket open_loopback(std::uint16_t port, int backlog) {
    zuv_base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    // SO_REUSEADDR only for a fixed listening port, so a rerun can bind it while the last run's
    // connections linger in TIME_WAIT; it stays off for port 0 and for sockets that do not listen.
    if (port != 0 && backlog > 0) {
        const int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in address = loopback(port);
    socklen_t length = sizeof address;
    // Any of the three steps failing ends here; getsockname reads back the port the system chose
    // when port was 0.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (backlog > 0 && ::listen(fd.get(), backlog) != 0) ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // errno is saved around the close in reset, so the caller still sees why bind, listen or
        // getsockname failed.
        const int error = errno;
        fd.reset();
        errno = error;
        return {};
    }
    return {std::move(fd), ntohs(address.sin_port)};
}

}  // namespace

LoopbackSocket bind_loopback(std::uint16_t port) {
    return open_loopback(port, 0);
}

LoopbackSocket listen_loopback(std::uint16_t port, int backlog) {
    // A backlog of 0 or less becomes SOMAXCONN, since open_loopback would take it as "do not
    // listen".
    return open_loopback(port, backlog > 0 ? backlog : SOMAXCONN);
}

std::uint16_t free_port() {
    // The socket closes when bound goes out of scope, so the port is free again, and another
    // process may take it before the caller binds it.
    const LoopbackSocket bound = bind_loopback();
    if (!bound.fd) throw std::runtime_error("no free port");
    return bound.port;
}

zuv_base::UniqueFd connect_loopback(std::uint16_t port) {
    zuv_base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    const sockaddr_in address = loopback(port);
    // Only EINTR retries; any other failure, a refused connection among them, gives an empty
    // descriptor.
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINTR) return {};
    }
    return fd;
}

bool send_all(int fd, std::string_view data, int flags) {
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
        const ssize_t n = ::send(fd, data.data(), data.size(), flags | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A zero return counts as failure too, so the loop cannot spin without progress.
        if (n <= 0) return false;
        // A partial send drops only what was written: 10 bytes with n = 4 leave 6 for the next
        // pass.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string read_head(int fd, std::size_t limit) {
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
        // Checked before each byte: a head of exactly `limit` bytes that completes is accepted,
        // one that needs a byte more is refused.
        if (head.size() >= limit) return {};
        char c = 0;
        // One byte per recv, so the bytes after the empty line stay in the socket for the next
        // reader.
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return {};
        head += c;
    }
    return head;
}

struct LoopbackListener::Impl {
    // One accepted connection; its thread closes the descriptor and marks it finished.
    struct Connection {
        // -1 once run has closed it, so stop skips it when shutting connections down.
        int fd = -1;
        std::uint64_t number = 0;
        std::thread thread;
        // Set under the mutex by the connection's own thread; reap_finished then joins and removes
        // the entry.
        bool finished = false;
    };

    Serve serve;
    zuv_base::UniqueFd listen_fd;
    std::uint16_t port = 0;
    zuv_base::EventFd wake;  // wakes the accept loop at the stop
    std::thread acceptor;

    std::mutex mutex;  // guards the members below
    bool stopping = false;
    // A list, because each thread holds a reference to its Connection, and list nodes stay in
    // place while others are added or removed.
    std::list<Connection> connections;
    std::uint64_t accepted = 0;

    Impl(Serve serve_with, std::uint16_t wanted_port, int backlog) : serve(std::move(serve_with)) {
        // Checked before the socket is opened; a throw here leaves no thread running.
        if (wake.fd() < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        LoopbackSocket listener = listen_loopback(wanted_port, backlog);
        if (!listener.fd) throw std::system_error(errno, std::generic_category(), "bind/listen");
        listen_fd = std::move(listener.fd);
        port = listener.port;
        // Started last, once listen_fd and port are set, since the loop reads them.
        acceptor = std::thread([this] { accept_loop(); });
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            // A second stop returns here; the destructor's call after an explicit stop is such a
            // call.
            if (stopping) return;
            stopping = true;
            // Shutting down instead of closing wakes a serve blocked in recv or send, while the
            // descriptor stays valid until run closes it.
            for (auto& connection : connections)
                if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RDWR);
        }
        // Makes poll return, so the accept loop sees the stop.
        wake.signal();
        acceptor.join();
        // No connection is added once the accept loop has ended.
        for (auto& connection : connections) connection.thread.join();
        connections.clear();
        // The listening socket closes only after the accept loop has ended, so poll never sees it
        // closed.
        listen_fd.reset();
    }

    void accept_loop() {
        // Index 0 is the listener and index 1 the eventfd; the checks below rely on that order.
        pollfd fds[2] = {{listen_fd.get(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
        for (;;) {
            // Finished threads are joined before each wait, so they are collected only when the
            // loop wakes for a connection or the stop.
            reap_finished();
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Any event on the eventfd ends the loop, even with a connection waiting.
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            const int fd = ::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept, such as a connection reset before it was taken, is skipped.
            if (fd < 0) continue;
            std::lock_guard lock(mutex);
            // Checked under the mutex, so no connection is added after stop has shut the others
            // down, and stop's joins cover every thread.
            if (stopping) {
                ::close(fd);
                return;
            }
            auto& connection = connections.emplace_back();
            connection.fd = fd;
            // Numbers start at 1 and follow acceptance order.
            connection.number = ++accepted;
            // The lock is held until the thread is stored, and run needs it to mark itself
            // finished, so reap_finished never meets an entry without its thread.
            connection.thread = std::thread([this, &connection] { run(connection); });
        }
    }

    // Joins the threads of closed connections.
    void reap_finished() {
        // Finished entries are moved out under the lock and joined after it, so joining holds up
        // neither new connections nor ending ones.
        std::list<Connection> done;
        {
            std::lock_guard lock(mutex);
            for (auto it = connections.begin(); it != connections.end();) {
                const auto next = std::next(it);
                // splice moves the node itself, so the Connection stays where its thread refers to
                // it until the join.
                if (it->finished) done.splice(done.end(), connections, it);
                it = next;
            }
        }
        for (auto& connection : done) connection.thread.join();
    }

    void run(Connection& connection) {
        try {
            serve(connection.fd, connection.number);
        } catch (...) {
            // A failing handler or a full memory ends this connection only.
        }
        // Closing and marking finished happen under the mutex that stop holds while it shuts
        // descriptors down, so stop never shuts down a number the system has already handed to
        // another descriptor.
        std::lock_guard lock(mutex);
        ::close(connection.fd);
        connection.fd = -1;
        connection.finished = true;
    }
};

LoopbackListener::LoopbackListener(Serve serve, std::uint16_t port, int backlog)
    : impl_(std::make_unique<Impl>(std::move(serve), port, backlog)) {}

LoopbackListener::~LoopbackListener() {
    stop();
}

std::uint16_t LoopbackListener::port() const noexcept {
    return impl_->port;
}

void LoopbackListener::stop() {
    impl_->stop();
}

}  // namespace zuv_test
