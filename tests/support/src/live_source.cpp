/*
 * Runs ffmpeg as a paced live source for tests: either ffmpeg serves FLV itself over HTTP on a
 * loopback port, or it writes HLS files into a temporary directory that an in-process server hands
 * out. Both kinds build the same test picture and tone and then append their own output arguments.
 * FlvSource reads the kernel's socket tables to learn when ffmpeg holds its port. A reader thread
 * keeps ffmpeg's error output for the failure message.
 */
#include "zuv/test/live_source.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "zuv/test/sockets.hpp"

namespace zuv_test {
namespace {

// Segment names that get a route, live0.ts to live999.ts. At half-second segments they cover
// roughly 500 seconds of stream.
constexpr int kMaxHlsSegments = 1000;

// Whether process `pid` holds a TCP socket whose local address is 127.0.0.1:port, in any state (read
// from the kernel's tables, so no client slot of a one-client server is used up).
bool holds_port(pid_t pid, std::uint16_t port) {
    // Inode numbers of the process's sockets. They come from fd links of the form socket:[inode],
    // with the eight-character prefix and the closing bracket cut off.
    std::set<std::string> sockets;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const auto target = std::filesystem::read_symlink(fd.path(), ec).native();
        if (!ec && target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
    }
    if (sockets.empty()) return false;
    std::ifstream table("/proc/net/tcp");
    char wanted[32];
    // The table gives the address in hex, with the port as four uppercase digits, so port 8080 is
    // matched as 0100007F:1F90. Only the IPv4 table is read.
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string local;
        std::string inode;
        // Field 1 is the local address and field 9 the socket inode.
        for (int field = 0; field < 10 && fields; ++field) {
            std::string value;
            fields >> value;
            if (field == 1) local = value;
            if (field == 9) inode = value;
        }
        if (local == wanted && sockets.contains(inode)) return true;
    }
    return false;
}

// ffmpeg's arguments for a paced test picture with a tone, encoded for live streaming.
std::vector<std::string> paced_input(const SourceOpts& opts) {
    const std::string picture = "testsrc=size=" + opts.size + ":rate=" + std::to_string(opts.fps);
    // -re reads the inputs at their own rate, so the stream arrives in real time. -g makes a
    // keyframe every half second, for example every 15 frames at 30 fps. Callers append the output
    // format and target.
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

// The source's ffmpeg, its error output going to `err`.
zuv_base::Child start(std::vector<std::string> argv, zuv_base::Stdio err,
                      std::optional<std::string> cwd = std::nullopt) {
    zuv_base::SpawnOpts spawn;
    spawn.argv = std::move(argv);
    spawn.cwd = std::move(cwd);
    spawn.out = zuv_base::Stdio::Null;
    spawn.err = err;
    auto child = zuv_base::Child::spawn(spawn);
    if (!child) throw std::runtime_error("cannot start the source's ffmpeg: " + child.error().message());
    return std::move(*child);
}

bool wait_child(zuv_base::Child& child, std::chrono::milliseconds patience) {
    // True only if the child ended before the deadline.
    const zuv_base::CancelToken never;
    return child.wait(never, std::chrono::steady_clock::now() + patience).has_value();
}

}  // namespace

FlvSource::Run::Run(std::vector<std::string> argv) : child_(start(std::move(argv), zuv_base::Stdio::Pipe)) {
    // Each chunk of ffmpeg's error output goes to the test's stderr and is also kept in errors_.
    // The thread returns once that output ends, so errors_ is read only after joining it.
    reader_ = std::jthread([this] {
        child_.read_output(
            nullptr,
            [this](std::span<const char> chunk) {
                (void)::write(STDERR_FILENO, chunk.data(), chunk.size());
                errors_.append(chunk.data(), chunk.size());
            },
            zuv_base::CancelToken());
    });
}

// Killing ffmpeg first ends its output, which lets the reader finish so the join returns.
FlvSource::Run::~Run() {
    child_.kill();
    if (reader_.joinable()) reader_.join();
}

// Blocks until ffmpeg's error output ends, so call it only once the child has ended.
std::string FlvSource::Run::errors_at_end() {
    if (reader_.joinable()) reader_.join();
    return errors_;
}

// A port of 0 means a free port is picked once and then kept through every retry.
FlvSource::FlvSource(SourceOpts opts, std::uint16_t port) : port_(port != 0 ? port : free_port()) {
    auto argv = paced_input(opts);
    argv.insert(argv.end(), {"-f", "flv", "-listen", "1", url()});
    // Retries on the same port, without limit, while ffmpeg fails with Address already in use. Any
    // other early failure throws.
    for (;;) {
        run_.emplace(argv);
        zuv_base::Child& child = run_->child();
        std::optional<zuv_base::ExitStatus> ended;
        // Polls every 2 ms until ffmpeg holds the port or has exited.
        while (!holds_port(child.pid(), port_) && !(ended = child.try_wait()))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Up; or the client came at once and ffmpeg has already served it whole.
        if (!ended || ended->success()) return;
        // Taken before the reset, because resetting destroys the Run that holds the text.
        const std::string errors = run_->errors_at_end();
        run_.reset();
        if (errors.find("Address already in use") == std::string::npos)
            throw std::runtime_error("the FLV source's ffmpeg ended (" + ended->describe() +
                                     ") before it took " + url());
        if (opts.on_port_taken) opts.on_port_taken();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a pause between tries, no limit
    }
}

FlvSource::~FlvSource() = default;

std::string FlvSource::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/live.flv";
}

void FlvSource::pause() {
    ::kill(run_->child().pid(), SIGSTOP);
}
void FlvSource::resume() {
    ::kill(run_->child().pid(), SIGCONT);
}
bool FlvSource::wait_end(std::chrono::milliseconds patience) {
    return wait_child(run_->child(), patience);
}

HlsSource::HlsSource(SourceOpts opts) {
    const auto dir = dir_.path();
    // Each route reads its file afresh on every request. It answers 404 before ffmpeg writes the
    // file and after the file is deleted.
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
    // Half-second segments, six kept in the playlist, old ones deleted. The relative names land in
    // the temporary directory because ffmpeg runs with it as its working directory.
    auto argv = paced_input(opts);
    // The playlist is written to a temporary name and moved into place, so a reader never sees half of it.
    argv.insert(argv.end(), {"-f", "hls", "-hls_time", "0.5", "-hls_list_size", "6", "-hls_flags",
                             "delete_segments+temp_file", "-hls_segment_filename", "live%d.ts", "live.m3u8"});
    // Its complaints show in the test's output.
    child_.emplace(start(std::move(argv), zuv_base::Stdio::Inherit, dir.string()));
    // Waits up to 30 seconds for the playlist to name a segment, so the url is usable once
    // construction ends.
    if (!wait_for([&] { return read_file(dir / "live.m3u8").find(".ts") != std::string::npos; },
                  std::chrono::seconds(30)))
        throw std::runtime_error("the HLS generator wrote no playlist");
}

HlsSource::~HlsSource() = default;

std::string HlsSource::url() const {
    return server_.url("/live.m3u8");
}
bool HlsSource::wait_end(std::chrono::milliseconds patience) {
    return !child_ || wait_child(*child_, patience);
}

}  // namespace zuv_test
