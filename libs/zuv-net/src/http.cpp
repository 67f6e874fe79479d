/*
 * Runs HTTP requests through libcurl's multi interface, one request per `perform` call, on the
 * calling thread. `perform` takes an idle multi handle from `Client::Impl` (or makes one), builds
 * a `Transfer` that the header and body callbacks reach through their user pointer, and lets
 * `configure` check the request and set every option. `drive` then alternates curl_multi_perform
 * with curl_multi_poll, checking the cancel token and its own deadlines between rounds, and
 * `finish` turns libcurl's result into a `Response` or a `Failure`. The callbacks feed each header
 * line to a `HeaderBlock` and deliver the final answer once, before any body byte. Failure texts
 * pass through `remove_addresses`, which strips every address the transfer saw.
 */
#include "zuv/net/http.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "curl_detail.hpp"
#include "zuv/base/ascii.hpp"
#include "zuv/net/url.hpp"

namespace zuv_net {

namespace {

using TimePoint = zuv_base::Clock::TimePoint;

// Longest single wait in curl_multi_poll on the real clock when no deadline asks for less; a stop wakes it
// at once anyway.
constexpr auto kLongestPoll = std::chrono::milliseconds(1000);
// The same on a clock that moves by jumps, whose every move wakes the wait: no deadline of ours can pass
// meanwhile, only libcurl's own timers end it sooner.
constexpr auto kLongestPollOnJumps = std::chrono::hours(1);

// The deleters let unique_ptr own libcurl handles and header lists, so every early return in
// `perform` and `configure` releases them.
struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

namespace ascii = zuv_base::ascii;
using ascii::iequals;

// A character counts as blank when it appears in ascii::kBlanks; `HeaderBlock::read` uses this to
// spot folded continuation lines.
bool is_blank(char c) {
    return ascii::kBlanks.find(c) != std::string_view::npos;
}

// Strips every trailing CR and LF, so "Name: v\r\n" becomes "Name: v", and a line of just "\r\n"
// becomes empty, which `HeaderBlock::read` takes as the end of a block.
std::string_view trim_line_end(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// RFC 9110 token characters, for header names and methods.
bool is_token(std::string_view text) {
    // Empty text is refused, and so is any character outside digits, ASCII letters and these
    // symbols: "X-Id" passes, "Bad Name" fails on its space and "A:B" on its colon.
    constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::ranges::all_of(text, [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               extra.find(c) != std::string_view::npos;
    });
}

// Refuses CR, LF and NUL: a line break would start another header line, and a NUL would cut the C
// string handed to curl_slist_append.
bool is_safe_value(std::string_view value) {
    return std::ranges::none_of(value, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// An unset variable and one set to the empty string both give "", so callers treat them alike.
std::string getenv_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A failed query and a null string both give an empty string; the result is a std::string copy,
// held independently of the handle.
std::string curl_info_text(CURL* easy, CURLINFO info) {
    char* value = nullptr;
    if (curl_easy_getinfo(easy, info, &value) != CURLE_OK || value == nullptr) return {};
    return value;
}

// The result of curl_easy_getinfo is ignored; the value stays 0 when the query fails.
long curl_info_long(CURL* easy, CURLINFO info) {
    long value = 0;
    curl_easy_getinfo(easy, info, &value);
    return value;
}

// The parser's form of the address, or the text as it stands when parse_url refuses it.
std::string normalised(const std::string& address) {
    const auto url = parse_url(address);
    return url ? url->text : address;
}

// libcurl's open-socket callback: SOCK_CLOEXEC is or-ed into the type so the descriptor is
// close-on-exec from the moment it exists, leaving no gap between socket() and a later fcntl. The
// context pointer is not used.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Lists this process's descriptors from /proc/self/fd, sorted so `new_multi` can binary_search
// them. Without /proc the list is empty, and `new_multi` then marks nothing.
std::vector<int> open_descriptors() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    // The directory's own descriptor is left out, since it is closed again before the list is
    // used.
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        // Skips the "." and ".." entries.
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    std::ranges::sort(fds);
    return fds;
}

// curl_multi_init opens the socket pair behind curl_multi_wakeup without close-on-exec; the sockets that
// appeared meanwhile are marked, so that no child process inherits them.
MultiHandle new_multi() {
    const std::vector<int> before = open_descriptors();
    MultiHandle multi(curl_multi_init());
    // Only descriptors absent from the snapshot are looked at, and of those only sockets; any new
    // socket, whichever thread opened it, gets the flag.
    for (const int fd : open_descriptors()) {
        if (std::ranges::binary_search(before, fd)) continue;
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        // Sets FD_CLOEXEC only where it is missing, keeping the descriptor's other flags.
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    // May hold null when curl_multi_init failed; `create` and `perform` check for that.
    return multi;
}

// The state of one request, reached from curl's callbacks on the calling thread.
struct Transfer {
    // `last_byte` starts at construction, so the stall guard counts the wait for the first byte
    // from here, on the options' clock.
    Transfer(CURL* handle, const Sink& receiver, const Options& options)
        : easy(handle),
          sink(receiver),
          clock(options.clock),
          max_redirects(options.max_redirects),
          last_byte(clock.monotonic()) {}

    // Not owned: the EasyHandle in `perform` owns it and outlives this Transfer.
    CURL* easy;
    // A reference to the caller's sink, which lives through the whole `perform` call.
    const Sink& sink;
    // Refers to the `options.clock` held by `Client::Impl`.
    const zuv_base::Clock& clock;
    const long max_redirects;
    // libcurl writes its detailed error text here through CURLOPT_ERRORBUFFER; `describe` appends
    // it to a failure's text.
    char error[CURL_ERROR_SIZE] = {};
    // Set by both callbacks on every header line and body chunk; `drive` fails with Stalled once
    // last_byte plus stall_timeout has passed.
    TimePoint last_byte;
    // Counted only once the answer is delivered; `drive` weighs it against MinRate.
    std::uint64_t body_bytes = 0;  // of the final answer, so far

    detail::HeaderBlock block;           // of the response whose headers are arriving or arrived last
    bool any_response = false;           // a complete non-1xx header block has arrived
    bool delivered = false;              // on_response has been called
    bool callback_failed = false;        // a sink callback threw
    std::vector<std::string> addresses;  // every address requested, for scrubbing failure texts

    // Takes one header line; false when the request must stop. The final answer is delivered as soon as
    // its header block is complete, before any byte of its body, so that it is judged by its status and
    // headers even when its body never comes.
    bool header_line(std::string_view line) {
        if (delivered) return true;  // trailer fields of a chunked body
        switch (block.read(line)) {
            case detail::HeaderBlock::Line::Status:
                // Every status line starts another response; the address libcurl is on at that
                // moment is recorded, so a redirect's target is scrubbed from failure texts too.
                addresses.push_back(curl_info_text(easy, CURLINFO_EFFECTIVE_URL));
                return true;
            case detail::HeaderBlock::Line::End:
                if (block.status() < 200) return true;  // 1xx: the answer is still to come
                // Set for a redirect that will be followed as well, so a protocol refusal after it
                // is classed as RedirectProtocol by `fail_kind`.
                any_response = true;
                // A redirect libcurl will follow is not delivered: another header block follows
                // it.
                if (detail::follows_redirect(block.status(), block.headers(), max_redirects)) return true;
                return deliver();
            case detail::HeaderBlock::Line::Field:
                // Checked after every field line, so a Location value (relative or not) may be
                // recorded more than once; a duplicate only repeats a removal.
                if (!block.headers().empty() && iequals(block.headers().back().name, "Location"))
                    addresses.push_back(block.headers().back().value);
                return true;
        }
        return true;
    }

    Response response() const {
        Response built;
        // A status of 0 means no status line was read, and libcurl's own response code stands in
        // for it.
        built.status = block.status() != 0 ? block.status()
                                           : static_cast<int>(curl_info_long(easy, CURLINFO_RESPONSE_CODE));
        built.headers = block.headers();
        built.url = normalised(curl_info_text(easy, CURLINFO_EFFECTIVE_URL));
        built.redirects = curl_info_long(easy, CURLINFO_REDIRECT_COUNT);
        // libcurl knows a redirect it did not follow only after the transfer; the Location header now.
        const Header* location = find_header(built.headers, "Location");
        const auto here = parse_url(built.url);
        if (built.status >= 300 && built.status < 400 && location && here)
            if (const auto next = resolve_url(*here, location->value)) built.redirect_url = next->text;
        return built;
    }

    // Builds the final answer and calls on_response, once; false when the request must stop.
    bool deliver() {
        // Set before anything else, so later header lines (trailers) are ignored and `on_body`
        // never delivers twice, even when on_response returns false or throws.
        delivered = true;
        // Kept for `finish` to return on success.
        answer = response();
        // Without on_response the request goes on.
        if (!sink.on_response) return true;
        try {
            // An exception is caught here, because it must not pass through libcurl's C frames;
            // `callback_failed` lets `finish` report Aborted "a callback failed" instead of
            // libcurl's write error.
            return sink.on_response(answer);
        } catch (...) {
            callback_failed = true;
            return false;
        }
    }

    Response answer;  // the final answer, once delivered
};

// Returning anything but the full length makes libcurl stop the transfer; `finish` then reports
// Aborted through `callback_failed` or through `fail_kind`'s mapping of CURLE_WRITE_ERROR.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // Any header byte counts as progress for the stall guard.
    transfer.last_byte = transfer.clock.monotonic();
    try {
        return transfer.header_line(trim_line_end(std::string_view(data, length))) ? length : 0;
    } catch (...) {
        return 0;  // out of memory: stop the transfer
    }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    transfer.last_byte = transfer.clock.monotonic();
    if (!transfer.delivered && !transfer.deliver()) return 0;  // a body without a complete header block
    // Counted before on_data runs, so the rate check includes bytes that a stopping sink refused.
    transfer.body_bytes += length;
    // With no on_data the body is dropped, though still counted.
    if (!transfer.sink.on_data) return length;
    try {
        return transfer.sink.on_data(std::span<const char>(data, length)) ? length : 0;
    } catch (...) {
        transfer.callback_failed = true;
        return 0;
    }
}

Failure make_failure(FailKind kind, std::string text) {
    return Failure{kind, std::move(text)};
}

// Joins libcurl's summary of `code` with the error buffer's detail when it adds anything. With a
// detail such as "Failed to connect to a.example port 443 after 3 ms", the host and " port 443"
// are removed and `tidy` merges the doubled space: "Failed to connect to after 3 ms".
std::string describe(CURLcode code, Transfer& transfer) {
    // The address libcurl stopped at may not have been recorded yet, as when it failed before any
    // status line; it is added so it is scrubbed too.
    transfer.addresses.push_back(curl_info_text(transfer.easy, CURLINFO_EFFECTIVE_URL));
    std::string text = curl_easy_strerror(code);
    const std::string_view detail = ascii::trim(trim_line_end(transfer.error));
    // The detail is left out when it is empty or just repeats the summary.
    if (!detail.empty() && detail != text) {
        text += ": ";
        text += detail;
    }
    return detail::remove_addresses(std::move(text), transfer.addresses);
}

// The proxy for a plain-http request that libcurl would not find itself: it reads only lower-case
// http_proxy (NO_PROXY stays in force, libcurl checks it for any proxy).
std::optional<std::string> upper_case_http_proxy(std::string_view url) {
    // Only plain http addresses qualify, and only while lower-case http_proxy is unset, so the
    // lower-case variable keeps precedence.
    if (!ascii::istarts_with(ascii::trim(url), "http://") || std::getenv("http_proxy") != nullptr)
        return std::nullopt;
    std::string proxy = getenv_or_empty("HTTP_PROXY");
    // An empty HTTP_PROXY counts as unset.
    if (proxy.empty()) return std::nullopt;
    return proxy;
}

}  // namespace

// Walks the whole list and keeps the last match; null when nothing matches. The pointer lasts only
// as long as the vector is left unchanged.
const Header* find_header(const std::vector<Header>& headers, std::string_view name) {
    const Header* found = nullptr;
    for (const auto& header : headers)
        if (iequals(header.name, name)) found = &header;
    return found;
}

// ---- Client ---------------------------------------------------------------------------------------

struct Client::Impl {
    // Fixed after `create`; each Transfer holds a reference to its clock.
    Options options;
    // Guards `idle` alone; nothing else in Impl changes after `create`.
    std::mutex mutex;
    // Multi handles not in use. A perform takes one (its connection cache with it) and gives it back, so
    // requests made one after another reuse connections and requests made at once each get their own.
    std::vector<MultiHandle> idle;

    // The lock is released before `new_multi`, so scanning descriptors and making a handle do not
    // hold up other threads; the handle made may be null, which `perform` checks.
    MultiHandle take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                MultiHandle multi = std::move(idle.back());
                idle.pop_back();
                return multi;
            }
        }
        return new_multi();
    }

    // The pool grows to the largest number of requests ever run at once; pooled handles are freed
    // only when Impl is destroyed.
    void give_back(MultiHandle multi) {
        std::lock_guard lock(mutex);
        idle.push_back(std::move(multi));
    }

    std::optional<Failure> configure(CURL* easy, const Request& request, Transfer& transfer,
                                     HeaderList& header_list) const;
    std::expected<Response, Failure> drive(CURLM* multi, Transfer& transfer,
                                           std::optional<std::chrono::milliseconds> total,
                                           std::optional<MinRate> min_rate, const zuv_base::ClockWatch& watch,
                                           const zuv_base::CancelToken& token) const;
    std::expected<Response, Failure> finish(CURLcode code, Transfer& transfer) const;
};

// curl_global_init runs once per process through a function-local static, whose initialisation C++
// makes thread-safe; its result is kept, so a failure fails every later `create` the same way. One
// multi handle is made at once, to prove libcurl can make its handles, and becomes the first
// pooled one.
std::expected<Client, std::string> Client::create(Options options) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(global)));
    auto impl = std::make_unique<Impl>();
    MultiHandle multi = new_multi();
    if (!multi) return std::unexpected(std::string("cannot create a libcurl multi handle"));
    impl->options = std::move(options);
    impl->idle.push_back(std::move(multi));
    return Client(std::move(impl));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr<Impl> requires; a moved-from Client holds a
// null impl_.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

const Options& Client::options() const noexcept {
    return impl_->options;
}

std::optional<Failure> Client::Impl::configure(CURL* easy, const Request& request, Transfer& transfer,
                                               HeaderList& header_list) const {
    // Every refusal while building the request is a BadRequest.
    const auto bad = [](std::string text) { return make_failure(FailKind::BadRequest, std::move(text)); };
    // libcurl would guess a scheme for an address without one (sending it as plain http) and reads the
    // address as a C string: only what the one address parser accepts is sent, as it writes it out.
    const auto url = parse_url(request.url);
    if (!url) return bad("bad address");
    bool has_user_agent = false;
    for (const auto& header : request.headers) {
        // Each header is checked before it is added; the refused header's name goes into the text.
        if (!is_token(header.name) || !is_safe_value(header.value)) return bad("bad header " + header.name);
        has_user_agent = has_user_agent || iequals(header.name, "User-Agent");
        // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
        const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        // curl_slist_append gives the list's head, or null without touching the old list; release
        // followed by reset moves ownership to the returned head without freeing anything.
        curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
        if (!grown) return bad("out of memory");
        (void)header_list.release();
        header_list.reset(grown);
    }

    CURLcode rc = CURLE_OK;
    // Keeps the first setopt failure and skips every later call; `rc` is checked once, after all
    // options are set.
    const auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_URL, url->text.c_str());
    set(CURLOPT_PROTOCOLS_STR, options.protocols.c_str());
    set(CURLOPT_REDIR_PROTOCOLS_STR, options.protocols.c_str());
    set(CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, options.max_redirects);
    set(CURLOPT_AUTOREFERER, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_BUFFERSIZE, static_cast<long>(options.receive_buffer));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // A CONNECT tunnel's own answer is not the server's response.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket);
    set(CURLOPT_ERRORBUFFER, transfer.error);
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, &transfer);
    // libcurl does not copy this list: `header_list` belongs to `perform` and stays alive until
    // the transfer is removed.
    if (header_list) set(CURLOPT_HTTPHEADER, header_list.get());
    // The options' User-Agent is used only when the request names none of its own.
    if (!options.user_agent.empty() && !has_user_agent) set(CURLOPT_USERAGENT, options.user_agent.c_str());

    // libcurl does not read these variables itself.
    const std::string ca_file = getenv_or_empty("SSL_CERT_FILE");
    const std::string ca_dir = getenv_or_empty("SSL_CERT_DIR");
    // The same CA settings also verify an https proxy.
    if (!ca_file.empty()) set(CURLOPT_CAINFO, ca_file.c_str()), set(CURLOPT_PROXY_CAINFO, ca_file.c_str());
    if (!ca_dir.empty()) set(CURLOPT_CAPATH, ca_dir.c_str()), set(CURLOPT_PROXY_CAPATH, ca_dir.c_str());
    if (const auto proxy = upper_case_http_proxy(url->text)) set(CURLOPT_PROXY, proxy->c_str());

    // GET, POST and HEAD have options of their own; any other method that is a token is sent as
    // written through CURLOPT_CUSTOMREQUEST, and anything else is refused.
    if (request.method == "GET") {
        set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    } else if (request.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (is_token(request.method)) {
        set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
        // A bad method is reported as such, whatever happened to the options set before it.
        return bad("bad method");
    }
    if (rc != CURLE_OK) return bad(curl_easy_strerror(rc));
    return std::nullopt;
}

// A thrown callback outranks whatever code libcurl reports for the stop it caused.
std::expected<Response, Failure> Client::Impl::finish(CURLcode code, Transfer& transfer) const {
    if (transfer.callback_failed)
        return std::unexpected(make_failure(FailKind::Aborted, "a callback failed"));
    if (code == CURLE_OK) {
        // Delivered with its header block; this is for an answer whose block never completed.
        if (!transfer.delivered && !transfer.deliver()) {
            if (transfer.callback_failed)
                return std::unexpected(make_failure(FailKind::Aborted, "a callback failed"));
            return std::unexpected(make_failure(FailKind::Aborted, "stopped by the receiver"));
        }
        // Returns a copy of the answer built at delivery.
        return transfer.answer;
    }
    // Whether any complete answer arrived decides whether a refused protocol came from a redirect.
    const auto after = transfer.any_response ? detail::AfterResponse::Yes : detail::AfterResponse::No;
    return std::unexpected(make_failure(detail::fail_kind(code, after), describe(code, transfer)));
}

std::expected<Response, Failure> Client::Impl::drive(CURLM* multi, Transfer& transfer,
                                                     std::optional<std::chrono::milliseconds> total,
                                                     std::optional<MinRate> min_rate,
                                                     const zuv_base::ClockWatch& watch,
                                                     const zuv_base::CancelToken& token) const {
    const zuv_base::Clock& clock = options.clock;
    // Both the whole-request limit and the rate floor count from here, when the transfer is first
    // driven.
    const TimePoint sent_at = clock.monotonic();
    const std::optional<TimePoint> give_up_at = total ? std::optional(sent_at + *total) : std::nullopt;
    for (;;) {
        int running = 0;
        // Does the pending I/O and runs the callbacks on this thread.
        const CURLMcode performed = curl_multi_perform(multi, &running);
        if (performed != CURLM_OK)
            return std::unexpected(make_failure(FailKind::Network, curl_multi_strerror(performed)));
        int queued = 0;
        // Drains every queued message; only a done message for this transfer's easy handle ends
        // the loop.
        while (const CURLMsg* message = curl_multi_info_read(multi, &queued))
            if (message->msg == CURLMSG_DONE && message->easy_handle == transfer.easy)
                return finish(message->data.result, transfer);

        // A finished transfer wins over a stop or a deadline noticed at the same moment.
        if (token.cancelled()) return std::unexpected(make_failure(FailKind::Cancelled, "cancelled"));
        const TimePoint now = clock.monotonic();
        if (give_up_at && now >= *give_up_at)
            return std::unexpected(make_failure(FailKind::TimedOut,
                                                "timed out after " + std::to_string(total->count()) + " ms"));
        // The poll below must wake by the earliest of the deadlines that apply.
        std::optional<TimePoint> deadline = give_up_at;
        if (options.stall_timeout) {
            // The stall deadline moves forward with every byte the callbacks see.
            const TimePoint stalled_at = transfer.last_byte + *options.stall_timeout;
            if (now >= stalled_at)
                return std::unexpected(make_failure(
                    FailKind::Stalled,
                    "no data received for " + std::to_string(options.stall_timeout->count()) + " ms"));
            deadline = deadline ? std::min(*deadline, stalled_at) : stalled_at;
        }
        // With 1000 bytes per second and 5000 ms grace, a body of 12,000 bytes has earned 12,000
        // ms, so the request is too slow only after sent_at plus 12 s; with 3000 bytes the grace,
        // being longer, sets the limit at 5 s.
        if (min_rate && min_rate->bytes_per_second > 0) {
            // The moment the bytes so far fall below the floor: they are worth this much time at its rate.
            const auto earned =
                std::chrono::milliseconds(transfer.body_bytes * 1000 / min_rate->bytes_per_second);
            const TimePoint slow_at = sent_at + std::max(min_rate->grace, earned);
            if (now >= slow_at)
                return std::unexpected(make_failure(
                    FailKind::TooSlow,
                    "less than " + std::to_string(min_rate->bytes_per_second) + " bytes per second"));
            deadline = deadline ? std::min(*deadline, slow_at) : slow_at;
        }

        // Hands the nearest deadline, or none, to the clock watch.
        watch.expect(deadline);
        // On a clock that jumps every move wakes the poll, so it waits long; on the real clock the
        // wait is capped at one second.
        auto wait = std::chrono::milliseconds(clock.jumps ? kLongestPollOnJumps : kLongestPoll);
        if (deadline && !clock.jumps)
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
        // No descriptors of its own; curl_multi_wakeup from a cancel or a clock move interrupts
        // it.
        const CURLMcode polled = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        if (polled != CURLM_OK)
            return std::unexpected(make_failure(FailKind::Network, curl_multi_strerror(polled)));
    }
}

std::expected<Response, Failure> Client::perform(const Request& request, const Sink& sink,
                                                 const zuv_base::CancelToken& token,
                                                 std::optional<std::chrono::milliseconds> timeout,
                                                 std::optional<MinRate> min_rate) {
    // A token that has already fired stops the request before any handle is made.
    if (token.cancelled()) return std::unexpected(make_failure(FailKind::Cancelled, "cancelled"));
    const EasyHandle easy(curl_easy_init());
    MultiHandle multi = impl_->take();
    if (!easy || !multi)
        return std::unexpected(make_failure(FailKind::Network, "cannot create a libcurl handle"));

    Transfer transfer(easy.get(), sink, impl_->options);
    // The address as the caller wrote it is recorded first, so it is scrubbed from failure texts
    // even when the parser refuses it.
    transfer.addresses.push_back(request.url);
    // Declared here rather than in `configure`, because libcurl reads the list for as long as the
    // transfer runs.
    HeaderList header_list;
    if (auto refused = impl_->configure(easy.get(), request, transfer, header_list)) {
        // Each failure after `take` returns the multi handle to the pool.
        impl_->give_back(std::move(multi));
        return std::unexpected(std::move(*refused));
    }
    if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) {
        impl_->give_back(std::move(multi));
        return std::unexpected(make_failure(FailKind::Network, "cannot start the transfer"));
    }
    std::expected<Response, Failure> result;
    {
        // A stop, and a move of a manual clock, wake curl_multi_poll at once; both are unregistered before
        // the transfer is taken apart.
        const auto wake = token.on_cancel([raw = multi.get()] { curl_multi_wakeup(raw); });
        const auto watch = impl_->options.clock.watch([raw = multi.get()] { curl_multi_wakeup(raw); });
        // A per-request timeout replaces the options' total_timeout rather than adding to it.
        result = impl_->drive(multi.get(), transfer, timeout ? timeout : impl_->options.total_timeout,
                              min_rate, watch, token);
    }
    // The easy handle is removed before the multi handle is pooled, so the pool only ever holds
    // handles without a transfer.
    curl_multi_remove_handle(multi.get(), easy.get());
    impl_->give_back(std::move(multi));
    return result;
}

std::expected<Response, Failure> Client::fetch(const Request& request, std::string& body,
                                               const zuv_base::CancelToken& token, std::size_t max_body) {
    body.clear();
    bool too_large = false;
    const Sink sink{.on_response = {}, .on_data = [&](std::span<const char> data) {
                        // Written as a subtraction so the sum cannot overflow; body.size() never
                        // exceeds max_body. With max_body 10, 8 bytes held and a chunk of 3, 3 > 2
                        // refuses the chunk.
                        if (data.size() > max_body - body.size()) {
                            too_large = true;
                            return false;
                        }
                        body.append(data.data(), data.size());
                        return true;
                    }};
    auto result = perform(request, sink, token);
    // A refusal for size replaces the generic Aborted text with one naming the limit.
    if (!result && too_large)
        result = std::unexpected(make_failure(
            FailKind::Aborted, "the answer is larger than " + std::to_string(max_body) + " bytes"));
    return result;
}

// ---- failure kinds, texts, reason phrases -------------------------------------------------------------

namespace detail {

HeaderBlock::Line HeaderBlock::read(std::string_view raw) {
    // A bare carriage return inside a line counts as a blank (RFC 9112), so that it is trimmed off a
    // value like any other.
    std::string with_blanks;
    std::string_view line = raw;
    // The line is copied only when it holds a carriage return.
    if (raw.find('\r') != std::string_view::npos) {
        with_blanks = raw;
        std::ranges::replace(with_blanks, '\r', ' ');
        line = with_blanks;
    }
    // "HTTP/1.1 404 Not Found" reads as 404 and "HTTP/2 200" as 200 (atoi of the three characters
    // after the first space); a status line without a space gives 0. Each new status line empties
    // the header list.
    if (line.starts_with("HTTP/")) {
        const auto space = line.find(' ');
        status_ =
            space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        headers_.clear();
        return Line::Status;
    }
    if (line.empty()) return Line::End;
    // A line that starts with a blank continues the previous field.
    if (is_blank(line.front())) {
        // An obsolete folded line continues the previous value, joined by one space; a line of blanks
        // adds nothing.
        const std::string_view more = ascii::trim(line);
        if (headers_.empty() || more.empty()) return Line::Field;
        std::string& value = headers_.back().value;
        if (!value.empty()) value += ' ';
        value += more;
        return Line::Field;
    }
    const auto colon = line.find(':');
    // A line with no colon is passed over.
    if (colon == std::string_view::npos) return Line::Field;
    // The name is kept as sent; only the value is trimmed.
    headers_.push_back(
        {std::string(line.substr(0, colon)), std::string(ascii::trim(line.substr(colon + 1)))});
    return Line::Field;
}

// Here the first Location counts, unlike find_header's last; a 302 with an empty Location is not
// followed and becomes the final answer.
bool follows_redirect(int status, const std::vector<Header>& headers, long max_redirects) {
    if (status < 300 || status > 399 || max_redirects <= 0) return false;
    const auto location =
        std::ranges::find_if(headers, [](const Header& h) { return iequals(h.name, "Location"); });
    return location != headers.end() && !location->value.empty();
}

FailKind fail_kind(CURLcode code, AfterResponse after_response) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            // Before any answer, a refused scheme is the request's own; after one, it can only be
            // a redirect's target.
            return after_response == AfterResponse::Yes ? FailKind::RedirectProtocol : FailKind::BadRequest;
        case CURLE_URL_MALFORMAT:
        case CURLE_NOT_BUILT_IN:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_UNKNOWN_OPTION:
        case CURLE_SETOPT_OPTION_SYNTAX:
            return FailKind::BadRequest;
        case CURLE_TOO_MANY_REDIRECTS:
            return FailKind::TooManyRedirects;
        case CURLE_OPERATION_TIMEDOUT:
            return FailKind::TimedOut;
        case CURLE_PARTIAL_FILE:
            return FailKind::Partial;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return FailKind::Connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return FailKind::Tls;
        case CURLE_WRITE_ERROR:
        // libcurl reports a callback that returned 0 as a write error.
        case CURLE_ABORTED_BY_CALLBACK:
            return FailKind::Aborted;
        default:
            return FailKind::Network;
    }
}

namespace {

// Characters that belong to a host name: a host is removed only when none of these touch it on
// either side, so "a.example" is left inside "data.example".
bool is_name_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '.' || c == '_';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The host of an address as written (letter case and all), found without parsing it.
std::string written_host(std::string_view address) {
    const auto scheme = address.find("://");
    if (scheme == std::string_view::npos) return {};
    std::string_view rest = address.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (rest.starts_with('[')) return std::string(rest.substr(0, rest.find(']') + 1));
    return std::string(rest.substr(0, rest.find(':')));
}

// Length of a ":PORT" or " port PORT" at `at`, or 0.
std::size_t port_suffix(std::string_view text, std::size_t at) {
    std::size_t digits_from = 0;
    if (text.substr(at).starts_with(':'))
        digits_from = at + 1;
    else if (text.substr(at).starts_with(" port "))
        digits_from = at + 6;
    else
        return 0;
    std::size_t end = digits_from;
    while (end < text.size() && is_digit(text[end])) ++end;
    return end > digits_from ? end - at : 0;
}

// Removes every occurrence of `needle`; a host name only where it stands as a whole name.
void erase_all(std::string& text, std::string_view needle, bool whole_name) {
    // Matching ignores case; after an erase the search resumes at the same position, since the
    // text has shifted into it.
    std::size_t at = 0;
    while ((at = ascii::ifind(text, needle, at)) != std::string::npos) {
        const std::size_t end = at + needle.size();
        const bool inside_name = whole_name && ((at > 0 && is_name_char(text[at - 1])) ||
                                                (end < text.size() && is_name_char(text[end])));
        if (inside_name) {
            // A match inside a longer name is stepped past by one character, so overlapping
            // matches further on are still found.
            ++at;
            continue;
        }
        text.erase(at, needle.size() + port_suffix(text, end));
    }
}

// Cleans up what a removal leaves: empty quotes and brackets, doubled spaces, a dangling separator.
std::string tidy(std::string text) {
    // Erasing "a.example" from "('a.example')" leaves "('')", which these passes reduce to
    // nothing.
    for (const std::string_view empty : {"''", "\"\"", "()", "[]"}) erase_all(text, empty, false);
    std::string out;
    for (const char c : text)
        if (c != ' ' || (!out.empty() && out.back() != ' ')) out += c;
    while (!out.empty() && (out.back() == ' ' || out.back() == ':' || out.back() == ',')) out.pop_back();
    for (std::size_t at; (at = out.find(" :")) != std::string::npos;) out.erase(at, 1);
    return out;
}

}  // namespace

std::string remove_addresses(std::string text, std::span<const std::string> addresses) {
    std::vector<std::string> whole;  // addresses, removed wherever they appear
    std::vector<std::string> hosts;  // host names, removed where they stand alone
    for (const auto& address : addresses) {
        // An empty address is skipped, as it would match everywhere.
        if (address.empty()) continue;
        whole.push_back(address);
        hosts.push_back(written_host(address));
        if (const auto url = parse_url(address)) {
            whole.push_back(url->text);
            hosts.push_back(url->host);
        }
    }
    // Loops over a copy, since `hosts` grows inside the loop; "[::1]" also adds "::1", the form a
    // message may write it in.
    for (auto& host : std::vector<std::string>(hosts))
        if (host.size() > 2 && host.front() == '[') hosts.push_back(host.substr(1, host.size() - 2));
    const auto longest_first = [](const std::string& a, const std::string& b) { return a.size() > b.size(); };
    std::ranges::sort(whole, longest_first);
    std::ranges::sort(hosts, longest_first);
    for (const auto& address : whole) erase_all(text, address, false);
    for (const auto& host : hosts)
        if (!host.empty()) erase_all(text, host, true);
    return tidy(std::move(text));
}

}  // namespace detail

std::string_view reason_phrase(int status) {
    // The IANA HTTP status code registry.
    struct Phrase {
        int status;
        std::string_view text;
    };
    static constexpr Phrase phrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {306, "(Unused)"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "(Unused)"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    // A linear search over the table; codes absent from it get the fixed placeholder.
    const auto it = std::ranges::find(phrases, status, &Phrase::status);
    return it == std::end(phrases) ? std::string_view("<unknown status code>") : it->text;
}

}  // namespace zuv_net
