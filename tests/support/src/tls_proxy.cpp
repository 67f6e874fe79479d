#include "zuv/test/tls_proxy.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "openssl.hpp"
#include "zuv/test/sockets.hpp"

namespace zuv_test {
namespace {

constexpr std::size_t kBuffer = 64 * 1024;

bool ssl_write_all(SSL* ssl, const char* data, std::size_t size) {
    while (size > 0) {
        const int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, kBuffer)));
        if (n <= 0) return false;
        data += n, size -= static_cast<std::size_t>(n);
    }
    return true;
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

}  // namespace

namespace detail {

// One listener on 127.0.0.1 whose connections are TLS-terminated and forwarded to a backend port. As a
// tunnel (the proxy) each connection first asks "CONNECT host:443" and gets a certificate for that host;
// directly (the server) it gets one for 127.0.0.1.
class Relay {
  public:
    Relay(const TestCa& authority, std::uint16_t backend, bool tunnel)
        : ca_(authority), backend_port_(backend), tunnel_(tunnel) {
        // TLS writes go through write(2): a client that hangs up must not kill the test with SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        listener_.emplace([this](int client, std::uint64_t) { serve(client); });
    }

    // Closes the listener and every connection (a backend connection ends with its client's), joins every
    // thread.
    ~Relay() { listener_.reset(); }

    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return listener_->port(); }

    [[nodiscard]] std::vector<std::string> connects() const {
        std::lock_guard lock(mutex_);
        return connects_;
    }

  private:
    SSL_CTX* context_for(const std::string& host) {
        std::lock_guard lock(mutex_);
        auto& ctx = contexts_[host];
        if (ctx) return ctx.get();
        ctx.reset(SSL_CTX_new(TLS_server_method()));
        const std::string pem = ca_.issue(host);
        const openssl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        const openssl::Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        const openssl::Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        const bool ok = key != nullptr && cert != nullptr &&
                        SSL_CTX_use_certificate(ctx.get(), cert.get()) == 1 &&
                        SSL_CTX_use_PrivateKey(ctx.get(), key.get()) == 1;
        if (!ok) ctx.reset();
        return ctx.get();
    }

    // The host of the tunnel's CONNECT, to present a certificate for; empty when refused.
    std::string tunnel_host(int client) {
        const std::string target = connect_target(read_head(client));
        if (!target.empty()) {
            std::lock_guard lock(mutex_);
            connects_.push_back(target);
        }
        if (target.empty() || !target.ends_with(":443")) {
            (void)send_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
            return {};
        }
        return host_of(target);
    }

    void serve(int client) {
        const std::string host = tunnel_ ? tunnel_host(client) : std::string("127.0.0.1");
        if (host.empty()) return;
        SSL_CTX* ctx = context_for(host);
        if (ctx == nullptr || (tunnel_ && !send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")))
            return;
        const openssl::Ssl ssl(SSL_new(ctx));
        SSL_set_fd(ssl.get(), client);
        if (SSL_accept(ssl.get()) != 1) return;
        const zuv_base::UniqueFd backend = connect_loopback(backend_port_);
        if (!backend) return;
        pump(ssl.get(), client, backend.get());
        SSL_shutdown(ssl.get());
    }

    const TestCa& ca_;
    std::uint16_t backend_port_;
    bool tunnel_;

    mutable std::mutex mutex_;  // guards the members below
    std::vector<std::string> connects_;
    std::map<std::string, openssl::Ctx> contexts_;  // by host
    // Made last and stopped first: its connection threads use everything above.
    std::optional<LoopbackListener> listener_;
};

}  // namespace detail

TlsProxy::TlsProxy(const TestCa& ca, std::uint16_t backend_port)
    : relay_(std::make_unique<detail::Relay>(ca, backend_port, true)) {}

TlsProxy::~TlsProxy() = default;

std::uint16_t TlsProxy::port() const noexcept {
    return relay_->port();
}

std::string TlsProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<std::string> TlsProxy::connects() const {
    return relay_->connects();
}

TlsServer::TlsServer(const TestCa& ca, std::uint16_t backend_port)
    : relay_(std::make_unique<detail::Relay>(ca, backend_port, false)) {}

TlsServer::~TlsServer() = default;

std::uint16_t TlsServer::port() const noexcept {
    return relay_->port();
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
