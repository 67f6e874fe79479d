#include "samples.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "zuv/base/process.hpp"
#include "zuv/test/ytdlp/fixtures.hpp"
#include "zuv/test/ytdlp/update_world.hpp"

namespace zuv_standin {
namespace {

namespace fs = std::filesystem;
using zuv_ytdlp::test::base64;
using zuv_ytdlp::test::sha256_hex;

constexpr const char* kSeconds = "6";

// Runs a helper program to its end; its error output names a failure.
std::expected<void, std::string> run(const std::vector<std::string>& argv,
                                     const zuv_base::CancelToken& stop) {
    zuv_base::SpawnOpts opts;
    opts.argv = argv;
    opts.die_with_parent = true;
    auto result = zuv_base::run_to_end(opts, stop);
    if (!result) return std::unexpected(argv.front() + ": " + result.error().message());
    if (!result->status) return std::unexpected(argv.front() + " was stopped");
    if (!result->status->success())
        return std::unexpected(argv.front() + " failed (" + result->status->describe() + "): " + result->err);
    return {};
}

std::expected<std::string, std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// ffmpeg's fixed start, then the arguments.
std::vector<std::string> ffmpeg_run(const std::string& ffmpeg, std::vector<std::string> args) {
    std::vector<std::string> argv{ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string picture(const char* size) {
    return std::string("testsrc2=size=") + size + ":rate=25:duration=" + kSeconds;
}

std::string tone(int frequency) {
    return "sine=frequency=" + std::to_string(frequency) + ":sample_rate=44100:duration=" + kSeconds;
}

}  // namespace

std::expected<Samples, std::string> make_samples(const std::string& ffmpeg, const fs::path& dir,
                                                 const zuv_base::CancelToken& stop) {
    const std::vector<std::string> h264{"-c:v",     "libx264", "-preset", "veryfast",
                                        "-pix_fmt", "yuv420p", "-g",      "25"};
    const std::vector<std::string> aac{"-c:a", "aac", "-b:a", "96k"};
    const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const fs::path clip = dir / "clip.mp4", video = dir / "video.mp4", audio = dir / "audio.m4a";
    const fs::path thumbnail = dir / "thumbnail.jpg", live = dir / "live.flv";
    const std::vector<std::vector<std::string>> runs{
        with(with({"-f", "lavfi", "-i", picture("640x360"), "-f", "lavfi", "-i", tone(440)}, h264),
             with(aac, {"-shortest", "-movflags", "+faststart", clip.string()})),
        with({"-f", "lavfi", "-i", picture("640x360")},
             with(h264, {"-an", "-movflags", "+faststart", video.string()})),
        with({"-f", "lavfi", "-i", tone(660)}, with(aac, {"-vn", "-movflags", "+faststart", audio.string()})),
        {"-f", "lavfi", "-i", "testsrc2=size=320x180", "-frames:v", "1", thumbnail.string()},
        with(with({"-f", "lavfi", "-i", picture("640x360"), "-f", "lavfi", "-i", tone(330)}, h264),
             with(aac, {"-shortest", "-f", "flv", live.string()})),
    };
    for (const auto& args : runs) {
        if (auto ok = run(ffmpeg_run(ffmpeg, args), stop); !ok) return std::unexpected(ok.error());
    }
    Samples samples;
    samples.live_source = live;
    for (auto [path, out] :
         {std::pair{clip, &samples.clip}, {video, &samples.video}, {audio, &samples.audio}}) {
        auto bytes = read_whole(path);
        if (!bytes) return std::unexpected(bytes.error());
        *out = std::move(*bytes);
    }
    auto jpeg = read_whole(thumbnail);
    if (!jpeg) return std::unexpected(jpeg.error());
    samples.thumbnail = "data:image/jpeg;base64," + base64(*jpeg);
    return samples;
}

std::expected<Release, std::string> sign_release(const fs::path& dir, const std::string& version,
                                                 const std::string& file_url,
                                                 const zuv_base::CancelToken& stop) {
    const fs::path pub = dir / "update-key.pub", sec = dir / "update-key.sec";
    if (auto ok = run({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}, stop); !ok)
        return std::unexpected(ok.error());
    const auto sign = [&](const std::string& name,
                          const std::string& data) -> std::expected<std::string, std::string> {
        const fs::path file = dir / name, signature = dir / (name + ".minisig");
        std::ofstream(file, std::ios::binary) << data;
        if (auto ok = run({"minisign", "-S", "-s", sec.string(), "-m", file.string(), "-x",
                           signature.string(), "-t", "zuv-standin " + name},
                          stop);
            !ok)
            return std::unexpected(ok.error());
        auto text = read_whole(signature);
        if (!text) return std::unexpected(text.error());
        return base64(*text);
    };

    Release release;
    release.file = "zuv-standin: a release file of version " + version + "; nothing installs it.\n";
    auto file_signature = sign("release-file", release.file);
    if (!file_signature) return std::unexpected(file_signature.error());
    nlohmann::ordered_json manifest;
    manifest["version"] = version;
    manifest["date"] = "2026-01-01T00:00:00Z";
    manifest["notes"] = "The stand-in's update server offers the running version only.";
    manifest["url"] = file_url;
    manifest["sha256"] = sha256_hex(release.file);
    manifest["signature"] = *file_signature;
    release.manifest = manifest.dump(2) + "\n";
    auto manifest_signature = sign("latest.json", release.manifest);
    if (!manifest_signature) return std::unexpected(manifest_signature.error());
    release.manifest_signature = std::move(*manifest_signature);
    auto key = read_whole(pub);
    if (!key) return std::unexpected(key.error());
    release.pubkey = base64(*key);
    return release;
}

}  // namespace zuv_standin
