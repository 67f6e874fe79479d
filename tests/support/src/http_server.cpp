/*
 * A scripted HTTP/1.1 server for tests, built on a LoopbackListener. Each connection thread reads
 * requests with Reader, parses the head, reads a chunked or Content-Length body, records the
 * request and looks up a Handler by exact path. send_reply writes the answer and can hold on a
 * Gate, delay, send interim answers, stall, cut or pace the body in pieces, and take body bytes
 * from a BodySource instead of a string. Routes, recorded requests and the stop flag share one
 * mutex and condition variable, which wake request waits and timed pauses. A connection serves
 * further requests until a reply or the client closes it.
 */
#include "zuv/test/http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <exception>
#include <map>
#include <stdexcept>

#include "zuv/base/ascii.hpp"
#include "zuv/test/sockets.hpp"

namespace zuv_test {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kMaxHead = 1 << 20;     // a longer request head is refused
constexpr std::size_t kWriteBlock = 1 << 20;  // body bytes per write when no piece size is scripted
// How often a Gate wait checks the server's stop flag.
constexpr auto kGatePoll = std::chrono::milliseconds(5);

namespace ascii = zuv_base::ascii;

bool icontains(std::string_view haystack, std::string_view needle) {
    return ascii::ifind(haystack, needle) != std::string_view::npos;
}

// Names compare without regard to case; when a name repeats, the first one wins.
const std::string* find(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (ascii::iequals(key, name)) return &value;
    return nullptr;
}

// The reason phrase for a reply that gives none; statuses missing from the table get "Unknown".
std::string_view standard_reason(int status) {
    static const std::map<int, std::string_view> phrases = {{100, "Continue"},
                                                            {101, "Switching Protocols"},
                                                            {103, "Early Hints"},
                                                            {200, "OK"},
                                                            {201, "Created"},
                                                            {202, "Accepted"},
                                                            {204, "No Content"},
                                                            {206, "Partial Content"},
                                                            {300, "Multiple Choices"},
                                                            {301, "Moved Permanently"},
                                                            {302, "Found"},
                                                            {303, "See Other"},
                                                            {304, "Not Modified"},
                                                            {307, "Temporary Redirect"},
                                                            {308, "Permanent Redirect"},
                                                            {400, "Bad Request"},
                                                            {401, "Unauthorized"},
                                                            {403, "Forbidden"},
                                                            {404, "Not Found"},
                                                            {405, "Method Not Allowed"},
                                                            {408, "Request Timeout"},
                                                            {410, "Gone"},
                                                            {412, "Precondition Failed"},
                                                            {413, "Content Too Large"},
                                                            {416, "Range Not Satisfiable"},
                                                            {418, "I'm a teapot"},
                                                            {429, "Too Many Requests"},
                                                            {500, "Internal Server Error"},
                                                            {501, "Not Implemented"},
                                                            {502, "Bad Gateway"},
                                                            {503, "Service Unavailable"},
                                                            {504, "Gateway Timeout"}};
    const auto it = phrases.find(status);
    return it == phrases.end() ? std::string_view("Unknown") : it->second;
}

template <typename Int>
std::optional<Int> parse_number(std::string_view text, int base = 10) {
    Int value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be a number: "12" parses, while "12x", "", a sign and a value too large
    // for Int do not.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Reads one connection's bytes, keeping what arrived beyond the part asked for.
class Reader {
  public:
    explicit Reader(int fd) : fd_(fd) {}

    // The request line and headers, each line with its CRLF, without the empty line that ends them.
    std::optional<std::string> read_head() {
        // Where the next search starts: the last three bytes are searched again, because the end
        // marker may straddle two reads.
        std::size_t searched = 0;
        for (;;) {
            const auto end = buffer_.find("\r\n\r\n", searched);
            if (end != std::string::npos) {
                // The head keeps the CRLF of its last header line (end + 2), and the empty line
                // goes with the erase (end + 4).
                std::string head = buffer_.substr(0, end + 2);
                buffer_.erase(0, end + 4);
                return head;
            }
            // Fails once more than 1 MiB is buffered with no end of head.
            if (buffer_.size() > kMaxHead) return std::nullopt;
            searched = buffer_.size() < 3 ? 0 : buffer_.size() - 3;
            if (!fill()) return std::nullopt;
        }
    }

    // A line without its CRLF, for chunk sizes and trailers.
    std::optional<std::string> read_line() {
        for (;;) {
            const auto end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return line;
            }
            if (buffer_.size() > kMaxHead || !fill()) return std::nullopt;
        }
    }

    // Bytes beyond n stay buffered for the next request on the connection; false when the peer
    // closes first.
    bool read_exact(std::size_t n, std::string& out) {
        while (buffer_.size() < n)
            if (!fill()) return false;
        out.append(buffer_, 0, n);
        buffer_.erase(0, n);
        return true;
    }

  private:
    bool fill() {
        // At most one recv of up to 64 KiB, returning as soon as any bytes arrive.
        char chunk[64 * 1024];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            // End of stream and any error other than EINTR both end reading.
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    }

    int fd_;
    std::string buffer_;
};

// The head from Reader::read_head ends in CRLF, so the request line and each header line end in
// one.
std::optional<RecordedRequest> parse_head(std::string raw) {
    RecordedRequest request;
    std::string_view rest(raw);
    const auto line_end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 2);

    const auto first = line.find(' ');
    // Without a first space the second search starts at npos and finds nothing, so both failures
    // meet in one check; "GET /a?b=1 HTTP/1.1" gives method GET, target /a?b=1, version HTTP/1.1
    // and path /a.
    const auto second = line.find(' ', first == std::string_view::npos ? first : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    request.version = line.substr(second + 1);
    request.path = request.target.substr(0, request.target.find('?'));
    if (request.method.empty() || request.target.empty() || !request.version.starts_with("HTTP/"))
        return std::nullopt;

    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view header = rest.substr(0, end);
        rest.remove_prefix(end + 2);
        const auto colon = header.find(':');
        // A header line without a colon or with an empty name rejects the whole request; values
        // are trimmed.
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        request.headers.emplace_back(std::string(header.substr(0, colon)),
                                     std::string(ascii::trim(header.substr(colon + 1))));
    }
    request.raw_head = std::move(raw);
    return request;
}

// Chunk sizes are hexadecimal and extensions after ';' are dropped, so "1a;x=y" gives 26 bytes;
// each chunk's data must end in CRLF.
bool read_chunked_body(Reader& reader, std::string& body) {
    for (;;) {
        const auto line = reader.read_line();
        if (!line) return false;
        const std::string_view size_text = ascii::trim(std::string_view(*line).substr(0, line->find(';')));
        const auto size = parse_number<std::size_t>(size_text, 16);
        if (!size) return false;
        // The zero-size chunk ends the data; trailer lines follow.
        if (*size == 0) break;
        std::string crlf;
        if (!reader.read_exact(*size, body) || !reader.read_exact(2, crlf) || crlf != "\r\n") return false;
    }
    // Trailer fields up to the empty line.
    for (;;) {
        const auto line = reader.read_line();
        if (!line) return false;
        if (line->empty()) return true;
    }
}

bool read_body(Reader& reader, RecordedRequest& request) {
    // Chunked framing wins over Content-Length when both are given.
    if (const auto te = request.header("Transfer-Encoding"); te && icontains(*te, "chunked"))
        return read_chunked_body(reader, request.body);
    if (const auto length = request.header("Content-Length")) {
        const auto size = parse_number<std::size_t>(ascii::trim(*length));
        // An unparsable length or a short body fails the request, and serve then closes without an
        // answer.
        return size && reader.read_exact(*size, request.body);
    }
    // Neither header: no body, as for a usual GET.
    return true;
}

bool client_wants_close(const RecordedRequest& request) {
    const auto connection = request.header("Connection");
    // HTTP/1.0 closes unless the client asks for keep-alive; other versions keep the connection
    // unless it says close.
    if (request.version == "HTTP/1.0") return !connection || !icontains(*connection, "keep-alive");
    return connection && icontains(*connection, "close");
}

bool has_body(const RecordedRequest& request, int status) {
    // HEAD, 1xx, 204 and 304 answers carry no body.
    return request.method != "HEAD" && status >= 200 && status != 204 && status != 304;
}

std::uint64_t body_size(const Reply& reply) {
    // With a source, source_size counts and the string body is not used.
    return reply.source ? reply.source_size : reply.body.size();
}

// "bytes=N-", "bytes=N-M" and "bytes=-N" as [first, last] within a body of `size` bytes; nothing for a
// header of another form. A first byte at or past the end gives first == size.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size) {
    header = ascii::trim(header);
    constexpr std::string_view unit = "bytes=";
    if (!ascii::istarts_with(header, unit)) return std::nullopt;
    header.remove_prefix(unit.size());
    const auto dash = header.find('-');
    // A missing dash or several ranges are not understood, and the reply then carries the whole
    // body.
    if (dash == std::string_view::npos || header.find(',') != std::string_view::npos) return std::nullopt;
    const std::string_view from = ascii::trim(header.substr(0, dash));
    const std::string_view to = ascii::trim(header.substr(dash + 1));
    if (from.empty()) {
        const auto suffix = parse_number<std::uint64_t>(to);
        // "bytes=-0" asks for nothing and is not understood.
        if (!suffix || *suffix == 0) return std::nullopt;
        // "bytes=-300" of 1000 bytes gives [700, 999], and a suffix past the size covers the whole
        // body; for an empty body first equals size, which range_answer answers with 416.
        return ByteRange{size - std::min(*suffix, size), size == 0 ? 0 : size - 1};
    }
    const auto first = parse_number<std::uint64_t>(from);
    if (!first) return std::nullopt;
    // "bytes=1000-" of a 1000-byte body gives [1000, 1000], answered with 416.
    if (*first >= size) return ByteRange{size, size};
    std::uint64_t last = size - 1;
    if (!to.empty()) {
        const auto given = parse_number<std::uint64_t>(to);
        if (!given || *given < *first) return std::nullopt;
        // An end past the body is cut to its last byte: "bytes=10-5000" of 1000 bytes gives [10,
        // 999]; an end before the start is not understood.
        last = std::min(*given, last);
    }
    return ByteRange{*first, last};
}

}  // namespace

// ---- RecordedRequest, Gate, Reply ---------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // A copy of the first value with that name, whatever its case.
    if (const auto* value = find(headers, name)) return *value;
    return std::nullopt;
}

void Gate::open() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so a waiter between its check and its wait cannot miss it.
        open_ = true;
    }
    cv_.notify_all();
}

bool Gate::wait(const std::function<bool()>& stopping) {
    std::unique_lock lock(mutex_);
    // The server's stop cannot notify this condition variable, so the stop flag is looked at every few
    // milliseconds.
    while (!open_ && !stopping()) cv_.wait_for(lock, kGatePoll);
    // False only when the stop ended the wait with the gate still shut.
    return open_;
}

bool Gate::is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

// Only a Location header and an empty body; the status is the caller's.
Reply Reply::redirect(std::string location, int status) {
    Reply reply;
    reply.status = status;
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
    Reply reply;
    reply.status = status;
    reply.headers.emplace_back("Content-Type", std::move(content_type));
    reply.body = std::move(body);
    return reply;
}

namespace {

// A range answer whose body is produced by `set_body(first, length)`.
template <typename SetBody>
Reply range_answer(const RecordedRequest& request, std::uint64_t size, HeaderList headers, SetBody set_body) {
    Reply reply;
    reply.headers = std::move(headers);
    // No Range header, or one not understood, gives the whole body with the status a fresh Reply
    // has.
    const auto header = request.header("Range");
    const auto range = header ? parse_range(*header, size) : std::nullopt;
    if (!range) {
        set_body(reply, 0, size);
        return reply;
    }
    if (range->first >= size) {
        reply.status = 416;
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return reply;
    }
    // For "bytes=0-99" of 1000 bytes: Content-Range "bytes 0-99/1000" and a body of 100 bytes.
    reply.status = 206;
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                    std::to_string(range->last) + "/" + std::to_string(size));
    set_body(reply, range->first, range->last - range->first + 1);
    return reply;
}

}  // namespace

Reply range_reply(const RecordedRequest& request, std::string body, HeaderList headers) {
    const std::uint64_t size = body.size();
    return range_answer(request, size, std::move(headers),
                        [&body](Reply& reply, std::uint64_t first, std::uint64_t length) {
                            // Copies just the range; body is read only during this call.
                            reply.body = body.substr(first, length);
                        });
}

Reply range_reply(const RecordedRequest& request, BodySource source, std::uint64_t size, HeaderList headers) {
    return range_answer(request, size, std::move(headers),
                        [&source](Reply& reply, std::uint64_t first, std::uint64_t length) {
                            // Offsets are shifted by the range's start: offset 0 of a 206 reply
                            // for "bytes=500-" reads source offset 500.
                            reply.source = [inner = source, first](std::uint64_t offset,
                                                                   std::span<char> out) {
                                inner(first + offset, out);
                            };
                            // The range length becomes the size, so Content-Length and the body
                            // loop cover only the range.
                            reply.source_size = length;
                        });
}

// ---- HttpServer -------------------------------------------------------------------------------------

struct HttpServer::Impl {
    // How a reply left the connection.
    enum class After { KeepOpen, Close };

    mutable std::mutex mutex;
    mutable std::condition_variable cv;  // stop, and each recorded request
    // Atomic because connection threads read it without the mutex; it is set under the mutex so
    // condition-variable waiters cannot miss it.
    std::atomic<bool> stopping{false};
    // Keyed by exact path without the query; a later route replaces the earlier one.
    std::map<std::string, Handler, std::less<>> routes;
    std::vector<RecordedRequest> recorded;
    // Body bytes written over all connections, heads and chunk framing left out.
    std::atomic<std::uint64_t> sent{0};
    // Declared last: its connection threads use everything above.
    LoopbackListener listener;

    // Backlog 128; the listener accepts from here on, before the constructor's body runs.
    explicit Impl(std::uint16_t wanted_port)
        : listener([this](int fd, std::uint64_t number) { serve(fd, number); }, wanted_port, 128) {}

    // ---- stopping and waiting

    void stop() {
        {
            std::lock_guard lock(mutex);
            // Repeated stops, the destructor's included, return here.
            if (stopping) return;
            stopping = true;
        }
        // Wakes pause and wait_for_stop at once.
        cv.notify_all();
        // Wakes every connection thread blocked in recv or send, and joins them.
        listener.stop();
    }

    // Waits `duration` unless the server stops first; true when the whole time passed.
    bool pause(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex);
        // wait_for gives the predicate's value, true when stopping; negated, true means the whole
        // duration passed.
        return !cv.wait_for(lock, duration, [this] { return stopping.load(); });
    }

    void wait_for_stop() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return stopping.load(); });
    }

    // ---- one connection

    void serve(int fd, std::uint64_t number) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        Reader reader(fd);
        // Requests follow one another on the connection until a reply or the client closes it, the
        // peer leaves or the server stops.
        while (!stopping) {
            auto head = reader.read_head();
            if (!head) return;
            auto request = parse_head(std::move(*head));
            if (!request) {
                (void)send_all(fd,
                               "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
            if (const auto expect = request->header("Expect"); expect && icontains(*expect, "100-continue"))
                if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
            if (!read_body(reader, *request)) return;
            // The listener's connection number, so tests can tell which requests shared a
            // connection.
            request->connection = number;
            // Recorded before the handler runs, so a test waiting for the request wakes even while
            // the reply is held.
            record(*request);
            const Reply reply = dispatch(*request);
            if (send_reply(fd, *request, reply) == After::Close || client_wants_close(*request)) return;
        }
    }

    void record(const RecordedRequest& request) {
        {
            std::lock_guard lock(mutex);
            recorded.push_back(request);
        }
        cv.notify_all();
    }

    Reply dispatch(const RecordedRequest& request) {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            const auto it = routes.find(request.path);
            // The handler is copied under the lock and called after it, so a slow handler blocks
            // neither routing nor recording, and a route replaced meanwhile does not change this
            // call.
            if (it != routes.end()) handler = it->second;
        }
        // Unrouted paths get 404 with the body "not found".
        if (!handler) return Reply::text(404, "not found");
        try {
            return handler(request);
        } catch (const std::exception& error) {
            // A throwing handler gives a 500 on this connection instead of ending it.
            return Reply::text(500, std::string("handler failed: ") + error.what());
        } catch (...) {
            return Reply::text(500, "handler failed");
        }
    }

    static std::string head_of(const RecordedRequest& request, const Reply& reply, bool closing) {
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " ";
        head += reply.reason.empty() ? standard_reason(reply.status) : std::string_view(reply.reason);
        head += "\r\n";
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        // An explicit content_length is written as given, even when it differs from the body.
        if (reply.content_length) {
            head += "Content-Length: " + std::to_string(*reply.content_length) + "\r\n";
        } else if (!reply.chunked && !reply.no_content_length && !find(reply.headers, "Content-Length") &&
                   (has_body(request, reply.status) || request.method == "HEAD")) {
            // Otherwise the real size goes in unless the reply is chunked, asks for no length or
            // names one itself; HEAD gets the size of the body it would have had.
            head += "Content-Length: " + std::to_string(body_size(reply)) + "\r\n";
        }
        if (reply.chunked && !find(reply.headers, "Transfer-Encoding"))
            head += "Transfer-Encoding: chunked\r\n";
        // Added when the server will close, unless the reply sets Connection itself.
        if (closing && !find(reply.headers, "Connection")) head += "Connection: close\r\n";
        head += "\r\n";
        return head;
    }

    After send_reply(int fd, const RecordedRequest& request, const Reply& reply) {
        // No answer at all until the server stops, then the connection closes.
        if (reply.stall_before_head) {
            wait_for_stop();
            return After::Close;
        }
        // A held reply waits for its gate; the stop ends both the wait and the connection.
        if (reply.hold && !reply.hold->wait([this] { return stopping.load(); })) return After::Close;
        if (reply.delay_before_head.count() > 0 && !pause(reply.delay_before_head)) return After::Close;
        // Each interim status is a bare status line: 103 gives "HTTP/1.1 103 Early Hints" and an
        // empty line.
        for (const int status : reply.interim) {
            const std::string line = "HTTP/1.1 " + std::to_string(status) + " " +
                                     std::string(standard_reason(status)) + "\r\n\r\n";
            if (!send_all(fd, line)) return After::Close;
        }
        // After a lying length the connection cannot carry another answer.
        const bool lying =
            reply.content_length && *reply.content_length != body_size(reply) && !reply.chunked;
        // Without a length the body ends with the close, so no_content_length closes too;
        // content_length 10 with a 4-byte body is lying, while a chunked body never counts as
        // lying.
        const bool closing = reply.close_after || reply.no_content_length || lying;
        if (!send_all(fd, head_of(request, reply, closing))) return After::Close;
        // Bodiless answers end after the head.
        if (!has_body(request, reply.status)) return closing ? After::Close : After::KeepOpen;
        // A body that fails or is cut closes the connection whatever the reply asked for.
        return send_body(fd, reply) && !closing ? After::KeepOpen : After::Close;
    }

    // Writes one run of body bytes, framed as a chunk when the reply is chunked.
    bool write_piece(int fd, const Reply& reply, std::uint64_t offset, std::size_t length,
                     std::string& scratch) {
        const char* data = nullptr;
        if (reply.source) {
            // A source fills a scratch buffer reused from piece to piece; a string body is sent in
            // place.
            scratch.resize(length);
            reply.source(offset, std::span<char>(scratch.data(), length));
            data = scratch.data();
        } else {
            data = reply.body.data() + offset;
        }
        bool ok = true;
        if (reply.chunked) {
            char size_line[32];
            // Hexadecimal without leading zeros, with room left for the CRLF: 4096 bytes give
            // "1000\r\n".
            const auto [end, ec] = std::to_chars(size_line, size_line + sizeof size_line - 2, length, 16);
            end[0] = '\r';
            end[1] = '\n';
            // MSG_MORE lets the size line, the data and the closing CRLF share packets.
            ok = send_all(fd, {size_line, static_cast<std::size_t>(end + 2 - size_line)}, MSG_MORE) &&
                 send_all(fd, {data, length}, MSG_MORE) && send_all(fd, "\r\n");
        } else {
            ok = send_all(fd, {data, length});
        }
        // Only data bytes count toward bytes_sent.
        if (ok) sent += length;
        return ok;
    }

    // Sends the body with the scripted pieces, pauses, stall and cut; false when the connection must close.
    bool send_body(int fd, const Reply& reply) {
        const std::uint64_t size = body_size(reply);
        // Without a piece size the body goes in writes of 1 MiB, with no pauses.
        const std::uint64_t step = reply.piece_size > 0 ? reply.piece_size : kWriteBlock;
        std::uint64_t done = 0;
        bool stalled = false;
        std::string scratch;
        for (;;) {
            // Checked before the stall and the end, so cut_after 0 sends no body, and a cut at the
            // body's size still closes.
            if (reply.cut_after && done >= *reply.cut_after) return false;
            if (reply.stall_after && !stalled && done >= *reply.stall_after) {
                stalled = true;
                // A stall_for of zero stalls until the server stops.
                if (reply.stall_for.count() == 0) {
                    wait_for_stop();
                    return false;
                }
                // The stall happens once; later passes skip it.
                if (!pause(reply.stall_for)) return false;
            }
            if (done >= size) break;
            // Writes reach up to the next piece boundary: with piece_size 100, a write after 30
            // bytes (split by a stall or cut) is 70 long.
            std::uint64_t length = std::min(step - done % step, size - done);
            if (reply.cut_after) length = std::min(length, *reply.cut_after - done);
            // Writes also stop exactly at the cut and at the stall point.
            if (reply.stall_after && !stalled) length = std::min(length, *reply.stall_after - done);
            if (!write_piece(fd, reply, done, static_cast<std::size_t>(length), scratch)) return false;
            done += length;
            // Pauses come only after a full piece, never after the last: a 250-byte body in pieces
            // of 100 pauses after 100 and 200.
            const bool piece_ended = reply.piece_size > 0 && done % step == 0 && done < size;
            if (piece_ended && reply.piece_delay.count() > 0 && !pause(reply.piece_delay)) return false;
        }
        // The zero-size chunk ends a chunked body.
        if (reply.chunked && !send_all(fd, "0\r\n\r\n")) return false;
        // A cut beyond the body's end still closes the connection once the body is out.
        return !reply.cut_after;
    }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>(0)) {}

HttpServer::HttpServer(std::uint16_t port) : impl_(std::make_unique<Impl>(port)) {}

HttpServer::~HttpServer() {
    stop();
}

void HttpServer::stop() {
    impl_->stop();
}

std::uint16_t HttpServer::port() const noexcept {
    // The listener's port, known from construction, also when port 0 was asked for.
    return impl_->listener.port();
}

std::string HttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

void HttpServer::route(std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    // Replaces any handler already on the path.
    impl_->routes[std::move(path)] = std::move(handler);
}

void HttpServer::route(std::string path, Reply reply) {
    // Every request gets a copy of the same reply.
    route(std::move(path), Handler([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

void HttpServer::script(std::string path, std::vector<Reply> replies) {
    // An empty script is refused, since it could answer no request.
    if (replies.empty()) throw std::invalid_argument("script needs at least one reply");
    // Shared by every copy of the handler; its own mutex orders concurrent requests.
    struct Sequence {
        std::mutex mutex;
        std::vector<Reply> replies;
        std::size_t next = 0;
    };
    auto sequence = std::make_shared<Sequence>();
    sequence->replies = std::move(replies);
    route(std::move(path), Handler([sequence](const RecordedRequest&) {
              std::lock_guard lock(sequence->mutex);
              // The last reply repeats: with replies A and B, requests get A, B, B, B, and so on.
              const std::size_t index = std::min(sequence->next, sequence->replies.size() - 1);
              ++sequence->next;
              return sequence->replies[index];
          }));
}

std::vector<RecordedRequest> HttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    // A copy taken under the lock, in order of recording.
    return impl_->recorded;
}

std::vector<RecordedRequest> HttpServer::requests(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> matching;
    for (const auto& request : impl_->recorded)
        if (request.path == path) matching.push_back(request);
    return matching;
}

std::size_t HttpServer::count(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(std::ranges::count_if(
        impl_->recorded, [path](const RecordedRequest& request) { return request.path == path; }));
}

std::uint64_t HttpServer::bytes_sent() const {
    // Body bytes only, as counted in write_piece.
    return impl_->sent.load();
}

bool HttpServer::wait_for_requests(std::string_view path, std::size_t n,
                                   std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Woken by each recorded request, the count runs over everything recorded for the path, so
    // requests made before the call count too; the stop does not end the wait early.
    return impl_->cv.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::ranges::count_if(
                   impl_->recorded, [path](const RecordedRequest& r) { return r.path == path; })) >= n;
    });
}

}  // namespace zuv_test
