// zuv-bench-server: a small loopback HTTP/1.1 file server for the fetch benchmark.
//
//   zuv-bench-server --root DIR [--cut-every BYTES]
//
// Serves the plain files of DIR with sendfile, answering "Range: bytes=N-" with 206, and with
// --cut-every closes each connection after that many body bytes. Prints "port=N" once it listens on
// 127.0.0.1, and "sent=B responses=R cuts=C" when SIGTERM or SIGINT ends it.
#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "zuv/test/sockets.hpp"

namespace {

// Settings filled in by main and shared read-only by every connection thread. A nonzero cut_every
// caps the body bytes sent in each response, and a cut response closes its connection.
struct Config {
    std::string root;
    std::uint64_t cut_every = 0;  // 0: never
};

// Shared by all connection threads and read once by main after the stop signal, so updates from
// connections running at once must not be lost.
std::atomic<std::uint64_t> g_sent{0};
std::atomic<std::uint64_t> g_responses{0};
std::atomic<std::uint64_t> g_cuts{0};

using zuv_test::send_all;

// A plain file name: no folders, nothing hidden.
bool plain_name(std::string_view name) {
    // A leading dot rules out "." and ".." as well as hidden files. Since '/' is not allowed
    // anywhere, the name cannot reach outside the root folder.
    if (name.empty() || name.front() == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Scans the lines after the request line and returns the first one whose name matches
// case-insensitively and is directly followed by ':'. Leading spaces of the value are dropped, so
// "Range: bytes=5-" gives "bytes=5-".
std::optional<std::string> header(std::string_view head, std::string_view name) {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
        const std::size_t start = pos + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end - start);
        if (line.size() > name.size() && line[name.size()] == ':' &&
            strncasecmp(line.data(), name.data(), name.size()) == 0) {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
        pos = end;
    }
    return std::nullopt;
}

// Only the open-ended form is taken. "bytes=100-" gives 100 from the digits between offset 6 and
// the final '-', and "bytes=-" gives 0. "bytes=0-99" fails ends_with and is answered as a full
// 200.
std::optional<std::uint64_t> range_start(std::string_view head) {
    const auto range = header(head, "Range");
    if (!range || !range->starts_with("bytes=") || !range->ends_with("-")) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : std::string_view(*range).substr(6, range->size() - 7)) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Sends `length` bytes of the file from `offset`; false when the connection failed or was cut.
bool send_body(int sock, int file, std::uint64_t offset, std::uint64_t length, const Config& config) {
    // With cut_every 1000 and a 5000-byte body, 1000 bytes go out, the cut is counted and false
    // closes the connection. The client then holds a short body against a Content-Length of 5000
    // and has to resume with a Range.
    const std::uint64_t allowed = config.cut_every ? std::min(length, config.cut_every) : length;
    auto off = static_cast<off_t>(offset);
    std::uint64_t left = allowed;
    while (left > 0) {
        // sendfile advances off itself, and each call is held to 1 GiB. Short writes loop until
        // left reaches zero.
        const ssize_t n = ::sendfile(sock, file, &off, std::min<std::uint64_t>(left, 1 << 30));
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 or a failure other than EINTR ends the connection instead of looping.
        if (n <= 0) return false;
        left -= static_cast<std::uint64_t>(n);
        g_sent += static_cast<std::uint64_t>(n);
    }
    if (allowed < length) {
        ++g_cuts;
        return false;
    }
    return true;
}

// One request; false when the connection must close.
bool answer(int sock, std::string_view head, const Config& config) {
    // For "GET /a.bin?x=1 HTTP/1.1", target is "/a.bin?x=1" and name is "a.bin". Without a '?',
    // find gives npos and substr runs to the end of target.
    const std::size_t sp1 = head.find(' ');
    const std::size_t sp2 = head.find(' ', sp1 + 1);
    const std::string_view target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view name = target.substr(1, target.find('?') - 1);
    const int file =
        plain_name(name) ? ::open((config.root + "/" + std::string(name)).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (file < 0) return send_all(sock, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    struct stat st {};
    ::fstat(file, &st);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Built from the size and the modification time in seconds, so it changes when either does.
    const std::string etag = "\"" + std::to_string(size) + "-" + std::to_string(st.st_mtime) + "\"";
    const std::optional<std::uint64_t> from = range_start(head);
    // Counts 200, 206 and 416 replies alike, but not 404.
    ++g_responses;
    bool open = true;
    // A start at or past the end, such as bytes=5000- on a 5000-byte file, gets an empty 416. The
    // connection stays open if that reply was sent.
    if (from && *from >= size) {
        open = send_all(sock, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                                  std::to_string(size) + "\r\nContent-Length: 0\r\n\r\n");
    } else {
        const std::uint64_t start = from.value_or(0);
        // For bytes=100- on 5000 bytes, this reads "bytes 100-4999/5000", and Content-Length below
        // becomes 4900.
        std::string reply = from ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                       std::to_string(start) + "-" + std::to_string(size - 1) + "/" +
                                       std::to_string(size) + "\r\n"
                                 : "HTTP/1.1 200 OK\r\n";
        reply += "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nETag: " + etag +
                 "\r\nContent-Length: " + std::to_string(size - start) + "\r\n\r\n";
        open = send_all(sock, reply) && send_body(sock, file, start, size - start, config);
    }
    ::close(file);
    return open;
}

void serve_connection(int sock, const Config& config) {
    std::string buffer;
    char chunk[16 * 1024];
    for (;;) {
        const std::size_t end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
            // head keeps the CRLF of its last header line so header() sees that line ended.
            // Erasing through the blank line leaves any pipelined request at the front of buffer.
            const std::string head = buffer.substr(0, end + 2);
            buffer.erase(0, end + 4);
            // The buffer is checked before each recv, so requests that arrived together are all
            // answered without waiting for more data.
            if (!answer(sock, head, config) || header(head, "Connection") == "close") break;
            continue;
        }
        // A header block growing past 64 KiB with no blank line ends the connection.
        if (buffer.size() > 64 * 1024) break;
        const ssize_t n = ::recv(sock, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    Config config;
    // Options are read in pairs, and unknown ones are skipped. A final option with no value is
    // ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view opt = argv[i];
        if (opt == "--root")
            config.root = argv[i + 1];
        else if (opt == "--cut-every")
            config.cut_every = std::stoull(argv[i + 1]);
    }
    if (config.root.empty()) {
        std::fputs("usage: zuv-bench-server --root DIR [--cut-every BYTES]\n", stderr);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);  // sendfile to a client that went away must fail, not end the server
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // inherited by every connection thread
    // Connection threads run until their client closes; the process ends them on exit.
    std::optional<zuv_test::LoopbackListener> listener;
    try {
        // Each accepted connection runs serve_connection on its own thread; the second argument is
        // not used here.
        listener.emplace([&config](int sock, std::uint64_t) { serve_connection(sock, config); });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zuv-bench-server: %s\n", error.what());
        return 1;
    }
    // Flushed at once so a parent reading through a pipe learns the port before any request.
    std::printf("port=%u\n", listener->port());
    std::fflush(stdout);
    int number = 0;
    // With both signals blocked in every thread, this is the only place they are received.
    sigwait(&stop, &number);
    std::printf("sent=%llu responses=%llu cuts=%llu\n", static_cast<unsigned long long>(g_sent.load()),
                static_cast<unsigned long long>(g_responses.load()),
                static_cast<unsigned long long>(g_cuts.load()));
    std::fflush(stdout);
    // _Exit runs no destructors, the listener's included, and flushes no stdio buffers, hence the
    // flush just before.
    std::_Exit(0);
}
