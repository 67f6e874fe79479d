/*
 * Generates sample media by running ffmpeg on lavfi test sources into `dir`, and builds a signed
 * update release. make_samples builds five argument lists and runs them in order, each behind
 * ffmpeg_run's fixed options. It then reads the clip, video and audio back as raw bytes and the
 * thumbnail as a base64 data URL, while the FLV stays on disk as a path. sign_release signs the
 * release file, puts its hash and signature into a JSON manifest, and then signs the manifest's
 * exact serialized text.
 */
#include "samples.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "zuv/base/files.hpp"
#include "zuv/base/try.hpp"
#include "zuv/test/sign/keys.hpp"
#include "zuv/test/support.hpp"

namespace zuv_standin {
namespace {

namespace fs = std::filesystem;
using zuv_sign::test::base64;
using zuv_sign::test::sha256_hex;

// Duration in seconds shared by picture and tone, so paired picture and tone inputs are equally
// long.
constexpr const char* kSeconds = "6";

std::expected<std::string, std::string> read_whole(const fs::path& path) {
    auto bytes = zuv_base::read_small_file(path);
    if (!bytes) return std::unexpected("cannot read " + path.string() + ": " + bytes.error().message());
    return std::move(*bytes);
}

// ffmpeg's fixed start, then the arguments.
std::vector<std::string> ffmpeg_run(const std::string& ffmpeg, std::vector<std::string> args) {
    // "-y" overwrites outputs left in `dir` by an earlier run, and "-nostdin" keeps ffmpeg off
    // standard input.
    std::vector<std::string> argv{ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string picture(const char* size) {
    // For example, picture("640x360") gives "testsrc2=size=640x360:rate=25:duration=6".
    return std::string("testsrc2=size=") + size + ":rate=25:duration=" + kSeconds;
}

std::string tone(int frequency) {
    return "sine=frequency=" + std::to_string(frequency) + ":sample_rate=44100:duration=" + kSeconds;
}

}  // namespace

std::expected<Samples, std::string> make_samples(const std::string& ffmpeg, const fs::path& dir) {
    // At 25 frames per second, "-g 25" places a keyframe every second.
    const std::vector<std::string> h264{"-c:v",     "libx264", "-preset", "veryfast",
                                        "-pix_fmt", "yuv420p", "-g",      "25"};
    const std::vector<std::string> aac{"-c:a", "aac", "-b:a", "96k"};
    // Returns a copy of `a` with `b` appended, so argument lists can be built by nesting.
    const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const fs::path clip = dir / "clip.mp4", video = dir / "video.mp4", audio = dir / "audio.m4a";
    const fs::path thumbnail = dir / "thumbnail.jpg", live = dir / "live.flv";
    // The clip muxes picture and tone with "-shortest". The video drops audio ("-an") and the
    // audio drops video ("-vn"). The thumbnail is one 320x180 frame whose format follows the
    // ".jpg" name. The live run writes FLV.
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
        ZUV_TRY(zuv_test::run_program(ffmpeg_run(ffmpeg, args)));
    }
    Samples samples;
    samples.live_source = live;
    // Pairs each output path with the member it fills.
    for (auto [path, out] :
         {std::pair{clip, &samples.clip}, {video, &samples.video}, {audio, &samples.audio}}) {
        *out = ZUV_TRY(read_whole(path));
    }
    samples.thumbnail = "data:image/jpeg;base64," + base64(ZUV_TRY(read_whole(thumbnail)));
    return samples;
}

std::expected<Release, std::string> sign_release(const fs::path& dir, const std::string& version,
                                                 const std::string& file_url) {
    try {
        // Creates the key's folder before the key is made in it.
        fs::create_directories(dir / "update-key");
        const zuv_sign::test::SigningKey key(dir / "update-key");
        const auto sign = [&key](const std::string& name, const std::string& data) {
            return key.sign(data, zuv_sign::test::SigForm::Prehashed, "zuv-standin " + name);
        };
        Release release;
        release.file = "zuv-standin: a release file of version " + version + "; nothing installs it.\n";
        nlohmann::ordered_json manifest;
        manifest["version"] = version;
        manifest["date"] = "2026-01-01T00:00:00Z";
        manifest["notes"] = "The stand-in's update server offers the running version only.";
        manifest["url"] = file_url;
        manifest["sha256"] = sha256_hex(release.file);
        manifest["signature"] = sign("release-file", release.file);
        // The dumped text, with its indent of 2 and trailing newline, is exactly what gets signed
        // next, so it must not change after signing.
        release.manifest = manifest.dump(2) + "\n";
        release.manifest_signature = sign("latest.json", release.manifest);
        release.pubkey = key.public_key();
        return release;
    } catch (const std::exception& error) {
        // Filesystem and key failures become the error string instead of escaping as exceptions.
        return std::unexpected(error.what());
    }
}

}  // namespace zuv_standin
