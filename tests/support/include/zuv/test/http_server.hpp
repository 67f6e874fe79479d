#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 (port 0) for tests.
//
// Tests state what the server must send for each request and read back what it received, byte for byte.
// Slowness is scripted (pieces with pauses, a stall, a hold released by the test), never slept for in the
// test itself. The server runs on threads of its own and stops cleanly, closing every connection, when it
// is destroyed.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zuv/test/support.hpp"

namespace zuv_test {

// One request as it arrived.
struct RecordedRequest {
    std::string method;
    std::string target;                                        // as on the request line, query included
    std::string path;                                          // the target without its query
    std::string version;                                       // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;
    std::string raw_head;  // request line and headers exactly as received, each line with its CRLF, up to
                           // (not including) the empty line
    std::uint64_t connection = 0;  // the connection that carried it: 1, 2, … in order of acceptance

    // The value of a header (name compared without case), or nothing.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// A gate that holds a reply until the test opens it.
class Gate {
  public:
    void open();
    // Waits until opened or the server stops; true when opened.
    bool wait(const std::function<bool()>& stopping);
    [[nodiscard]] bool is_open() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Produces body bytes for large or generated bodies: fills `out` with the bytes at `offset`.
using BodySource = std::function<void(std::uint64_t offset, std::span<char> out)>;

struct Reply {
    int status = 200;
    std::string reason;  // empty: the standard phrase
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // A generated body of `source_size` bytes in place of `body` (for large transfers).
    BodySource source;
    std::uint64_t source_size = 0;

    // Framing. By default a Content-Length with the true size is sent.
    bool chunked = false;                         // Transfer-Encoding: chunked
    std::optional<std::uint64_t> content_length;  // send this Content-Length instead (a lie, if it differs,
                                                  // and the connection is closed after the body)
    bool no_content_length = false;               // neither length nor chunks: the body ends when we close

    // Timing and faults.
    std::chrono::milliseconds delay_before_head{0};  // wait before sending the status line
    std::size_t piece_size = 0;                      // send the body in pieces of this size …
    std::chrono::milliseconds piece_delay{0};        // … with this pause between them
    std::optional<std::uint64_t> cut_after;          // close the connection after this many body bytes
    std::optional<std::uint64_t> stall_after;        // after this many body bytes, send nothing more …
    std::chrono::milliseconds stall_for{0};  // … for this long (0: until the server stops), then go on
    bool stall_before_head = false;          // never answer (until the server stops)
    std::shared_ptr<Gate> hold;              // wait for the gate before sending anything
    bool close_after = false;                // close the connection after this reply
    // Informational answers (such as 100 or 103) sent, each with an empty header block, before the head.
    // A request with "Expect: 100-continue" gets its "100 Continue" without asking.
    std::vector<int> interim;

    // A redirect to `location` with the given status.
    [[nodiscard]] static Reply redirect(std::string location, int status = 302);
    // A status with a short text body.
    [[nodiscard]] static Reply text(int status, std::string body, std::string content_type = "text/plain");
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// Serves `body` honouring a "Range: bytes=N-" (or "bytes=N-M") request header: 206 with a Content-Range for
// a range that starts inside the body, 416 with "Content-Range: bytes */SIZE" for one that starts at or
// past its end, 200 with the whole body when the request has no such header. `headers` are added to every
// answer (an "Accept-Ranges: bytes", an ETag …).
[[nodiscard]] Reply range_reply(const RecordedRequest& request, std::string body,
                                std::vector<std::pair<std::string, std::string>> headers = {});
// The same for a generated body of `size` bytes.
[[nodiscard]] Reply range_reply(const RecordedRequest& request, BodySource source, std::uint64_t size,
                                std::vector<std::pair<std::string, std::string>> headers = {});

class HttpServer {
  public:
    HttpServer();  // listening on 127.0.0.1, a free port
    // Listening on 127.0.0.1:`port` (0: a free one); throws std::system_error when it is taken.
    explicit HttpServer(std::uint16_t port);
    ~HttpServer();  // stops: closes the listener and every connection, joins every thread
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept;
    // "http://127.0.0.1:PORT" followed by `path`.
    [[nodiscard]] std::string url(std::string_view path = "/") const;

    // Routes match the request's path exactly (query ignored); a later route for the same path replaces the
    // earlier one. Requests to an unknown path get 404.
    void route(std::string path, Handler handler);
    // The same reply every time.
    void route(std::string path, Reply reply);
    // These replies in order, the last one repeated once they run out.
    void script(std::string path, std::vector<Reply> replies);

    // Every request received so far, in order of arrival (or only those to `path`).
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::vector<RecordedRequest> requests(std::string_view path) const;
    [[nodiscard]] std::size_t count(std::string_view path) const;
    // Total body bytes written to clients so far.
    [[nodiscard]] std::uint64_t bytes_sent() const;

    // Waits (up to `timeout`, a safety net) until `n` requests to `path` have arrived; true when they have.
    bool wait_for_requests(std::string_view path, std::size_t n,
                           std::chrono::milliseconds timeout = kPatience) const;

    // Stops early; the destructor does the same.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zuv_test
