#pragma once
// A paced live source: "http://127.0.0.1:PORT/live.flv" streams FLV at its native rate to every client
// that asks, each from an ffmpeg of its own that plays the source file in a loop for as long as the client
// stays. ffmpeg's own "-listen 1" server serves one client per run; this serves any number, each a fresh
// stream, so every lookup and every reconnection of a recording finds one ready.

#include <filesystem>
#include <optional>
#include <string>

#include "zuv/base/cancel.hpp"
#include "zuv/test/sockets.hpp"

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
    void serve(int client) const;

    std::string ffmpeg_;
    std::filesystem::path source_;
    zuv_base::CancelToken stop_;  // ends every client's stream
    // Made last and stopped first: its client threads use everything above.
    std::optional<zuv_test::LoopbackListener> listener_;
};

}  // namespace zuv_standin
