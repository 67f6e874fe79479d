// The service's records on the wire and the wording of its refusals.

#include <array>
#include <string>

#include "zuv/base/json.hpp"
#include "zuv/base/try.hpp"
#include "zuv/desktop/api.hpp"

namespace zuv_desktop::api {
namespace {

namespace json = zuv_base::json;
using json::take;

// The order of these names is the order of the slots that json::members returns. read_resolved
// therefore reads "url" from s[0] and "ext" from s[7]; moving or adding a name means moving every
// index below with it.
constexpr std::array<std::string_view, 8> kResolvedFields{"url",     "direct",       "backupUrls", "audioUrl",
                                                          "headers", "audioHeaders", "sourceUrl",  "ext"};
// The same pairing holds for Info: s[3] is "platform" and s[4] is "is_live".
constexpr std::array<std::string_view, 5> kInfoFields{"title", "author", "thumbnail", "platform", "is_live"};

// A message that the service sent with its refusal: a non-empty string, or an array whose first element is
// one.
std::optional<std::string> service_message(const nlohmann::json& body) {
    // A body that is not an object has no message. This includes the null that an unreadable body
    // becomes.
    if (!body.is_object()) return std::nullopt;
    const auto it = body.find("message");
    if (it == body.end()) return std::nullopt;
    const nlohmann::json* candidate = &*it;
    // An array message such as ["Not supported", "other"] is reduced to its first element. An
    // empty array gives no message.
    if (candidate->is_array()) {
        if (candidate->empty()) return std::nullopt;
        candidate = &candidate->front();
    }
    // An empty or non-string message counts as none, so `explain` falls back to the wording built
    // from the status.
    if (!candidate->is_string() || candidate->get_ref<const std::string&>().empty()) return std::nullopt;
    return candidate->get<std::string>();
}

}  // namespace

// ordered_json keeps insertion order, so the keys go out as url, mode, quality, audioFormat. dump
// with no indent gives compact JSON.
std::string to_json(const ResolveReq& request) {
    nlohmann::ordered_json body;
    body["url"] = request.url;
    body["mode"] = request.mode;
    body["quality"] = request.quality;
    body["audioFormat"] = request.audio_format;
    return body.dump();
}

std::expected<Resolved, std::string> read_resolved(const nlohmann::json& data) {
    const auto s = ZUV_TRY(json::members(data, {"struct Resolved", kResolvedFields}));
    Resolved out;
    std::string error;
    // The && chain stops at the first take that fails, so `error` holds only the first problem in
    // field order. With "url" present and "direct" missing, the result is "missing field
    // `direct`".
    const bool ok = take(json::required(s[0], "url", json::read_string), out.url, error) &&
                    take(json::required(s[1], "direct", json::read_bool), out.direct, error) &&
                    take(json::maybe(s[2], json::read_strings), out.backup_urls, error) &&
                    take(json::maybe(s[3], json::read_string), out.audio_url, error) &&
                    take(json::maybe(s[4], json::read_string_map), out.headers, error) &&
                    take(json::maybe(s[5], json::read_string_map), out.audio_headers, error) &&
                    take(json::maybe(s[6], json::read_string), out.source_url, error) &&
                    take(json::maybe(s[7], json::read_string), out.ext, error);
    if (!ok) return std::unexpected(std::move(error));
    return out;
}

std::expected<Info, std::string> read_info(const nlohmann::json& data) {
    const auto s = ZUV_TRY(json::members(data, {"struct Info", kInfoFields}));
    Info out;
    std::string error;
    const bool ok = take(json::required(s[0], "title", json::read_string), out.title, error) &&
                    take(json::maybe(s[1], json::read_string), out.author, error) &&
                    take(json::maybe(s[2], json::read_string), out.thumbnail, error) &&
                    take(json::required(s[3], "platform", json::read_string), out.platform, error) &&
                    take(json::or_default(s[4], json::read_bool, false), out.is_live, error);
    if (!ok) return std::unexpected(std::move(error));
    return out;
}

nlohmann::ordered_json to_json(const Info& info) {
    nlohmann::ordered_json out;
    out["title"] = info.title;
    // An absent author or thumbnail is written as an explicit null, so the page always receives
    // all five keys.
    out["author"] = info.author ? nlohmann::ordered_json(*info.author) : nlohmann::ordered_json(nullptr);
    out["thumbnail"] =
        info.thumbnail ? nlohmann::ordered_json(*info.thumbnail) : nlohmann::ordered_json(nullptr);
    out["platform"] = info.platform;
    out["is_live"] = info.is_live;
    return out;
}

// send uses this at the response head to decide whether to wait for the body. 404 reads the body;
// 429 and 503 do not.
bool explain_reads_body(std::uint16_t status) {
    return status != 429 && status < 500;
}

std::string explain(std::uint16_t status, const nlohmann::json& body) {
    // For example, 503 gives "The server has a problem (HTTP 503). Try again later.", whatever the
    // body says.
    if (!explain_reads_body(status)) {
        if (status == 429) return std::string(kTooManyRequests);
        return "The server has a problem (HTTP " + std::to_string(status) + "). Try again later.";
    }
    // A 404 with {"message":"Not supported"} yields "Not supported". Without a usable message it
    // yields "The server refused the request (HTTP 404)."
    if (auto message = service_message(body)) return std::move(*message);
    return "The server refused the request (HTTP " + std::to_string(status) + ").";
}

Error unexpected_answer(std::string_view description) {
    // A reading failure comes from a 2xx answer, so it carries no status and is not marked
    // cancelled.
    return Error{"Unexpected answer from the server: " + std::string(description), std::nullopt};
}

}  // namespace zuv_desktop::api
