#pragma once
// Loopback HTTPS for tests. TlsProxy: an HTTP CONNECT proxy on 127.0.0.1 that accepts a tunnel to any
// host on port 443, terminates TLS with a certificate for that host issued by a test authority, and
// forwards the plain HTTP to a scripted HttpServer. A client given the proxy in HTTPS_PROXY and the
// authority in SSL_CERT_FILE reaches "https://any.host/…" without resolving a single name.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/test/env.hpp"
#include "zuv/test/tls_ca.hpp"

namespace zuv_test {

namespace detail {
// The TLS-terminating relay behind both classes below.
class Relay;
}  // namespace detail

class TlsProxy {
  public:
    // Listens at once; tunnels go to 127.0.0.1:`backend_port`.
    TlsProxy(const TestCa& ca, std::uint16_t backend_port);
    ~TlsProxy();  // closes the listener and every tunnel, joins every thread
    TlsProxy(const TlsProxy&) = delete;
    TlsProxy& operator=(const TlsProxy&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept;
    // "http://127.0.0.1:PORT", the value for HTTPS_PROXY.
    [[nodiscard]] std::string url() const;
    // The "host:port" of every CONNECT received, in order (refused ones included).
    [[nodiscard]] std::vector<std::string> connects() const;

  private:
    std::unique_ptr<detail::Relay> relay_;
};

// HTTPS on 127.0.0.1 without a proxy: terminates TLS with a certificate for 127.0.0.1 issued by a test
// authority and forwards the plain HTTP to a scripted HttpServer. A client that trusts the authority
// reaches "https://127.0.0.1:PORT/…" directly; the local stand-in service serves its update server so.
class TlsServer {
  public:
    // Listens at once; connections go to 127.0.0.1:`backend_port`.
    TlsServer(const TestCa& ca, std::uint16_t backend_port);
    ~TlsServer();  // closes the listener and every connection, joins every thread
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept;
    // "https://127.0.0.1:PORT" followed by `path`.
    [[nodiscard]] std::string url(std::string_view path = "/") const;

  private:
    std::unique_ptr<detail::Relay> relay_;
};

// The whole loopback HTTPS set-up of a test: a test authority in `dir`, a TlsProxy in front of the
// backend, and, for the fixture's lifetime, HTTPS_PROXY / https_proxy naming the proxy, NO_PROXY /
// no_proxy removed and SSL_CERT_FILE naming the authority. Every https address then reaches the backend.
// Make it while no other thread reads the environment.
class LoopbackHttps {
  public:
    LoopbackHttps(const std::filesystem::path& dir, std::uint16_t backend_port);

    [[nodiscard]] const TestCa& ca() const noexcept { return ca_; }
    [[nodiscard]] const TlsProxy& proxy() const noexcept { return proxy_; }

  private:
    TestCa ca_;
    TlsProxy proxy_;
    ScopedEnv proxy_env_;
    ScopedEnv lower_proxy_env_;
    ScopedEnv no_proxy_env_;
    ScopedEnv lower_no_proxy_env_;
    ScopedEnv ca_env_;
};

}  // namespace zuv_test
