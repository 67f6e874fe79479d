#include "zuv/test/live_source.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "zuv/test/sockets.hpp"

namespace zuv_test {
namespace {

constexpr int kMaxHlsSegments = 1000;

// Whether something listens on 127.0.0.1:port (read from the kernel's table, so no client slot of a
// one-client server is used up).
bool listening(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") return true;
    }
    return false;
}

// ffmpeg's arguments for a paced test picture with a tone, encoded for live streaming.
std::vector<std::string> paced_input(const SourceOpts& opts) {
    const std::string picture = "testsrc=size=" + opts.size + ":rate=" + std::to_string(opts.fps);
    return {opts.ffmpeg.string(),
            "-hide_banner",
            "-loglevel",
            "error",
            "-nostdin",
            "-re",
            "-f",
            "lavfi",
            "-i",
            picture,
            "-f",
            "lavfi",
            "-i",
            "sine=frequency=440:sample_rate=44100",
            "-t",
            std::to_string(opts.seconds),
            "-c:v",
            opts.video,
            "-preset",
            "ultrafast",
            "-g",
            std::to_string(opts.fps / 2),
            "-c:a",
            "aac"};
}

zuv_base::Child start(std::vector<std::string> argv, std::optional<std::string> cwd = std::nullopt) {
    zuv_base::SpawnOpts spawn;
    spawn.argv = std::move(argv);
    spawn.cwd = std::move(cwd);
    spawn.out = zuv_base::Stdio::Null;
    spawn.err = zuv_base::Stdio::Inherit;  // its complaints show in the test's output
    auto child = zuv_base::Child::spawn(spawn);
    if (!child) throw std::runtime_error("cannot start the source's ffmpeg: " + child.error().message());
    return std::move(*child);
}

bool wait_child(std::optional<zuv_base::Child>& child, std::chrono::milliseconds patience) {
    if (!child) return true;
    const zuv_base::CancelToken never;
    return child->wait(never, std::chrono::steady_clock::now() + patience).has_value();
}

}  // namespace

std::uint16_t free_port() {
    const LoopbackSocket bound = bind_loopback();
    if (!bound.fd) throw std::runtime_error("no free port");
    return bound.port;
}

FlvSource::FlvSource(SourceOpts opts, std::uint16_t port) : port_(port != 0 ? port : free_port()) {
    auto argv = paced_input(opts);
    argv.insert(argv.end(), {"-f", "flv", "-listen", "1", url()});
    child_.emplace(start(std::move(argv)));
    if (!wait_for([&] { return listening(port_) || child_->try_wait().has_value(); },
                  std::chrono::seconds(30)) ||
        !listening(port_))
        throw std::runtime_error("the FLV source does not listen on " + url());
}

FlvSource::~FlvSource() = default;

std::string FlvSource::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/live.flv";
}

void FlvSource::pause() {
    ::kill(child_->pid(), SIGSTOP);
}
void FlvSource::resume() {
    ::kill(child_->pid(), SIGCONT);
}
bool FlvSource::wait_end(std::chrono::milliseconds patience) {
    return wait_child(child_, patience);
}

HlsSource::HlsSource(SourceOpts opts) {
    const auto dir = dir_.path();
    auto serve = [dir](const std::string& name) {
        return [dir, name](const RecordedRequest&) {
            const auto path = dir / name;
            if (!std::filesystem::exists(path)) return Reply::text(404, "not yet");
            const bool playlist = name.ends_with(".m3u8");
            Reply reply;
            reply.headers = {{"Content-Type", playlist ? "application/vnd.apple.mpegurl" : "video/mp2t"}};
            reply.body = read_file(path);
            return reply;
        };
    };
    server_.route("/live.m3u8", serve("live.m3u8"));
    for (int i = 0; i < kMaxHlsSegments; ++i) {
        const std::string name = "live" + std::to_string(i) + ".ts";
        server_.route("/" + name, serve(name));
    }
    auto argv = paced_input(opts);
    // The playlist is written to a temporary name and moved into place, so a reader never sees half of it.
    argv.insert(argv.end(), {"-f", "hls", "-hls_time", "0.5", "-hls_list_size", "6", "-hls_flags",
                             "delete_segments+temp_file", "-hls_segment_filename", "live%d.ts", "live.m3u8"});
    child_.emplace(start(std::move(argv), dir.string()));
    if (!wait_for([&] { return read_file(dir / "live.m3u8").find(".ts") != std::string::npos; },
                  std::chrono::seconds(30)))
        throw std::runtime_error("the HLS generator wrote no playlist");
}

HlsSource::~HlsSource() = default;

std::string HlsSource::url() const {
    return server_.url("/live.m3u8");
}
bool HlsSource::wait_end(std::chrono::milliseconds patience) {
    return wait_child(child_, patience);
}

}  // namespace zuv_test
