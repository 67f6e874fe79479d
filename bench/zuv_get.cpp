// zuv-get: one download with the fetcher, for benchmarks and by hand.
//
//   zuv-get [--audio-only] [--audio URL] [--header 'Name: value']... --output PATH URL [URL...]
//
// Uses the standard timings and the ffmpeg of the build tree. Prints the saved path and its size on
// success; prints the error on standard error and exits non-zero on failure. SIGINT or SIGTERM cancels
// the download through its token.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "zuv/fetch/lib.hpp"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCancelled = 130;

int usage() {
    std::cerr << "usage: zuv-get [--audio-only] [--audio URL] [--header 'Name: value']... --output PATH URL "
                 "[URL...]\n";
    return kExitUsage;
}

bool parse_header(std::string_view text, std::map<std::string, std::string>& into) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view value = text.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    into[std::string(text.substr(0, colon))] = std::string(value);
    return true;
}

// Turns SIGINT and SIGTERM into a cancellation of the token: the signals are blocked in every thread and
// read from a signalfd by a thread of their own, which ends at once when the canceller is destroyed.
class SignalCanceller {
  public:
    explicit SignalCanceller(zuv_base::CancelToken token) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        signals_ = signalfd(-1, &set, SFD_CLOEXEC);
        thread_ = std::jthread([this, token] {
            zuv_base::WakeFd done(done_);
            pollfd fds[2] = {{signals_, POLLIN, 0}, {done.fd(), POLLIN, 0}};
            while (poll(fds, 2, -1) >= 0 || errno == EINTR) {
                if (fds[1].revents) return;
                if (fds[0].revents) {
                    signalfd_siginfo info;
                    if (read(signals_, &info, sizeof info) > 0) token.cancel();
                }
            }
        });
    }
    ~SignalCanceller() {
        done_.cancel();
        thread_.join();
        close(signals_);
    }
    SignalCanceller(const SignalCanceller&) = delete;
    SignalCanceller& operator=(const SignalCanceller&) = delete;

  private:
    int signals_ = -1;
    zuv_base::CancelToken done_;
    std::jthread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    zuv_fetch::FetchReq req;
    req.ffmpeg = ZUV_BENCH_FFMPEG;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--audio-only") {
            req.audio_only = true;
        } else if (arg == "--audio" && has_value) {
            req.audio_link = argv[++i];
        } else if (arg == "--header" && has_value) {
            if (!parse_header(argv[++i], req.headers)) return usage();
        } else if (arg == "--output" && has_value) {
            req.output = argv[++i];
        } else if (arg.starts_with("--")) {
            return usage();
        } else {
            req.links.emplace_back(arg);
        }
    }
    if (req.output.empty()) return usage();
    req.audio_headers = req.headers;

    zuv_base::CancelToken token;
    SignalCanceller canceller(token);
    // Reports are drained as the engine would, and dropped.
    auto channel = std::make_shared<zuv_base::Channel<zuv_fetch::Progress>>(zuv_base::kProgressCapacity);
    std::jthread drain([channel] {
        while (channel->recv()) {
        }
    });
    auto saved = zuv_fetch::download(std::move(req), zuv_fetch::ProgressSender(channel), token);
    channel->close();
    if (!saved) {
        std::cerr << saved.error().text() << '\n';
        return saved.error().is<zuv_fetch::Error::Cancelled>() ? kExitCancelled : kExitFailed;
    }
    std::cout << saved->path.string() << ' ' << saved->size << '\n';
    return 0;
}
