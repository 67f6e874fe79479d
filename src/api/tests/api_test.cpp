/*
 * Exercises Api against a local FakeService whose replies each test scripts per endpoint, and
 * whose recorded requests show what was sent. The tests cover the exact request bodies and
 * headers, how answers are read, how refusals and transport failures become sentences, and the
 * whole-request limit timed on a ManualClock. They also cover cancellation of a request in flight,
 * requests running side by side, and the proxy and link addresses.
 */
#include "zuv/desktop/api.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "zuv/record/lib.hpp"
#include "zuv/test/fake_service.hpp"

namespace zuv_desktop::api {
// Failures as failing expectations show them.
void PrintTo(const Error& error, std::ostream* out) {
    *out << '"' << error.message << "\" (status " << (error.status ? std::to_string(*error.status) : "none")
         << (error.cancelled ? ", cancelled)" : ")");
}
}  // namespace zuv_desktop::api

namespace {

using namespace zuv_desktop::api;
using namespace std::chrono_literals;
using zuv_test::FakeService;
using zuv_test::Reply;
using Endpoint = FakeService::Endpoint;
using nlohmann::json;

// Throws instead of returning, so a client that cannot be built fails the test at once. A bad base
// text is not refused here; it only fails later, at request time, as TransportFailures shows.
Api make_api(const std::string& base, Options options = {}) {
    auto api = Api::create(base, options);
    if (!api) throw std::runtime_error(api.error());
    return std::move(*api);
}

// A token that is never cancelled, for requests that must run until they are answered.
const zuv_base::CancelToken kNever;

// The compact JSON of this request is compared byte for byte in the first test, so changing a
// field changes that expectation.
ResolveReq page_request() {
    return ResolveReq{.url = "https://site/v/1", .mode = "auto", .quality = "720", .audio_format = "best"};
}

TEST(Api, ResolvePostsTheRequestAndReadsTheAnswer) {
    FakeService service;
    service.resolve(
        {FakeService::ok(json{{"url", "https://media/1"}, {"direct", true}, {"backupUrls", {"https://b"}}})});
    // Trailing slashes of the base are dropped, however many.
    const Api api = make_api(service.base() + "//");
    // Both trailing slashes of "//" are removed, so the stored base equals the service's own base.
    EXPECT_EQ(api.base(), service.base());

    auto answer = api.resolve(page_request(), kNever);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->url, "https://media/1");
    EXPECT_TRUE(answer->direct);
    EXPECT_EQ(answer->backup_urls, std::vector<std::string>{"https://b"});

    const auto requests = service.requests(Endpoint::Resolve);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The target keeps the base's path prefix "/api/v1", showing that the endpoint path is
    // appended to the whole base.
    EXPECT_EQ(requests[0].target, "/api/v1/desktop/resolve");
    EXPECT_EQ(requests[0].body,
              R"({"url":"https://site/v/1","mode":"auto","quality":"720","audioFormat":"best"})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // The User-Agent comes from the default Options, which take config::kUserAgent.
    EXPECT_EQ(requests[0].header("User-Agent"), "zuv-desktop/" ZUV_VERSION);
}

TEST(Api, InfoPostsTheLinkAlone) {
    FakeService service;
    service.info({FakeService::ok(FakeService::info_data("Title", "Site"))});
    // The quotes inside the link must come out JSON-escaped in the body, as the last check shows.
    auto info = make_api(service.base()).info("https://site/v/\"2\"", kNever);
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->title, "Title");
    // info_data sets only title and platform. The absent author reads as none and the absent
    // is_live as false.
    EXPECT_EQ(info->author, std::nullopt);
    EXPECT_FALSE(info->is_live);
    ASSERT_EQ(service.count(Endpoint::Info), 1u);
    EXPECT_EQ(service.requests(Endpoint::Info)[0].body, R"({"url":"https://site/v/\"2\""})");
}

// live reads `data` from the parsed document with duplicate detection. A key given twice inside
// the data that counts is refused. When `data` itself appears twice, only the last one counts, so
// a duplicate in the earlier one does no harm. is_live and isLive together are refused as a
// duplicate of one field.
TEST(Api, LiveReadsTheAnswerStrictly) {
    struct Case {
        const char* name;
        std::string body;  // the whole answer text, sent with status 200
        std::optional<std::string> error;
    };
    const std::string stream =
        R"({"url":"https://cdn/live.flv","type":"flv","headers":{"Referer":"https://site"}})";
    const Case cases[] = {
        {"an answer", R"({"data":{"isLive":true,"nickname":"Owl","streams":[)" + stream + "]}}",
         std::nullopt},
        {"a key twice inside data",
         R"({"data":{"is_live":true,"streams":[{"url":"a","url":"b","type":"flv"}]}})",
         "Unexpected answer from the server: duplicate field `url`"},
        {"an earlier data object with a key twice counts no more",
         R"({"data":{"title":"a","title":"b"},"data":{"is_live":true,"nickname":"Owl","streams":[)" + stream +
             "]}}",
         std::nullopt},
        {"a key twice inside the data that counts",
         R"({"data":{"is_live":true},"data":{"is_live":true,"streams":[{"url":"a","url":"b","type":"flv"}]}})",
         "Unexpected answer from the server: duplicate field `url`"},
        {"both spellings of is_live", R"({"data":{"is_live":true,"isLive":false}})",
         "Unexpected answer from the server: duplicate field `is_live`"},
        {"no data", R"({"ok":true})",
         "Unexpected answer from the server: invalid type: null, expected struct Live"},
    };
    for (const Case& c : cases) {
        FakeService service;
        // Raw text is needed because a nlohmann::json value cannot hold a duplicate key, so only a
        // raw body can deliver one.
        service.live({Reply::text(200, c.body, "application/json")});
        auto live = make_api(service.base()).live("https://site/c/\"7\"", kNever);
        ASSERT_EQ(service.count(Endpoint::Live), 1u) << c.name;
        EXPECT_EQ(service.requests(Endpoint::Live)[0].body, R"({"url":"https://site/c/\"7\""})") << c.name;
        if (c.error) {
            ASSERT_FALSE(live) << c.name;
            // Reading failures carry no status and are never marked cancelled.
            EXPECT_EQ(live.error(), (Error{*c.error, std::nullopt, false})) << c.name;
            continue;
        }
        ASSERT_TRUE(live) << c.name << ": " << live.error().message;
        EXPECT_TRUE(live->is_live) << c.name;
        EXPECT_EQ(live->nickname, "Owl") << c.name;
        ASSERT_EQ(live->streams.size(), 1u) << c.name;
        EXPECT_EQ(live->streams[0].headers,
                  (std::map<std::string, std::string>{{"Referer", "https://site"}}));
    }

    // A refusal keeps its status, which the recording's lookup decides by.
    FakeService service;
    // The refusal keeps both its status and the service's own words, because 403 is below 500 and
    // not 429.
    service.live({FakeService::answer(403, {{"message", "Private channel."}})});
    auto refused = make_api(service.base()).live("https://site/c/7", kNever);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (Error{"Private channel.", 403, false}));
}

// One Api serves every case in turn. Each case scripts only the next resolve reply, so the cases
// must not leave a reply unconsumed.
TEST(Api, AnswersBecomeSentences) {
    struct Case {
        const char* name;
        Reply reply;
        std::string message;  // empty: success
        std::optional<std::uint16_t> status;
    };
    const std::string unexpected = "Unexpected answer from the server: ";
    const Case cases[] = {
        {.name = "extra members in data and body",
         .reply = Reply::text(200, R"({"data":{"url":"u","direct":false,"x":1},"y":2})"),
         .message = "",
         .status = std::nullopt},
        {.name = "data null",
         .reply = FakeService::ok(nullptr),
         .message = unexpected + "invalid type: null, expected struct Resolved",
         .status = std::nullopt},
        {.name = "no data",
         .reply = FakeService::answer(200, json{{"url", "u"}}),
         .message = unexpected + "invalid type: null, expected struct Resolved",
         .status = std::nullopt},
        {.name = "body not JSON",
         .reply = Reply::text(200, "<html>"),
         .message = unexpected + "invalid type: null, expected struct Resolved",
         .status = std::nullopt},
        {.name = "empty body",
         .reply = Reply::text(200, ""),
         .message = unexpected + "invalid type: null, expected struct Resolved",
         .status = std::nullopt},
        {.name = "missing required key",
         .reply = FakeService::ok(json{{"url", "u"}}),
         .message = unexpected + "missing field `direct`",
         .status = std::nullopt},
        {.name = "refusal with message",
         .reply = FakeService::answer(404, json{{"message", "Not supported"}}),
         .message = "Not supported",
         .status = 404},
        {.name = "refusal as HTML",
         .reply = Reply::text(404, "<html>no</html>", "text/html"),
         .message = "The server refused the request (HTTP 404).",
         .status = 404},
        {.name = "too many requests",
         .reply = FakeService::answer(429, json{{"message", "x"}}),
         .message = "Too many requests. Wait a minute, then try again.",
         .status = 429},
        {.name = "server problem",
         .reply = FakeService::answer(503, json{{"message", "x"}}),
         .message = "The server has a problem (HTTP 503). Try again later.",
         .status = 503},
    };
    FakeService service;
    const Api api = make_api(service.base());
    for (const Case& c : cases) {
        // A body that is not JSON, an empty body, and a JSON answer without `data` all reach the
        // reader as null, which is why those cases share one message.
        service.resolve({c.reply});
        auto answer = api.resolve(page_request(), kNever);
        if (c.message.empty()) {
            EXPECT_TRUE(answer) << c.name << ": " << answer.error().message;
            continue;
        }
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error().message, c.message) << c.name;
        EXPECT_EQ(answer.error().status, c.status) << c.name;
        EXPECT_FALSE(answer.error().cancelled) << c.name;
    }
}

// A held body is never sent and the clock never moves, so a request that waited for the body would
// hang until cancelled. 429 and 503 must be judged from the head alone. 403 reads the body, so its
// case cuts the body instead; the cut body reads as null and gets the status wording.
TEST(Api, RefusalsAreJudgedBeforeTheirBody) {
    struct Case {
        const char* name;
        int status;
        bool held;  // the body is held back (else cut before its first byte)
        std::string message;
    };
    const Case cases[] = {
        {.name = "403 cut",
         .status = 403,
         .held = false,
         .message = "The server refused the request (HTTP 403)."},
        {.name = "429 held", .status = 429, .held = true, .message = std::string(kTooManyRequests)},
        {.name = "503 held",
         .status = 503,
         .held = true,
         .message = "The server has a problem (HTTP 503). Try again later."},
        {.name = "503 cut",
         .status = 503,
         .held = false,
         .message = "The server has a problem (HTTP 503). Try again later."},
    };
    // A clock that nobody moves: the whole-request limit never ends these requests.
    zuv_base::ManualClock clock;
    Options options;
    options.clock = clock.clock();
    FakeService service;
    const Api api = make_api(service.base(), options);
    for (const Case& c : cases) {
        Reply reply = FakeService::answer(c.status, json{{"message", "the service's own words"}});
        // stall_after = 0 holds the reply just before the first body byte, while cut_after = 0
        // closes the connection there.
        if (c.held) {
            reply.stall_after = 0;
        } else {
            reply.cut_after = 0;
        }
        service.resolve({reply});
        const zuv_base::CancelToken stop;
        auto pending = std::async(std::launch::async, [&] { return api.resolve(page_request(), stop); });
        // Ten seconds of real time is only an outer bound; a request judged at its head returns
        // well before it.
        const bool ended = pending.wait_for(10s) == std::future_status::ready;
        // Cancelling after the wait lets get() return even in a case that wrongly waited for the
        // body.
        stop.cancel();  // ends a request that waited for the body after all
        EXPECT_TRUE(ended) << c.name;
        const auto answer = pending.get();
        ASSERT_FALSE(answer) << c.name;
        // A request that was wrongly cancelled would show cancelled = true and fail this
        // comparison.
        EXPECT_EQ(answer.error(), (Error{.message = c.message, .status = c.status, .cancelled = false}))
            << c.name;
    }
}

// Once `gone` is destroyed nothing listens at its address, so the connection is refused and no
// answer head ever arrives. That gives kUnreachable rather than kTooSlow.
TEST(Api, TransportFailures) {
    std::string closed_base;
    {
        FakeService gone;
        closed_base = gone.base();
    }
    EXPECT_EQ(make_api(closed_base).info("https://x", kNever).error(),
              (Error{.message = std::string(kUnreachable), .status = std::nullopt, .cancelled = false}))
        << "closed port";
    FakeService service;
    const std::string without_scheme = service.base().substr(std::string_view("http://").size());
    // Each of these bases fails parse_http_url before anything is sent. The final count of zero
    // requests at the server proves nothing went out.
    for (const std::string& base :
         {std::string("not a url"), without_scheme, "ftp://" + without_scheme, std::string("http:")}) {
        EXPECT_EQ(make_api(base).info("https://x", kNever).error(),
                  (Error{.message = std::string(kUnreachable), .status = std::nullopt, .cancelled = false}))
            << base;
    }
    EXPECT_EQ(service.server().requests().size(), 0u);
}

TEST(Api, TheWholeRequestHasNinetySecondsOnTheClock) {
    zuv_base::ManualClock clock;
    Options options;
    options.clock = clock.clock();
    FakeService hanging;
    Reply never;
    never.stall_before_head = true;
    hanging.info({never});
    const Api api = make_api(hanging.base(), options);
    auto pending = std::async(std::launch::async, [&] { return api.info("https://x", kNever); });
    // The first deadline registered on the clock is the 90-second total limit. The 15-second
    // connect limit is timed by libcurl, not on this clock.
    ASSERT_EQ(clock.next_deadline(), 90s);
    clock.advance(90s - 1ms);
    // After 90s - 1ms, exactly 1ms of the limit remains and the request is still waiting.
    EXPECT_EQ(clock.pending(), std::vector<std::chrono::milliseconds>{1ms});
    EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
    clock.advance(1ms);
    // The final millisecond ends the request with kTooSlow. It has no status because no answer
    // head arrived.
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    const auto error = pending.get().error();
    EXPECT_EQ(error.message, kTooSlow);
    EXPECT_EQ(error.status, std::nullopt);
}

TEST(Api, CancelAbandonsARequestInFlight) {
    FakeService service;
    Reply never;
    never.stall_before_head = true;
    service.resolve({never});
    const Api api = make_api(service.base());
    const zuv_base::CancelToken token;
    auto pending = std::async(std::launch::async, [&] { return api.resolve(page_request(), token); });
    // Waiting until the server has the request makes sure the cancel strikes mid-flight, not
    // before sending.
    ASSERT_TRUE(service.server().wait_for_requests(FakeService::path(Endpoint::Resolve), 1));
    token.cancel();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    const auto answer = pending.get();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().cancelled);
}

TEST(Api, RequestsRunSideBySide) {
    FakeService service;
    auto gate = std::make_shared<zuv_test::Gate>();
    Reply held = FakeService::ok(FakeService::info_data("held", "P"));
    held.hold = gate;
    // The gate holds the info reply open until the test opens it.
    service.info({held});
    service.resolve({FakeService::ok(FakeService::resolved("u", true))});
    const Api api = make_api(service.base());

    auto slow = std::async(std::launch::async, [&] { return api.info("https://x", kNever); });
    ASSERT_TRUE(service.server().wait_for_requests(FakeService::path(Endpoint::Info), 1));
    // The held preview does not keep a resolve from its answer.
    EXPECT_TRUE(api.resolve(page_request(), kNever));
    gate->open();
    EXPECT_EQ(slow.get().value().title, "held");
}

TEST(Api, ProxiedAndLinkAddresses) {
    // The trailing slash is dropped, so the addresses below contain no double slash.
    const Api api = make_api("https://svc.test/api/v1/");
    // Form encoding writes the space as '+' and percent-encodes ':', '/', '?', '=', '&', '(' and
    // ')'. That keeps the link's own query from splitting the proxy query.
    EXPECT_EQ(api.proxied("https://cdn/v?a=1&b=2", "My video (1)/x=y.mp4"),
              "https://svc.test/api/v1/download-video/stream?url=https%3A%2F%2Fcdn%2Fv%3Fa%3D1%26b%3D2"
              "&filename=My+video+%281%29%2Fx%3Dy.mp4");
    // "é" is the two UTF-8 bytes C3 A9, each encoded on its own. "*-._" stay as they are and "~"
    // becomes %7E.
    EXPECT_EQ(api.proxied("u", "é*-._~"),
              "https://svc.test/api/v1/download-video/stream?url=u&filename=%C3%A9*-._%7E")
        << "each UTF-8 byte is encoded on its own";

    // Only a leading '/' makes a path absolute, so the empty text comes back empty.
    EXPECT_EQ(api.link(""), "");
    EXPECT_EQ(api.link("/media/1.mp4"), "https://svc.test/api/v1/media/1.mp4");
    EXPECT_EQ(api.link("https://cdn/1.mp4"), "https://cdn/1.mp4");
    // A relative path without a leading '/' is returned unchanged rather than joined to the base.
    EXPECT_EQ(api.link("media/1.mp4"), "media/1.mp4");
}

}  // namespace
