#pragma once
// A fake of the online service on the scripted loopback server: the endpoints under "/api/v1" answer what
// each test scripts (in order, the last answer repeated), and every request is recorded.
//
//   FakeService service;
//   service.resolve({FakeService::ok(FakeService::direct(media_url))});
//   … Api::create(service.base()) …
//   EXPECT_EQ(service.bodies(FakeService::Endpoint::Resolve)[0]["url"], "https://page");

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/test/http_server.hpp"

namespace zuv_test {

class FakeService {
  public:
    enum class Endpoint {
        Resolve,  // POST /desktop/resolve
        Info,     // POST /desktop/info
        Live,     // POST /desktop/live
        Stream,   // GET  /download-video/stream (the proxy download)
    };

    // Until scripted, every endpoint answers 404 without a body.
    FakeService();

    // The base address of the service: "http://127.0.0.1:PORT/api/v1".
    [[nodiscard]] std::string base() const;
    // The path of an endpoint on the server ("/api/v1/desktop/resolve" …).
    [[nodiscard]] static std::string path(Endpoint endpoint);

    // Scripts an endpoint: these replies in order, the last one repeated.
    void script(Endpoint endpoint, std::vector<Reply> replies);
    void resolve(std::vector<Reply> replies) { script(Endpoint::Resolve, std::move(replies)); }
    void info(std::vector<Reply> replies) { script(Endpoint::Info, std::move(replies)); }
    void live(std::vector<Reply> replies) { script(Endpoint::Live, std::move(replies)); }
    void stream(std::vector<Reply> replies) { script(Endpoint::Stream, std::move(replies)); }
    // Answers the endpoint with a handler of the test's own.
    void route(Endpoint endpoint, Handler handler);

    // A 200 answer {"data": data}.
    [[nodiscard]] static Reply ok(const nlohmann::json& data);
    // An answer with any status and JSON body.
    [[nodiscard]] static Reply answer(int status, const nlohmann::json& body);
    // The `data` of a resolve answer with only its required keys.
    [[nodiscard]] static nlohmann::json resolved(std::string url, bool direct);
    // The `data` of an info answer with only its required keys.
    [[nodiscard]] static nlohmann::json info_data(std::string title, std::string platform);

    // What an endpoint received, in order of arrival.
    [[nodiscard]] std::vector<RecordedRequest> requests(Endpoint endpoint) const;
    // The JSON bodies posted to an endpoint (null for a body that is not JSON).
    [[nodiscard]] std::vector<nlohmann::json> bodies(Endpoint endpoint) const;
    [[nodiscard]] std::size_t count(Endpoint endpoint) const;

    [[nodiscard]] HttpServer& server() noexcept { return server_; }
    [[nodiscard]] const HttpServer& server() const noexcept { return server_; }

  private:
    HttpServer server_;
};

}  // namespace zuv_test
