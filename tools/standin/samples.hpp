#pragma once
// What the stand-in makes at start: sample media with ffmpeg, and a throw-away signing key with a signed
// release manifest made with minisign.

#include <expected>
#include <filesystem>
#include <string>

namespace zuv_standin {

struct Samples {
    std::string clip;                   // MP4 with video and audio
    std::string video;                  // MP4, video only
    std::string audio;                  // M4A, audio only
    std::string thumbnail;              // a JPEG as a data: address
    std::filesystem::path live_source;  // an FLV that the live source plays in a loop
};

// Makes the samples in `dir`; the error names the run that failed.
[[nodiscard]] std::expected<Samples, std::string> make_samples(const std::string& ffmpeg,
                                                               const std::filesystem::path& dir);

// What the update server publishes: a release of the running version, so nothing newer is offered.
struct Release {
    std::string pubkey;              // base64 of the public-key file, as the program is configured with it
    std::string manifest;            // latest.json
    std::string manifest_signature;  // latest.json.sig
    std::string file;                // the release's file
};

// A fresh key pair in `dir`/update-key (minisign -G) and the signed manifest of `version` whose file is at
// `file_url`.
[[nodiscard]] std::expected<Release, std::string> sign_release(const std::filesystem::path& dir,
                                                               const std::string& version,
                                                               const std::string& file_url);

}  // namespace zuv_standin
