// A stand-in for ffmpeg in the recorder's tests, for the outcomes that real ffmpeg cannot be made to show
// on cue.
//
// A capture (an "-i http://…" run) takes its behaviour from the query of the stream address, so one
// recording can hold streams that behave differently:
//   started=1   create "<segment>.started" once running
//   grow=K      K times: wait for "<segment>.go", delete it, append `bytes` bytes (default 3000) to the
//               segment and create "<segment>.ready"
//   write=N     append N bytes to the segment at once
//   err=TEXT    write TEXT (form-decoded) to standard error
//   flood=N     write N bytes of words to standard error
//   holder=1    start a process of its own that keeps the error output open and sleeps for good, and
//               write its pid to "<segment>.holder"
//   hang=1      then wait: with q=1 end on "q" from standard input (creating "<segment>.quit"), with q=0
//               read and ignore it
//   exit=N      the exit code at the end (default 0)
// Other runs act by the name the program is started under (tests make links to it): "broken" fails
// "-version" with exit code 1; "concat-fails" fails every concatenation, "concat-fails-groups" those of
// more than one segment; "concat-short" writes a few bytes of no media as its output and succeeds;
// "concat-full" writes a few bytes, then reports a failed write of its output as ffmpeg 5.1 does on a full
// disk, and succeeds all the same; "concat-lingers" closes its output streams and never exits, as a
// process stuck in the kernel after closing them would, writing its pid to "<output>.pid" first. Probes
// ("-f framecrc") are the real ffmpeg's but for two names: "probe-lingers" prints a header line and a
// packet line, then lingers likewise ("<file>.pid"); "probe-waits" prints a header line, writes its pid
// to "<file>.probing", waits for "<file>.go" and prints a packet line.
// Runs that keep their output streams open and make no progress (no output, no reads or writes) after
// writing their pid to "<file>.pid" (the probed file, or the join's output): under "probe-stalls" every
// probe; under "concat-stalls" every join; under "part-probe-stalls" the probe of a joined "….mp4" file,
// whose join writes a few bytes and succeeds. Under "concat-quiet" a join prints nothing but appends to
// its output on every "<output>.go" (deleting it) until "<output>.done" exists, then succeeds (its pid in
// "<output>.pid" too). Under these
// four names every other probe prints one video header line and one packet line. "real-with-pid" writes
// its pid likewise, then runs the real ffmpeg in its place.
// Everything else (probes, normal joins) runs the real ffmpeg named by the environment variable
// ZUV_REAL_FFMPEG.
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/test/query.hpp"

namespace {

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

void touch(const std::string& path) {
    std::ofstream(path, std::ios::app).flush();
}

void append(const std::string& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    const std::string block(bytes, 'G');
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

void write_pid(const std::string& path, pid_t pid) {
    std::ofstream(path + ".tmp") << pid;
    std::rename((path + ".tmp").c_str(), path.c_str());
}

// Closes its output streams and waits for good.
[[noreturn]] void linger(const std::string& pid_file) {
    std::fflush(stdout);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    write_pid(pid_file, ::getpid());
    for (;;) ::pause();
}

// Keeps its output streams open and waits for good, doing nothing.
[[noreturn]] void stall(const std::string& pid_file) {
    std::fflush(stdout);
    write_pid(pid_file, ::getpid());
    for (;;) ::pause();
}

// Sleeps a few milliseconds (a poll of nothing).
void nap() {
    ::poll(nullptr, 0, 5);
}

int capture(const std::string& url, const std::string& segment) {
    auto q = zuv_test::query_of(url);
    auto number = [&](const char* key, long fallback) {
        return q.contains(key) ? std::stol(q[key]) : fallback;
    };
    if (q.contains("holder")) {
        const pid_t holder = ::fork();
        if (holder == 0) {
            for (;;) ::pause();
        }
        write_pid(segment + ".holder", holder);
    }
    if (q.contains("started")) touch(segment + ".started");
    const auto bytes = static_cast<std::size_t>(number("bytes", 3000));
    for (long i = 0; i < number("grow", 0); ++i) {
        while (!exists(segment + ".go")) nap();
        ::unlink((segment + ".go").c_str());
        append(segment, bytes);
        touch(segment + ".ready");
    }
    if (q.contains("write")) append(segment, static_cast<std::size_t>(number("write", 0)));
    if (q.contains("err")) std::fputs(q["err"].c_str(), stderr);
    for (long sent = 0, total = number("flood", 0); sent < total; sent += 8) std::fputs("noise   ", stderr);
    std::fflush(stderr);
    if (number("hang", 0) == 1) {
        const bool honour_q = number("q", 1) == 1;
        char c = 0;
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, &c, 1);
            if (n == 1 && c == 'q' && honour_q) {
                touch(segment + ".quit");
                break;
            }
            if (n <= 0) {
                // Standard input is closed: wait to be killed.
                for (;;) ::pause();
            }
        }
    }
    return static_cast<int>(number("exit", 0));
}

int run_real(char** argv) {
    const char* real = std::getenv("ZUV_REAL_FFMPEG");
    if (real == nullptr) {
        std::fputs("ZUV_REAL_FFMPEG is not set\n", stderr);
        return 2;
    }
    argv[0] = const_cast<char*>(real);
    ::execv(real, argv);
    std::perror("execv");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = argv[0];
    const std::string mode = self.substr(self.rfind('/') + 1);
    std::vector<std::string> args(argv + 1, argv + argc);
    auto has = [&](std::string_view a) {
        for (const auto& x : args)
            if (x == a) return true;
        return false;
    };

    if (has("-version")) {
        if (mode == "broken") return 1;
        std::puts("ffmpeg version fake");
        return 0;
    }
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-i" && args[i + 1].starts_with("http")) return capture(args[i + 1], args.back());
    }
    const std::string input = [&] {
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "-i") return args[i + 1];
        }
        return std::string();
    }();
    const bool stalls = mode == "probe-stalls" || mode == "concat-stalls" || mode == "part-probe-stalls" ||
                        mode == "concat-quiet";
    if (mode == "real-with-pid") write_pid((has("framecrc") ? input : args.back()) + ".pid", ::getpid());
    if (has("framecrc") && stalls) {
        if (mode == "probe-stalls" || (mode == "part-probe-stalls" && input.ends_with(".mp4")))
            stall(input + ".pid");
        std::puts("#media_type 0: video\n0,          0,          0,     1024,     3000, 0x00000000");
        return 0;
    }
    if (has("concat") && mode == "concat-stalls") stall(args.back() + ".pid");
    if (has("concat") && mode == "concat-quiet") {
        const std::string& out = args.back();
        write_pid(out + ".pid", ::getpid());
        while (!exists(out + ".done")) {
            if (exists(out + ".go")) {
                append(out, 1000);
                ::unlink((out + ".go").c_str());
            }
            nap();
        }
        return 0;
    }
    if (has("framecrc") && mode == "probe-lingers") {
        std::puts("#media_type 0: video\n0,          0,          0,     1024,     3000, 0x00000000");
        linger(input + ".pid");
    }
    if (has("framecrc") && mode == "probe-waits") {
        std::puts("#media_type 0: video");
        std::fflush(stdout);
        write_pid(input + ".probing", ::getpid());
        while (!exists(input + ".go")) nap();
        std::puts("0,          0,          0,     1024,     3000, 0x00000000");
        return 0;
    }
    if (has("concat") && mode == "concat-lingers") linger(args.back() + ".pid");
    if (has("concat")) {
        std::size_t listed = 0;
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] != "-i") continue;
            std::ifstream list(args[i + 1]);
            for (std::string line; std::getline(list, line);) ++listed;
        }
        if (mode == "concat-fails" || (mode == "concat-fails-groups" && listed > 1)) {
            std::fputs("[concat @ 0x55] Impossible to open 'seg_0001.ts'\nfile:/w/list.txt: Invalid data\n",
                       stderr);
            return 1;
        }
        if (mode == "concat-short" || mode == "part-probe-stalls") {
            std::ofstream(args.back(), std::ios::trunc) << "short";
            return 0;
        }
        if (mode == "concat-full") {
            std::ofstream(args.back(), std::ios::trunc) << "short";
            std::fprintf(stderr,
                         "Error writing trailer of %s: No space left on device\n"
                         "Error closing file %s: No space left on device\n",
                         args.back().c_str(), args.back().c_str());
            return 0;
        }
    }
    return run_real(argv);
}
