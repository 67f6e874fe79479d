#pragma once
// The client of the online service: resolving a page link into media addresses, the link preview, the
// live lookup, the proxy download address, and one user sentence for every way a request can fail.
//
// Every exchange is one POST with a compact JSON body; a successful answer carries its result in the
// member `data`. An `Api` is built once and shared read-only by every thread; any number of requests run
// at once. A request stops at once when its caller's token fires.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/base/cancel.hpp"
#include "zuv/base/clock.hpp"
#include "zuv/base/try.hpp"
#include "zuv/desktop/config.hpp"

namespace zuv_record {
// The recorder's record of a live channel, which the live lookup answers with (zuv/record/lib.hpp).
struct Live;
}  // namespace zuv_record

namespace zuv_desktop::api {

// The service's own address, used while ZUV_API_URL names no other.
inline constexpr std::string_view kBuiltinBase = "https://api.zuvora.app/api/v1";

// Fixed sentences of the failures.
inline constexpr std::string_view kUnreachable = "Cannot reach the server. Check your internet connection.";
inline constexpr std::string_view kTooSlow = "The server took too long to answer. Try again.";
inline constexpr std::string_view kTooManyRequests = "Too many requests. Wait a minute, then try again.";

// The one failure of every service operation. Its display text is `message` alone.
struct Error {
    std::string message;                  // a sentence for the user
    std::optional<std::uint16_t> status;  // the HTTP status of a refusal (outside 200 to 299)
    // The caller's token stopped the request; the message is then not meant for the user.
    bool cancelled = false;

    friend bool operator==(const Error&, const Error&) = default;
};

[[nodiscard]] inline const std::string& text(const Error& error) {
    return error.message;
}

// The request of /desktop/resolve. Borrows its texts for the time of the request.
struct ResolveReq {
    std::string_view url;
    std::string_view mode;          // "audio" or "auto"
    std::string_view quality;       // "max" for audio, else the item's quality
    std::string_view audio_format;  // always "best"
};

// Compact JSON with the keys url, mode, quality, audioFormat in this order.
[[nodiscard]] std::string to_json(const ResolveReq& request);

// The service's answer for one page.
struct Resolved {
    std::string url;
    bool direct = false;
    std::optional<std::vector<std::string>> backup_urls;
    std::optional<std::string> audio_url;
    std::optional<std::map<std::string, std::string>> headers;
    std::optional<std::map<std::string, std::string>> audio_headers;
    std::optional<std::string> source_url;
    std::optional<std::string> ext;

    friend bool operator==(const Resolved&, const Resolved&) = default;
};

// The preview of a link.
struct Info {
    std::string title;
    std::optional<std::string> author;
    std::optional<std::string> thumbnail;
    std::string platform;
    bool is_live = false;

    friend bool operator==(const Info&, const Info&) = default;
};

// Readers of the answer records from the member `data`: the value must be an object; unknown keys are
// skipped, a missing required key or a value of the wrong type is refused with the reader's description;
// null reads as none for an optional key and is refused for a required one and for `is_live`.
[[nodiscard]] std::expected<Resolved, std::string> read_resolved(const nlohmann::json& data);
[[nodiscard]] std::expected<Info, std::string> read_info(const nlohmann::json& data);

// The preview as the page receives it: title, author, thumbnail, platform, is_live, absent texts as null.
[[nodiscard]] nlohmann::ordered_json to_json(const Info& info);

// The user sentence for a refused request (any status outside 200 to 299) and its parsed body.
[[nodiscard]] std::string explain(std::uint16_t status, const nlohmann::json& body);
// Whether `explain` reads the body for this status: 429 and 500 up are worded from the status alone.
[[nodiscard]] bool explain_reads_body(std::uint16_t status);

// "Unexpected answer from the server: {}" around a reader's description.
[[nodiscard]] Error unexpected_answer(std::string_view description);

struct Options {
    std::chrono::milliseconds connect_timeout{15'000};  // timed by libcurl itself
    std::chrono::milliseconds total_timeout{90'000};    // from sending to the end of the answer body
    std::string user_agent{config::kUserAgent};
    zuv_base::Clock clock = zuv_base::Clock::system();  // times total_timeout
};

class Api {
  public:
    // Trailing '/' characters of `base` are dropped. Fails with the HTTP client's text when it cannot be
    // built.
    [[nodiscard]] static std::expected<Api, std::string> create(std::string_view base, Options options = {});

    Api(Api&&) noexcept;
    Api& operator=(Api&&) noexcept;
    ~Api();

    [[nodiscard]] const std::string& base() const noexcept;

    [[nodiscard]] std::expected<Resolved, Error> resolve(const ResolveReq& request,
                                                         const zuv_base::CancelToken& token) const;
    [[nodiscard]] std::expected<Info, Error> info(std::string_view url,
                                                  const zuv_base::CancelToken& token) const;
    // Whether the channel of a page is live and where its streams are (/desktop/live).
    [[nodiscard]] std::expected<zuv_record::Live, Error> live(std::string_view url,
                                                              const zuv_base::CancelToken& token) const;

    // The proxy download address: base + "/download-video/stream" with the query "url=…&filename=…",
    // both form-encoded.
    [[nodiscard]] std::string proxied(std::string_view url, std::string_view filename) const;
    // `path` made absolute against the service when it begins with '/'; any other text unchanged.
    [[nodiscard]] std::string link(std::string_view path) const;

    // The exchange behind every endpoint: POST `body` (compact JSON) to base + `path` and give the member
    // `data` of a successful answer, or the failure. `post` then reads `data` with `read`.
    [[nodiscard]] std::expected<nlohmann::json, Error> exchange(std::string_view path, std::string body,
                                                                const zuv_base::CancelToken& token) const;

    template <class Read>
    [[nodiscard]] auto post(std::string_view path, std::string body, Read read,
                            const zuv_base::CancelToken& token) const
        -> std::expected<typename decltype(read(nlohmann::json()))::value_type, Error> {
        const auto data = ZUV_TRY(exchange(path, std::move(body), token));
        auto record = read(data);
        if (!record) return std::unexpected(unexpected_answer(record.error()));
        return std::move(*record);
    }

  private:
    struct Impl;
    explicit Api(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zuv_desktop::api
