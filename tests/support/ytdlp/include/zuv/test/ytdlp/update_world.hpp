#pragma once
// A fake update server for `ensure`: the scripted HTTP server behind a loopback TLS proxy, so that the
// manifest host and the official release host are reached over real HTTPS with a test authority and no
// host name is ever resolved. Also the tool folder's state before and after a call.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zuv/test/http_server.hpp"
#include "zuv/test/support.hpp"
#include "zuv/test/tls_proxy.hpp"
#include "zuv/test/ytdlp/fixtures.hpp"
#include "zuv/ytdlp/install.hpp"

namespace zuv_ytdlp::test {

inline constexpr const char* kManifestPath = "/tools/yt-dlp.json";
inline constexpr const char* kManifestUrl = "https://updates.zuvora.test/tools/yt-dlp.json";

// The official address of a release file of `version`.
std::string official_url(const std::string& version, const std::string& name = "yt-dlp");
// The path part of an official address.
std::string release_path(const std::string& version, const std::string& name = "yt-dlp");

// A release build that prints `version` for "--version".
std::string build_script(const std::string& version);

// What the update server publishes.
struct Release {
    std::string version = "2024.10.22";
    std::string body = build_script("2024.10.22");  // the release file
    std::string kind = "file";
    std::optional<std::string> url;     // default: the official address of "yt-dlp" for the version
    std::optional<std::string> sha256;  // default: the body's digest
    // The manifest's text, when it must be something other than the one built from the fields above.
    std::optional<std::string> manifest;
};

class UpdateWorld {
  public:
    explicit UpdateWorld(const SigningKey& key);

    // Publishes the manifest (signed by the world's key unless `signature` is given) and the release file.
    void publish(const Release& release, const std::optional<std::string>& signature = std::nullopt);
    [[nodiscard]] std::string manifest_text(const Release& release) const;

    // An installed build: its version folder with the executable and (unless `marker` is false) its marker.
    void install_build(const std::string& version, bool with_exe = true, bool marker = true);
    void write_newest(const std::string& text);
    [[nodiscard]] std::optional<std::string> newest() const;
    // Names in the tool folder that read as versions, sorted.
    [[nodiscard]] std::vector<std::string> version_folders() const;

    [[nodiscard]] std::expected<std::filesystem::path, Error> ensure(const std::string& url = kManifestUrl,
                                                                     const zuv_base::CancelToken& token = {});

    [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
    [[nodiscard]] const std::filesystem::path& tool_dir() const { return tool_dir_; }
    [[nodiscard]] const std::vector<std::string>& warnings() const { return warnings_; }
    [[nodiscard]] std::string public_key() const { return key_.public_key(); }

    zuv_test::TempDir dir{"zuv-update"};
    zuv_test::HttpServer server;
    // The installer's own time-outs (the lock retry, the trial run's limit) wait through this clock,
    // which stands still until a test moves it.
    zuv_base::ManualClock clock;
    install::Options options;

  private:
    const SigningKey& key_;
    std::filesystem::path data_dir_ = dir / "data";
    std::filesystem::path tool_dir_ = data_dir_ / "tools" / "yt-dlp";
    zuv_test::LoopbackHttps https_{dir.path(), server.port()};
    std::vector<std::string> warnings_;
};

}  // namespace zuv_ytdlp::test
