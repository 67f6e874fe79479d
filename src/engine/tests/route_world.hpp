#pragma once
// Everything a download's route meets, for real: the fake online service and a media host on the scripted
// loopback server, the signed update server that hands out a fake yt-dlp, real ffmpeg, the real fetcher,
// and an engine on a real store. Each world lives in its own temporary folder.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.hpp"
#include "zuv/test/fake_service.hpp"
#include "zuv/test/http_server.hpp"
#include "zuv/test/query.hpp"
#include "zuv/test/ytdlp/update_world.hpp"

namespace zuv_engine_test {

namespace fs = std::filesystem;

// Small media made once with real ffmpeg: a second of video with sound, the video alone, the sound alone.
class Media {
  public:
    Media();
    [[nodiscard]] fs::path operator[](std::string_view name) const { return dir_ / name; }

  private:
    zuv_test::TempDir dir_{"zuv-route-media"};
};

class World {
  public:
    explicit World(const zuv_ytdlp::test::SigningKey& key);
    ~World();  // waits until the engine's job threads have let go, then destroys the engine first
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Publishes a fake yt-dlp behind the signed manifest. Run for a page, it records its arguments, then
    // runs `plan` (shell) with `$home` the download folder it was given.
    void tool(const std::string& plan);
    // The arguments of the tool's last run; empty when it never ran for a page.
    [[nodiscard]] std::vector<std::string> tool_args() const;

    // The media host: `path` serves the file (with ranges; stalled for good after `stall_after` bytes when
    // given), or answers `status`.
    void serve(const std::string& path, const fs::path& file, std::optional<std::uint64_t> stall_after = {});
    void refuse(const std::string& path, int status);
    // The service's proxy serves the file, whatever it is asked for.
    void proxy_serves(const fs::path& file);
    [[nodiscard]] std::string media_url(std::string_view path) const { return media_host.url(path); }
    // The paths the media host was asked for, in order.
    [[nodiscard]] std::vector<std::string> media_paths() const;
    // The paths the service was asked for, without its "/api/v1" prefix, in order.
    [[nodiscard]] std::vector<std::string> service_paths() const;

    // Admits a download through the engine's front door.
    [[nodiscard]] Item start(Kind kind, const std::string& quality, const std::string& title);
    // Waits until the item has been announced in a final state.
    bool wait_end(const std::string& id) const;
    // The names in the download folder (empty when it does not exist).
    [[nodiscard]] std::vector<std::string> download_names() const;

    zuv_test::FakeService service;
    zuv_test::HttpServer media_host;
    zuv_ytdlp::test::UpdateWorld tools;
    Events events;
    const fs::path downloads;
    std::shared_ptr<engine::Engine> engine;

  private:
    fs::path tool_args_file_;
};

// The form-encoded pairs of an address's query.
using zuv_test::query_of;

}  // namespace zuv_engine_test
