#include "live.hpp"

#include "zuv/base/process.hpp"

namespace zuv_standin {
namespace {

using zuv_test::send_all;

// The request line's target once the whole head has arrived; empty when the client went away first or
// asked for anything but a GET.
std::string read_target(int fd) {
    const std::string head = zuv_test::read_head(fd);
    const auto first = head.find(' ');
    const auto second = first == std::string::npos ? first : head.find(' ', first + 1);
    if (second == std::string::npos || head.compare(0, first, "GET") != 0) return {};
    return head.substr(first + 1, second - first - 1);
}

}  // namespace

LiveSource::LiveSource(std::string ffmpeg, std::filesystem::path source)
    : ffmpeg_(std::move(ffmpeg)), source_(std::move(source)) {
    listener_.emplace([this](int client, std::uint64_t) { serve(client); });
}

LiveSource::~LiveSource() {
    stop_.cancel();
    listener_.reset();
}

std::string LiveSource::url() const {
    return "http://127.0.0.1:" + std::to_string(listener_->port()) + "/live.flv";
}

void LiveSource::serve(int client) const {
    const std::string target = read_target(client);
    if (target != "/live.flv") {
        if (!target.empty())
            (void)send_all(client,
                           "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    zuv_base::SpawnOpts opts;
    opts.argv = {ffmpeg_, "-nostdin",       "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1",
                 "-i",    source_.string(), "-c",           "copy",      "-f",    "flv", "pipe:1"};
    opts.out = zuv_base::Stdio::Pipe;
    opts.err = zuv_base::Stdio::Null;
    // Dies with the stand-in, so not even a crash of it leaves ffmpeg streaming.
    opts.die_with_parent = true;
    auto child = zuv_base::Child::spawn(opts);
    if (!child) {
        (void)send_all(client,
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
