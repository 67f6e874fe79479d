#pragma once
// A paced live source: "http://127.0.0.1:PORT/live.flv" streams FLV at its native rate to every client
// that asks, each from an ffmpeg of its own that plays the source file in a loop for as long as the client
// stays. ffmpeg's own "-listen 1" server serves one client per run; this serves any number, each a fresh
// stream, so every lookup and every reconnection of a recording finds one ready.

#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "zuv/base/cancel.hpp"

namespace zuv_standin {

class LiveSource {
  public:
    // Listens at once on a free port (throws std::system_error when it cannot).
    LiveSource(std::string ffmpeg, std::filesystem::path source);
    // Stops: kills every ffmpeg, closes every connection, joins every thread.
    ~LiveSource();
    LiveSource(const LiveSource&) = delete;
    LiveSource& operator=(const LiveSource&) = delete;

    [[nodiscard]] std::string url() const;

  private:
    void accept_loop();
    void serve(int client);
    void close_fd(int fd);

    std::string ffmpeg_;
    std::filesystem::path source_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    zuv_base::CancelToken stop_;

    std::mutex mutex_;  // guards the members below
    std::set<int> open_fds_;
    std::list<std::thread> threads_;  // one per client, joined at the stop (a run sees few clients)
    std::thread acceptor_;
};

}  // namespace zuv_standin
