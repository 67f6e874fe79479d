#pragma once
// Paced live streams on 127.0.0.1 made by ffmpeg itself, for tests that record them: an FLV stream that
// ffmpeg serves to one client (`-re … -listen 1`), and an HLS stream whose generator writes a live
// playlist and its segments into a folder that a loopback server serves.
//
// A small picture at a high frame rate lets ffmpeg finish probing the stream within about a second. Each
// source's ffmpeg is killed when the source is destroyed; its error output goes to the test's.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "zuv/base/process.hpp"
#include "zuv/test/http_server.hpp"
#include "zuv/test/support.hpp"

namespace zuv_test {

struct SourceOpts {
    std::filesystem::path ffmpeg;  // the ffmpeg that makes the stream
    double seconds = 3;            // how long it sends
    int fps = 50;
    std::string size = "160x120";   // picture size, "WxH"
    std::string video = "libx264";  // video encoder
    // Called each time the FLV source found its port taken, before it tries again.
    std::function<void()> on_port_taken = {};
};

// An FLV stream served once, to the first client, at "http://127.0.0.1:PORT/live.flv".
class FlvSource {
  public:
    // Starts ffmpeg on `port` (0: a free one) and waits, however long it takes, until it holds the port:
    // listening, or already serving a client that came at once. While something else holds the port
    // (ffmpeg reports the address in use) it tries again; any other early end of ffmpeg throws.
    explicit FlvSource(SourceOpts opts, std::uint16_t port = 0);
    ~FlvSource();
    FlvSource(const FlvSource&) = delete;
    FlvSource& operator=(const FlvSource&) = delete;

    [[nodiscard]] std::string url() const;
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

    // Stops and resumes sending (SIGSTOP / SIGCONT): the connection stays open, no data flows.
    void pause();
    void resume();
    // Waits (at most `patience`) until the source has sent its whole stream and ended; true when it has.
    bool wait_end(std::chrono::milliseconds patience = std::chrono::seconds(60));

  private:
    // One run of the source's ffmpeg; its error output is copied to the test's and kept.
    class Run {
      public:
        explicit Run(std::vector<std::string> argv);
        ~Run();  // kills ffmpeg
        Run(const Run&) = delete;
        Run& operator=(const Run&) = delete;

        [[nodiscard]] zuv_base::Child& child() noexcept { return child_; }
        // What ffmpeg wrote to its error output, once that has ended.
        [[nodiscard]] std::string errors_at_end();

      private:
        zuv_base::Child child_;
        std::string errors_;   // written by the reader alone
        std::jthread reader_;  // declared last: ends (at ffmpeg's end) before the child goes
    };

    std::uint16_t port_;
    std::optional<Run> run_;
};

// An HLS stream with segments of half a second at "http://127.0.0.1:PORT/live.m3u8". When the generator
// ends, the playlist gets its end marker.
class HlsSource {
  public:
    // Starts the generator and waits until the playlist lists a segment.
    explicit HlsSource(SourceOpts opts);
    ~HlsSource();
    HlsSource(const HlsSource&) = delete;
    HlsSource& operator=(const HlsSource&) = delete;

    [[nodiscard]] std::string url() const;
    bool wait_end(std::chrono::milliseconds patience = std::chrono::seconds(60));

  private:
    TempDir dir_{"zuv-hls-source"};
    HttpServer server_;
    std::optional<zuv_base::Child> child_;
};

}  // namespace zuv_test
