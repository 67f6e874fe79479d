#pragma once
// The signed tool manifest, the build marker `installed.json`, and the address tests applied to them.
//
// Manifest: {"version": "2024.10.22", "assets": {"linux-x64": {"url": …, "sha256": …, "kind":
// "file"|"zip"}}}. Other keys are ignored; a key given twice, trailing text or a missing key is an error.

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "zuv/net/url.hpp"

namespace zuv_ytdlp::install {

// How a release file holds the executable.
enum class Kind {
    File,  // the release file is the executable
    Zip,   // a zip archive with the executable at its root
};

struct Asset {
    std::string url;
    std::string sha256;  // as the manifest wrote it
    Kind kind = Kind::File;
};

struct Manifest {
    std::string version;
    std::map<std::string, Asset> assets;  // by platform key
};

// The marker of an installed build: the executable's path relative to its version folder.
struct Marker {
    std::string exe;
};

// Errors are the JSON reader's description of the fault.
[[nodiscard]] std::expected<Manifest, std::string> read_manifest(std::string_view bytes);
[[nodiscard]] std::expected<Marker, std::string> read_marker(std::string_view bytes);
// The marker as written to disk: compact JSON, {"exe":"yt-dlp"}.
[[nodiscard]] std::string marker_json(const Marker& marker);

// The fixed start of every official release address.
inline constexpr std::string_view kOfficialPrefix = "https://github.com/yt-dlp/yt-dlp/releases/download/";

// True when the scheme is https.
[[nodiscard]] bool secure(const zuv_net::Url& url);
// True when the normalised address begins with the official prefix and has no user information, no port
// and no percent-encoded dot segment (which the parser leaves unresolved).
[[nodiscard]] bool official(const zuv_net::Url& url);

}  // namespace zuv_ytdlp::install
