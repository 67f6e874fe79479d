#pragma once
// The one HTTP client of the program, on libcurl.
//
// A `Client` owns private multi handles (and with them its connection caches): `perform` runs one request
// to its end on the calling thread. Requests made one after another reuse connections; several threads may
// call `perform` at once, each then driving a multi handle of its own. A fired cancel token wakes the wait
// at once (curl_multi_wakeup); the stall guard (the time since the last byte arrived) and the limit on the
// whole request are our own deadlines on the options' clock, and a manual clock's moves wake the wait
// too. Every client speaks http and https only, sends no Referer on redirects, verifies TLS (with the
// CA from SSL_CERT_FILE / SSL_CERT_DIR when they are set), takes proxies from the environment (upper-case
// HTTP_PROXY included) and opens its sockets close-on-exec.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/base/cancel.hpp"
#include "zuv/base/clock.hpp"

namespace zuv_net {

struct Header {
    std::string name;
    std::string value;
};

// Finds a header by name, ignoring ASCII case; the last one wins when the name stands twice.
[[nodiscard]] const Header* find_header(const std::vector<Header>& headers, std::string_view name);

// A floor on the average rate of a body over the whole request: once `grace` has passed since the request
// was sent, the body's bytes so far must be at least `bytes_per_second` times the time since then.
struct MinRate {
    std::uint64_t bytes_per_second = 0;
    std::chrono::milliseconds grace{0};
};

struct Options {
    // Left to libcurl, which times the connection on its own clock.
    std::chrono::milliseconds connect_timeout{15'000};
    // Limit on the whole request, from sending to the end of the body.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Longest wait for the answer or for the next bytes of the body.
    std::optional<std::chrono::milliseconds> stall_timeout;
    // The clock that the two limits above read and wait through.
    zuv_base::Clock clock = zuv_base::Clock::system();
    // Redirects are followed up to this many times; 0 follows none (the 3xx answer is then returned).
    long max_redirects = 10;
    // Schemes allowed for the first request and for redirects: "http,https" or "https".
    std::string protocols = "http,https";
    // Sent with every request unless the request names a User-Agent itself; empty sends none.
    std::string user_agent;
    std::size_t receive_buffer = 512 * 1024;
};

struct Request {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<Header> headers;  // sent as given, in order
    std::string body;             // sent with POST
};

// The final answer: status line and headers of the last response (1xx and followed redirects skipped).
struct Response {
    int status = 0;
    std::vector<Header> headers;  // names as the server sent them, in order
    std::string url;              // the address that answered, after redirects
    long redirects = 0;           // how many redirects were followed
    // For a 3xx answer that was not followed: the absolute address it points to, when it names one.
    std::optional<std::string> redirect_url;

    [[nodiscard]] const Header* header(std::string_view name) const { return find_header(headers, name); }
};

enum class FailKind {
    Cancelled,         // the token fired
    Stalled,           // no byte within stall_timeout
    TooSlow,           // the body came slower than its MinRate
    TimedOut,          // connect_timeout or total_timeout passed
    BadRequest,        // the request could not be built: address, scheme, header or option refused
    TooManyRedirects,  // more than max_redirects
    RedirectProtocol,  // a redirect to a scheme outside `protocols`
    Aborted,           // a callback asked to stop
    Partial,           // the connection closed before the announced length (the body so far was delivered)
    Connect,           // name resolution or connection failed
    Tls,               // TLS handshake or certificate check failed
    Network,           // any other failure while sending or receiving
};

struct Failure {
    FailKind kind;
    // What went wrong, with its causes joined by ": ", never containing a request address.
    std::string text;
};

// Callbacks of one request, all run on the calling thread.
struct Sink {
    // The final answer's status and headers, before any byte of its body; false stops the request (Aborted).
    std::function<bool(const Response&)> on_response;
    // The next bytes of the body; false stops the request (Aborted).
    std::function<bool(std::span<const char>)> on_data;
};

class Client {
  public:
    // Fails when libcurl cannot make its handles; the text says why.
    [[nodiscard]] static std::expected<Client, std::string> create(Options options);

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Runs one request. On success the response (whose body went to the sink) is returned; a `Partial`
    // failure still delivered every byte that arrived. `timeout` limits this request alone, in place of
    // the options' total_timeout; `min_rate` puts a floor on the rate of its body, on the options' clock.
    [[nodiscard]] std::expected<Response, Failure> perform(
        const Request& request, const Sink& sink, const zuv_base::CancelToken& token,
        std::optional<std::chrono::milliseconds> timeout = std::nullopt,
        std::optional<MinRate> min_rate = std::nullopt);

    // Convenience for small answers: the whole body collected into `body`, refusing more than `max_body`
    // bytes (Aborted).
    [[nodiscard]] std::expected<Response, Failure> fetch(const Request& request, std::string& body,
                                                         const zuv_base::CancelToken& token,
                                                         std::size_t max_body = 64 * 1024 * 1024);

    [[nodiscard]] const Options& options() const noexcept;

  private:
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The standard reason phrase of a status code ("Forbidden" for 403), or "<unknown status code>".
[[nodiscard]] std::string_view reason_phrase(int status);

}  // namespace zuv_net
