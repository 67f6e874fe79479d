/*
 * Reads the manifest and the build marker from JSON into their structs and writes the marker back
 * out. The document is parsed whole, each level is checked to be an object, and typed member
 * checks give error texts naming the field and the type found. secure and official are plain tests
 * on the parsed URL's fields.
 */
#include "manifest.hpp"

#include "zuv/base/json.hpp"
#include "zuv/base/try.hpp"

namespace zuv_ytdlp::install {
namespace {

using nlohmann::json;

// The manifest's own name for a value's type, in its "invalid type" texts.
std::string type_word(const json& value) {
    if (value.is_number()) return "number";
    return value.type_name();
}

std::expected<const json*, std::string> member(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return std::unexpected(std::string("missing field `") + key + "`");
    // The pointer refers into `object` and stays valid only while that JSON value lives.
    return &*it;
}

std::expected<std::string, std::string> string_member(const json& object, const char* key) {
    const json* value = ZUV_TRY(member(object, key));
    if (!value->is_string()) {
        // e.g. {"version": 5} gives "invalid type: number, expected a string for `version`".
        return std::unexpected("invalid type: " + type_word(*value) + ", expected a string for `" + key +
                               "`");
    }
    return value->get<std::string>();
}

std::expected<void, std::string> expect_object(const json& value, std::string_view what) {
    if (value.is_object()) return {};
    return std::unexpected("invalid type: " + type_word(value) + ", expected " + std::string(what));
}

std::expected<Kind, std::string> read_kind(const std::string& word) {
    if (word == "file") return Kind::File;
    if (word == "zip") return Kind::Zip;
    // Matching is exact and case-sensitive, so "ZIP" is rejected.
    return std::unexpected("unknown variant `" + word + "`, expected `file` or `zip`");
}

std::expected<Asset, std::string> read_asset(const json& value) {
    ZUV_TRY(expect_object(value, "an asset object"));
    std::string url = ZUV_TRY(string_member(value, "url"));
    std::string sha = ZUV_TRY(string_member(value, "sha256"));
    // Fields are read in the order url, sha256, kind, so the first missing or wrong one is the one
    // reported.
    const Kind kind = ZUV_TRY(read_kind(ZUV_TRY(string_member(value, "kind"))));
    return Asset{.url = std::move(url), .sha256 = std::move(sha), .kind = kind};
}

}  // namespace

std::expected<Manifest, std::string> read_manifest(std::string_view bytes) {
    const json doc = ZUV_TRY(zuv_base::json::parse_unique(bytes));
    ZUV_TRY(expect_object(doc, "a manifest object"));
    std::string version = ZUV_TRY(string_member(doc, "version"));
    const json* assets = ZUV_TRY(member(doc, "assets"));
    ZUV_TRY(expect_object(*assets, "a map of assets"));
    Manifest manifest{.version = std::move(version), .assets = {}};
    // Every asset entry must read, not only this platform's; the first bad one fails the whole
    // manifest.
    for (const auto& [key, value] : assets->items()) manifest.assets.emplace(key, ZUV_TRY(read_asset(value)));
    return manifest;
}

std::expected<Marker, std::string> read_marker(std::string_view bytes) {
    const json doc = ZUV_TRY(zuv_base::json::parse_unique(bytes));
    ZUV_TRY(expect_object(doc, "a marker object"));
    return Marker{.exe = ZUV_TRY(string_member(doc, "exe"))};
}

std::string marker_json(const Marker& marker) {
    // dump() without an indent gives the compact form with no spaces.
    return json{{"exe", marker.exe}}.dump();
}

bool secure(const zuv_net::Url& url) {
    return url.scheme == "https";
}

bool official(const zuv_net::Url& url) {
    // All four conditions must hold; e.g. an address with the official prefix but an explicit port
    // fails.
    return !url.has_userinfo && !url.port && !url.encoded_dot_segment &&
           url.text.starts_with(kOfficialPrefix);
}

}  // namespace zuv_ytdlp::install
