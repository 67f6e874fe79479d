#include "live.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "zuv/base/process.hpp"

namespace zuv_standin {
namespace {

constexpr std::size_t kMaxHead = 16 * 1024;

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The request line's target, once the whole head has arrived; empty when the client went away first.
std::string read_target(int fd) {
    std::string head;
    char buffer[2048];
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > kMaxHead) return {};
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        head.append(buffer, static_cast<std::size_t>(n));
    }
    const auto first = head.find(' ');
    const auto second = first == std::string::npos ? first : head.find(' ', first + 1);
    if (second == std::string::npos || head.compare(0, first, "GET") != 0) return {};
    return head.substr(first + 1, second - first - 1);
}

}  // namespace

LiveSource::LiveSource(std::string ffmpeg, std::filesystem::path source)
    : ffmpeg_(std::move(ffmpeg)), source_(std::move(source)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int error = errno;
        ::close(listen_fd_);
        throw std::system_error(error, std::generic_category(), "live source: bind/listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

LiveSource::~LiveSource() {
    stop_.cancel();
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // No new thread starts once the acceptor has ended.
    for (auto& thread : threads_) thread.join();
    ::close(listen_fd_);
}

std::string LiveSource::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/live.flv";
}

void LiveSource::close_fd(int fd) {
    std::lock_guard lock(mutex_);
    open_fds_.erase(fd);
    ::close(fd);
}

void LiveSource::accept_loop() {
    while (!stop_.cancelled()) {
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::lock_guard lock(mutex_);
        open_fds_.insert(client);
        threads_.emplace_back([this, client] {
            serve(client);
            close_fd(client);
        });
    }
}

void LiveSource::serve(int client) {
    const std::string target = read_target(client);
    if (target != "/live.flv") {
        if (!target.empty())
            send_all(client, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    zuv_base::SpawnOpts opts;
    opts.argv = {ffmpeg_, "-nostdin",       "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1",
                 "-i",    source_.string(), "-c",           "copy",      "-f",    "flv", "pipe:1"};
    opts.out = zuv_base::Stdio::Pipe;
    opts.err = zuv_base::Stdio::Null;
    // Dies with this thread, so not even a crash of the stand-in leaves it streaming.
    opts.die_with_parent = true;
    auto child = zuv_base::Child::spawn(opts);
    if (!child) {
        send_all(client,
                 "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    if (!send_all(client,
                  "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nCache-Control: no-cache\r\n"
                  "Connection: close\r\n\r\n"))
        return;  // the child is killed and reaped with its handle
    const zuv_base::CancelToken gone = stop_.child();
    child->read_output(
        [&](std::span<const char> bytes) {
            if (!send_all(client, {bytes.data(), bytes.size()})) gone.cancel();
        },
        nullptr, gone);
    child->kill_and_reap();
}

}  // namespace zuv_standin
