// The service client: one POST per request through one HTTP client.
//
// The service is asked from many threads at once (jobs, previews, live lookups); the HTTP client serves
// them side by side, each request on a connection cache of its own that later requests reuse.

#include "zuv/desktop/api.hpp"

#include <utility>

#include "zuv/base/json.hpp"
#include "zuv/base/try.hpp"
#include "zuv/net/http.hpp"
#include "zuv/net/url.hpp"
#include "zuv/record/lib.hpp"

namespace zuv_desktop::api {
namespace {

zuv_net::Options client_options(const Options& options) {
    zuv_net::Options out;
    out.connect_timeout = options.connect_timeout;
    out.total_timeout = options.total_timeout;
    out.user_agent = options.user_agent;
    out.clock = options.clock;
    out.max_redirects = 10;
    out.protocols = "http,https";
    return out;
}

// The largest answer body read; a longer one counts as unreadable.
constexpr std::size_t kMaxAnswer = 16 * 1024 * 1024;

Error failure(std::string_view message, bool cancelled = false) {
    return Error{std::string(message), std::nullopt, cancelled};
}

// What came back from one POST: the status and body of an answer, or the failure before any answer.
struct Answer {
    int status = 0;
    zuv_base::json::Document body;  // null when the body was unreadable or not JSON
};

}  // namespace

struct Api::Impl {
    std::string base;
    zuv_net::Client client;

    std::expected<Answer, Error> send(const zuv_net::Request& request, const zuv_base::CancelToken& token);
    // One POST of `body` to base + `path`: the whole answer of a success, whose result is at "/data".
    std::expected<zuv_base::json::Document, Error> post(std::string_view path, std::string body,
                                                        const zuv_base::CancelToken& token);
};

std::expected<Answer, Error> Api::Impl::send(const zuv_net::Request& request,
                                             const zuv_base::CancelToken& token) {
    std::string body;
    bool answered = false;
    bool oversized = false;
    int status = 0;
    zuv_net::Sink sink;
    // The answer is judged by its status as soon as its head is complete: where the wording does not
    // depend on the body, the body is not waited for.
    sink.on_response = [&](const zuv_net::Response& response) {
        answered = true;
        status = response.status;
        const bool refused = status < 200 || status > 299;
        return !refused || explain_reads_body(static_cast<std::uint16_t>(status));
    };
    sink.on_data = [&](std::span<const char> bytes) {
        if (body.size() + bytes.size() > kMaxAnswer) {
            oversized = true;
            return false;
        }
        body.append(bytes.data(), bytes.size());
        return true;
    };
    auto result = client.perform(request, sink, token);

    if (!result && result.error().kind == zuv_net::FailKind::Cancelled)
        return std::unexpected(failure("cancelled", true));
    if (!answered) {
        const bool timed_out = !result && result.error().kind == zuv_net::FailKind::TimedOut;
        return std::unexpected(failure(timed_out ? kTooSlow : kUnreachable));
    }
    Answer answer{status, {}};
    // A body cut short, not waited for, too long or not JSON reads as null.
    if (result && !oversized) {
        if (auto parsed = zuv_base::json::parse(body)) answer.body = std::move(*parsed);
    }
    return answer;
}

Api::Api(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Api::Api(Api&&) noexcept = default;
Api& Api::operator=(Api&&) noexcept = default;
Api::~Api() = default;

std::expected<Api, std::string> Api::create(std::string_view base, Options options) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    auto client = ZUV_TRY(zuv_net::Client::create(client_options(options)));
    return Api(std::make_unique<Impl>(Impl{std::string(base), std::move(client)}));
}

const std::string& Api::base() const noexcept {
    return impl_->base;
}

std::expected<zuv_base::json::Document, Error> Api::Impl::post(std::string_view path, std::string body,
                                                               const zuv_base::CancelToken& token) {
    // Both read by the one address parser before anything is sent: a base without a scheme would
    // otherwise go out as plain http.
    const std::string joined = base + std::string(path);
    const auto url = zuv_net::parse_http_url(joined);
    if (!zuv_net::parse_http_url(base) || !url) return std::unexpected(failure(kUnreachable));
    zuv_net::Request request;
    request.method = "POST";
    request.url = url->text;
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);

    auto answer = ZUV_TRY(send(request, token));
    if (answer.status < 200 || answer.status > 299) {
        const auto status = static_cast<std::uint16_t>(answer.status);
        return std::unexpected(Error{explain(status, answer.body.value), status, false});
    }
    return std::move(answer.body);
}

std::expected<nlohmann::json, Error> Api::exchange(std::string_view path, std::string body,
                                                   const zuv_base::CancelToken& token) const {
    auto answer = ZUV_TRY(impl_->post(path, std::move(body), token));
    nlohmann::json& whole = answer.value;
    if (whole.is_object()) {
        if (auto it = whole.find("data"); it != whole.end()) return std::move(*it);
    }
    return nlohmann::json(nullptr);
}

std::expected<zuv_record::Live, Error> Api::live(std::string_view url,
                                                 const zuv_base::CancelToken& token) const {
    nlohmann::ordered_json body;
    body["url"] = url;
    const auto answer = ZUV_TRY(impl_->post("/desktop/live", body.dump(), token));
    // Read from the parsed document, so that a key given twice inside `data` is refused.
    static const nlohmann::json kNull;
    const nlohmann::json& whole = answer.value;
    const nlohmann::json* data = &kNull;
    if (whole.is_object()) {
        if (auto it = whole.find("data"); it != whole.end()) data = &*it;
    }
    auto live = zuv_record::read_live(*data, &answer, "/data");
    if (!live) return std::unexpected(unexpected_answer(live.error()));
    return std::move(*live);
}

std::expected<Resolved, Error> Api::resolve(const ResolveReq& request,
                                            const zuv_base::CancelToken& token) const {
    return post("/desktop/resolve", to_json(request), read_resolved, token);
}

std::expected<Info, Error> Api::info(std::string_view url, const zuv_base::CancelToken& token) const {
    nlohmann::ordered_json body;
    body["url"] = url;
    return post("/desktop/info", body.dump(), read_info, token);
}

std::string Api::proxied(std::string_view url, std::string_view filename) const {
    const std::string address = impl_->base + "/download-video/stream";
    const auto parsed = zuv_net::parse_url(address);
    // The base always parses here (a resolve through it has just succeeded); should it not, the fetch of
    // this unparsed text fails on its own.
    std::string out = parsed ? parsed->text : address;
    std::string fragment;
    if (const auto hash = out.find('#'); hash != std::string::npos) {
        fragment = out.substr(hash);
        out.erase(hash);
    }
    // The pairs are appended to a query the address may already have.
    if (out.find('?') == std::string::npos) {
        out += '?';
    } else if (out.back() != '?') {
        out += '&';
    }
    out += "url=" + zuv_net::form_encode(url) + "&filename=" + zuv_net::form_encode(filename);
    return out + fragment;
}

std::string Api::link(std::string_view path) const {
    if (!path.empty() && path.front() == '/') return impl_->base + std::string(path);
    return std::string(path);
}

}  // namespace zuv_desktop::api
