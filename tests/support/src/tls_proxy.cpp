#include "zuv/test/tls_proxy.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "zuv/test/sockets.hpp"

namespace zuv_test {
namespace {

constexpr std::size_t kBuffer = 64 * 1024;
constexpr std::size_t kMaxHead = 16 * 1024;

struct SslFree {
    void operator()(SSL* s) const noexcept { SSL_free(s); }
};
struct CtxFree {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
using Ssl = std::unique_ptr<SSL, SslFree>;
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

bool ssl_write_all(SSL* ssl, const char* data, std::size_t size) {
    while (size > 0) {
        const int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, kBuffer)));
        if (n <= 0) return false;
        data += n, size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The CONNECT request's head, read up to its empty line; empty when the client went away first.
std::string read_head(int fd) {
    std::string head;
    char c = 0;
    while (head.size() < kMaxHead && !head.ends_with("\r\n\r\n")) {
        if (::recv(fd, &c, 1, 0) != 1) return {};
        head += c;
    }
    return head;
}

// "host:port" from "CONNECT host:port HTTP/1.1", or empty for any other request.
std::string connect_target(const std::string& head) {
    if (!head.starts_with("CONNECT ")) return {};
    const auto end = head.find(' ', 8);
    return end == std::string::npos ? std::string{} : head.substr(8, end - 8);
}

std::string host_of(const std::string& target) {
    auto host = target.substr(0, target.rfind(':'));
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    return host;
}

// Copies bytes both ways until either side ends.
void pump(SSL* ssl, int client, int backend) {
    std::vector<char> buffer(kBuffer);
    for (;;) {
        if (SSL_pending(ssl) == 0) {
            pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t n = ::recv(backend, buffer.data(), buffer.size(), 0);
                if (n <= 0 || !ssl_write_all(ssl, buffer.data(), static_cast<std::size_t>(n))) return;
                continue;
            }
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        }
        const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0 || !send_all(backend, {buffer.data(), static_cast<std::size_t>(n)})) return;
    }
}

// One listener on 127.0.0.1 whose connections are TLS-terminated and forwarded to a backend port. As a
// tunnel (the proxy) each connection first asks "CONNECT host:443" and gets a certificate for that host;
// directly (the server) it gets one for 127.0.0.1.
class Relay {
  public:
    Relay(const TestCa& authority, std::uint16_t backend, bool tunnel)
        : ca_(authority), backend_port_(backend), tunnel_(tunnel) {
        // TLS writes go through write(2): a client that hangs up must not kill the test with SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        LoopbackSocket listener = listen_loopback();
        if (!listener.fd) fail("bind/listen");
        listen_fd_ = listener.fd.release();
        port_ = listener.port;
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~Relay() {
        stopping_ = true;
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

    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

    [[nodiscard]] std::vector<std::string> connects() const {
        std::lock_guard lock(mutex_);
        return connects_;
    }

  private:
    void track(int fd) {
        std::lock_guard lock(mutex_);
        open_fds_.insert(fd);
    }
    void close_fd(int fd) {
        std::lock_guard lock(mutex_);
        open_fds_.erase(fd);
        ::close(fd);
    }

    SSL_CTX* context_for(const std::string& host) {
        std::lock_guard lock(mutex_);
        auto& ctx = contexts_[host];
        if (ctx) return ctx.get();
        ctx.reset(SSL_CTX_new(TLS_server_method()));
        const std::string pem = ca_.issue(host);
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        const bool ok = key != nullptr && cert != nullptr && SSL_CTX_use_certificate(ctx.get(), cert) == 1 &&
                        SSL_CTX_use_PrivateKey(ctx.get(), key) == 1;
        X509_free(cert);
        EVP_PKEY_free(key);
        if (!ok) ctx.reset();
        return ctx.get();
    }

    // The host of the tunnel's CONNECT, to present a certificate for; empty when refused.
    std::string tunnel_host(int client) {
        const std::string head = read_head(client);
        const std::string target = connect_target(head);
        if (!target.empty()) {
            std::lock_guard lock(mutex_);
            connects_.push_back(target);
        }
        if (target.empty() || !target.ends_with(":443")) {
            static constexpr char refused[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
            (void)send_all(client, {refused, sizeof refused - 1});
            return {};
        }
        return host_of(target);
    }

    void serve(int client) {
        const std::string host = tunnel_ ? tunnel_host(client) : std::string("127.0.0.1");
        if (host.empty()) return;
        static constexpr char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
        SSL_CTX* ctx = context_for(host);
        if (ctx == nullptr || (tunnel_ && !send_all(client, {established, sizeof established - 1}))) return;
        Ssl ssl(SSL_new(ctx));
        SSL_set_fd(ssl.get(), client);
        if (SSL_accept(ssl.get()) != 1) return;
        const int backend = connect_loopback(backend_port_).release();
        if (backend < 0) return;
        track(backend);
        pump(ssl.get(), client, backend);
        SSL_shutdown(ssl.get());
        close_fd(backend);
    }

    void accept_loop() {
        while (!stopping_) {
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            track(client);
            std::lock_guard lock(mutex_);
            threads_.emplace_back([this, client] {
                serve(client);
                close_fd(client);
            });
        }
    }

    const TestCa& ca_;
    std::uint16_t backend_port_;
    bool tunnel_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::vector<std::string> connects_;
    std::map<std::string, Ctx> contexts_;  // by host
    std::set<int> open_fds_;
    std::list<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace

struct TlsProxy::Impl {
    Impl(const TestCa& ca, std::uint16_t backend_port) : relay(ca, backend_port, true) {}
    Relay relay;
};

TlsProxy::TlsProxy(const TestCa& ca, std::uint16_t backend_port)
    : impl_(std::make_unique<Impl>(ca, backend_port)) {}

TlsProxy::~TlsProxy() = default;

std::uint16_t TlsProxy::port() const noexcept {
    return impl_->relay.port();
}

std::string TlsProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<std::string> TlsProxy::connects() const {
    return impl_->relay.connects();
}

struct TlsServer::Impl {
    Impl(const TestCa& ca, std::uint16_t backend_port) : relay(ca, backend_port, false) {}
    Relay relay;
};

TlsServer::TlsServer(const TestCa& ca, std::uint16_t backend_port)
    : impl_(std::make_unique<Impl>(ca, backend_port)) {}

TlsServer::~TlsServer() = default;

std::uint16_t TlsServer::port() const noexcept {
    return impl_->relay.port();
}

std::string TlsServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

LoopbackHttps::LoopbackHttps(const std::filesystem::path& dir, std::uint16_t backend_port)
    : ca_(dir),
      proxy_(ca_, backend_port),
      proxy_env_("HTTPS_PROXY", proxy_.url()),
      lower_proxy_env_("https_proxy", proxy_.url()),
      no_proxy_env_("NO_PROXY", std::nullopt),
      lower_no_proxy_env_("no_proxy", std::nullopt),
      ca_env_("SSL_CERT_FILE", ca_.cert_file().string()) {}

}  // namespace zuv_test
