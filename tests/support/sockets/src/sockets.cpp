#include "zuv/test/sockets.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace zuv_test {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// The bound socket, listening with `backlog` when that is above 0.
LoopbackSocket open_loopback(std::uint16_t port, int backlog) {
    zuv_base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    if (port != 0 && backlog > 0) {
        const int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in address = loopback(port);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (backlog > 0 && ::listen(fd.get(), backlog) != 0) ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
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
    return open_loopback(port, backlog > 0 ? backlog : SOMAXCONN);
}

zuv_base::UniqueFd connect_loopback(std::uint16_t port) {
    zuv_base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    const sockaddr_in address = loopback(port);
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINTR) return {};
    }
    return fd;
}

bool send_all(int fd, std::string_view data, int flags) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), flags | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace zuv_test
