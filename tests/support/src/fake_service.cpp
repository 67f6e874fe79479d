/*
 * Imitates the program's web service on one HttpServer: four endpoints under /api/v1, each
 * answering 404 with an empty body until a test scripts or routes it. Replies are JSON, and ok
 * wraps the data in a "data" object. Recorded request bodies are parsed back as JSON so that tests
 * can check what the program sent.
 */
#include "zuv/test/fake_service.hpp"

#include <array>

namespace zuv_test {
namespace {

constexpr std::string_view kPrefix = "/api/v1";
constexpr std::array kEndpoints{FakeService::Endpoint::Resolve, FakeService::Endpoint::Info,
                                FakeService::Endpoint::Live, FakeService::Endpoint::Stream};

}  // namespace

FakeService::FakeService() {
    // Every endpoint is routed from the start, so an unscripted call is recorded and answered 404
    // with an empty body, unlike the server's own "not found" for unknown paths.
    for (Endpoint endpoint : kEndpoints) server_.route(path(endpoint), Reply::text(404, ""));
}

std::string FakeService::base() const {
    return server_.url(kPrefix);
}

std::string FakeService::path(Endpoint endpoint) {
    std::string_view tail;
    // Each endpoint maps to one path: Stream gives /api/v1/download-video/stream.
    switch (endpoint) {
        case Endpoint::Resolve:
            tail = "/desktop/resolve";
            break;
        case Endpoint::Info:
            tail = "/desktop/info";
            break;
        case Endpoint::Live:
            tail = "/desktop/live";
            break;
        case Endpoint::Stream:
            tail = "/download-video/stream";
            break;
    }
    return std::string(kPrefix) + std::string(tail);
}

void FakeService::script(Endpoint endpoint, std::vector<Reply> replies) {
    server_.script(path(endpoint), std::move(replies));
}

void FakeService::route(Endpoint endpoint, Handler handler) {
    server_.route(path(endpoint), std::move(handler));
}

Reply FakeService::ok(const nlohmann::json& data) {
    // ok({"x":1}) sends status 200 with the body {"data":{"x":1}}.
    return answer(200, nlohmann::json{{"data", data}});
}

Reply FakeService::answer(int status, const nlohmann::json& body) {
    return Reply::text(status, body.dump(), "application/json");
}

nlohmann::json FakeService::resolved(std::string url, bool direct) {
    return nlohmann::json{{"url", std::move(url)}, {"direct", direct}};
}

nlohmann::json FakeService::info_data(std::string title, std::string platform) {
    return nlohmann::json{{"title", std::move(title)}, {"platform", std::move(platform)}};
}

std::vector<RecordedRequest> FakeService::requests(Endpoint endpoint) const {
    return server_.requests(path(endpoint));
}

std::vector<nlohmann::json> FakeService::bodies(Endpoint endpoint) const {
    std::vector<nlohmann::json> out;
    for (const RecordedRequest& request : requests(endpoint))
        out.push_back(nlohmann::json::parse(request.body, nullptr, false));
    for (auto& body : out) {
        // Discarded values become null, so a test sees null where the body was not JSON.
        if (body.is_discarded()) body = nullptr;
    }
    return out;
}

std::size_t FakeService::count(Endpoint endpoint) const {
    return server_.count(path(endpoint));
}

}  // namespace zuv_test
