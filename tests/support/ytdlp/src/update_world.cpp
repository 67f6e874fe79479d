/*
 * Fake update world for the installer's tests. It routes the manifest, its signature and the
 * release file on the scripted server, and seeds the tool folder with builds and a .newest file.
 * It calls install::ensure with the world's data folder, key and options, then reads back what the
 * call left. A test usually publishes first, may seed installed builds, calls ensure, and then
 * checks newest, version_folders and warnings.
 */
#include "zuv/test/ytdlp/update_world.hpp"

#include <algorithm>

#include "zuv/sign/version.hpp"

namespace zuv_ytdlp::test {
namespace fs = std::filesystem;

std::string release_path(const std::string& version, const std::string& name) {
    return "/yt-dlp/yt-dlp/releases/download/" + version + "/" + name;
}

std::string official_url(const std::string& version, const std::string& name) {
    return "https://github.com" + release_path(version, name);
}

std::string build_script(const std::string& version) {
    // build_script("2024.10.22") is "#!/bin/sh\necho 2024.10.22\n", so the build prints its
    // version whatever arguments it gets.
    return "#!/bin/sh\necho " + version + "\n";
}

UpdateWorld::UpdateWorld(const SigningKey& key) : key_(key) {
    options.connect_timeout = std::chrono::milliseconds(5'000);
    options.read_timeout = std::chrono::milliseconds(5'000);
    options.small_timeout = std::chrono::milliseconds(5'000);
    // The installer's waits run on the manual clock, so they advance only when a test moves it.
    options.clock = clock.clock();
    // The callback captures `this`, so `options` must not be used after the world is gone.
    options.warn = [this](std::string_view line) { warnings_.emplace_back(line); };
}

std::string UpdateWorld::manifest_text(const Release& release) const {
    if (release.manifest) return *release.manifest;
    // With the default fields the asset's url is official_url(version) and its sha256 is the
    // digest of body, so the manifest matches the published file.
    return R"({"version":")" + release.version + R"(","assets":{"linux-x64":{"url":")" +
           release.url.value_or(official_url(release.version)) + R"(","sha256":")" +
           release.sha256.value_or(sha256_hex(release.body)) + R"(","kind":")" + release.kind + R"("}}})";
}

void UpdateWorld::publish(const Release& release, const std::optional<std::string>& signature) {
    const auto manifest = manifest_text(release);
    server.route(kManifestPath, zuv_test::Reply::text(200, manifest, "application/json"));
    // The default signature is made over the exact manifest text served above. A given signature
    // is served verbatim instead.
    server.route(std::string(kManifestPath) + ".sig",
                 zuv_test::Reply::text(200, signature.value_or(key_.sign(manifest))));
    // The release file is served only at the official path of release.version under the name
    // "yt-dlp", whatever release.url says.
    server.route(release_path(release.version),
                 zuv_test::Reply::text(200, release.body, "application/octet-stream"));
}

void UpdateWorld::install_build(const std::string& version, bool with_exe, bool marker) {
    fs::create_directories(tool_dir_ / version);
    if (with_exe) {
        zuv_test::write_file(tool_dir_ / version / "yt-dlp", build_script(version));
        fs::permissions(tool_dir_ / version / "yt-dlp", fs::perms(0755));
    }
    if (marker) zuv_test::write_file(tool_dir_ / version / "installed.json", R"({"exe":"yt-dlp"})");
}

void UpdateWorld::write_newest(const std::string& text) {
    fs::create_directories(tool_dir_);
    zuv_test::write_file(tool_dir_ / ".newest", text);
}

std::optional<std::string> UpdateWorld::newest() const {
    // A missing .newest gives nullopt, while an empty file gives an empty string.
    if (!fs::exists(tool_dir_ / ".newest")) return std::nullopt;
    return zuv_test::read_file(tool_dir_ / ".newest");
}

std::vector<std::string> UpdateWorld::version_folders() const {
    std::vector<std::string> names;
    if (!fs::exists(tool_dir_)) return names;
    for (const auto& entry : fs::directory_iterator(tool_dir_)) {
        const auto name = entry.path().filename().string();
        // Only names that parse as a version are kept, so ".newest" is skipped. The sort is by
        // string order, not by version order.
        if (zuv_sign::Version::parse(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::expected<fs::path, Error> UpdateWorld::ensure(const std::string& url,
                                                   const zuv_base::CancelToken& token) {
    return install::ensure(data_dir_, url, key_.public_key(), token, options);
}

}  // namespace zuv_ytdlp::test
