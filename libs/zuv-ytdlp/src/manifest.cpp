#include "manifest.hpp"

#include "zuv/base/json.hpp"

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
    return &*it;
}

std::expected<std::string, std::string> string_member(const json& object, const char* key) {
    const auto value = member(object, key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) {
        return std::unexpected("invalid type: " + type_word(**value) + ", expected a string for `" + key +
                               "`");
    }
    return (*value)->get<std::string>();
}

std::expected<void, std::string> expect_object(const json& value, std::string_view what) {
    if (value.is_object()) return {};
    return std::unexpected("invalid type: " + type_word(value) + ", expected " + std::string(what));
}

std::expected<Kind, std::string> read_kind(const std::string& word) {
    if (word == "file") return Kind::File;
    if (word == "zip") return Kind::Zip;
    return std::unexpected("unknown variant `" + word + "`, expected `file` or `zip`");
}

std::expected<Asset, std::string> read_asset(const json& value) {
    if (auto ok = expect_object(value, "an asset object"); !ok) return std::unexpected(ok.error());
    auto url = string_member(value, "url");
    if (!url) return std::unexpected(url.error());
    auto sha = string_member(value, "sha256");
    if (!sha) return std::unexpected(sha.error());
    auto kind_word = string_member(value, "kind");
    if (!kind_word) return std::unexpected(kind_word.error());
    auto kind = read_kind(*kind_word);
    if (!kind) return std::unexpected(kind.error());
    return Asset{.url = std::move(*url), .sha256 = std::move(*sha), .kind = *kind};
}

}  // namespace

std::expected<Manifest, std::string> read_manifest(std::string_view bytes) {
    auto doc = zuv_base::json::parse_unique(bytes);
    if (!doc) return std::unexpected(doc.error());
    if (auto ok = expect_object(*doc, "a manifest object"); !ok) return std::unexpected(ok.error());
    auto version = string_member(*doc, "version");
    if (!version) return std::unexpected(version.error());
    const auto assets = member(*doc, "assets");
    if (!assets) return std::unexpected(assets.error());
    if (auto ok = expect_object(**assets, "a map of assets"); !ok) return std::unexpected(ok.error());
    Manifest manifest{.version = std::move(*version), .assets = {}};
    for (const auto& [key, value] : (*assets)->items()) {
        auto asset = read_asset(value);
        if (!asset) return std::unexpected(asset.error());
        manifest.assets.emplace(key, std::move(*asset));
    }
    return manifest;
}

std::expected<Marker, std::string> read_marker(std::string_view bytes) {
    auto doc = zuv_base::json::parse_unique(bytes);
    if (!doc) return std::unexpected(doc.error());
    if (auto ok = expect_object(*doc, "a marker object"); !ok) return std::unexpected(ok.error());
    auto exe = string_member(*doc, "exe");
    if (!exe) return std::unexpected(exe.error());
    return Marker{.exe = std::move(*exe)};
}

std::string marker_json(const Marker& marker) {
    return json{{"exe", marker.exe}}.dump();
}

bool secure(const zuv_net::Url& url) {
    return url.scheme == "https";
}

bool official(const zuv_net::Url& url) {
    return !url.has_userinfo && !url.port && !url.encoded_dot_segment &&
           url.text.starts_with(kOfficialPrefix);
}

}  // namespace zuv_ytdlp::install
