// The HTTP client against the scripted loopback server.

#include "zuv/net/http.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "zuv/test/clock.hpp"
#include "zuv/test/http_server.hpp"
#include "zuv/test/sockets.hpp"
#include "zuv/test/support.hpp"
#include "zuv/test/tls_proxy.hpp"

namespace zuv_net {
namespace {

using namespace std::chrono_literals;
using zuv_test::HttpServer;
using zuv_test::pending_is;
using zuv_test::RecordedRequest;
using zuv_test::Reply;
using zuv_test::ScopedEnv;
using zuv_test::Waits;

// Throws when the client cannot be built, so each caller gets a ready Client by value and the test
// fails on the exception.
Client make_client(Options options = {}) {
    auto client = Client::create(std::move(options));
    if (!client) throw std::runtime_error(client.error());
    return std::move(*client);
}

// Builds default Options changed by one lambda, so a test names only the fields it sets.
Options with(const std::function<void(Options&)>& change) {
    Options options;
    change(options);
    return options;
}

// The method stays at Request's default; tests that need POST or HEAD set it afterwards.
Request get(std::string url, std::vector<Header> headers = {}) {
    Request request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    return request;
}

// Builds a default Reply changed by one lambda, so a route states only what differs.
Reply reply_with(const std::function<void(Reply&)>& change) {
    Reply reply;
    change(reply);
    return reply;
}

// Records what the sink saw, in order.
struct Recorder {
    std::vector<std::string> events;  // "response" and "data" (consecutive chunks count once)
    // Each Response handed to on_response, in call order; the tests expect exactly one.
    std::vector<Response> responses;
    std::string body;
    // What on_response returns; false asks the client to stop after the head.
    bool accept_response = true;
    // What on_data returns; false asks the client to stop during the body.
    bool accept_data = true;

    Sink sink() {
        return Sink{.on_response =
                        [this](const Response& response) {
                            responses.push_back(response);
                            events.emplace_back("response");
                            return accept_response;
                        },
                    .on_data =
                        [this](std::span<const char> data) {
                            // Back-to-back chunks count as one "data" event, so expected event
                            // lists do not depend on how the body was split. An empty body adds no
                            // event only if on_data is never called.
                            if (events.empty() || events.back() != "data") events.emplace_back("data");
                            body.append(data.data(), data.size());
                            return accept_data;
                        }};
    }
};

// A body that is the same on every run: byte i is 'a' + i % 26. So pattern(600) is exactly the
// first 600 bytes of pattern(1000), and a cut body can be compared against a shorter pattern.
std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// The Host value expected on the wire: the loopback address and the server's port.
std::string host_of(const HttpServer& server) {
    return "127.0.0.1:" + std::to_string(server.port());
}

// A request run on a thread of its own while the test moves a manual clock; counts the body bytes.
class Background {
  public:
    // The task captures the client by reference and this, so the client must outlive the
    // Background, and the Background must not move while the request runs.
    Background(Client& client, Request request, zuv_base::CancelToken token = {},
               std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
        result_ =
            std::async(std::launch::async, [&client, request = std::move(request), token, timeout, this] {
                // There is no on_response callback; only the number of body bytes is watched.
                const Sink sink{.on_response = {}, .on_data = [this](std::span<const char> data) {
                                    // Written on the request thread while the test thread reads it
                                    // through received(), hence the atomic.
                                    received_ += data.size();
                                    return true;
                                }};
                return client.perform(request, sink, token, timeout);
            });
    }
    [[nodiscard]] std::size_t received() const { return received_; }
    // Polls without blocking, so a test can assert that the request is still running before it
    // moves the clock.
    [[nodiscard]] bool done() const { return result_.wait_for(0ms) == std::future_status::ready; }
    // The result; fails the test when it does not come within a generous patience.
    std::expected<Response, Failure> result() {
        // The 10 s is real time, separate from any manual clock the client runs on.
        EXPECT_EQ(result_.wait_for(10s), std::future_status::ready);
        // get consumes the shared state of the future, so result is called once per Background.
        return result_.get();
    }

  private:
    // Declared before result_, so it is destroyed after it. Destroying a future from std::async
    // waits for the task, so the sink never writes to a destroyed counter.
    std::atomic<std::size_t> received_{0};
    std::future<std::expected<Response, Failure>> result_;
};

// ---- what goes on the wire

TEST(HttpClient, SendsHeadersAsGivenWithoutRefererOrEncoding) {
    HttpServer server;
    server.route("/start", Reply::redirect("/media?x=1"));
    server.route("/media", Reply::text(200, "body", "video/mp4"));
    Client client = make_client();
    Recorder recorder;
    // One redirect sits between the request and the body, so the caller's headers are checked on
    // both hops.
    const auto result = client.perform(
        get(server.url("/start"), {{"X-Second", "2"}, {"X-First", "1 and more"}, {"X-Empty", ""}}),
        recorder.sink(), {});
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->url, server.url("/media?x=1"));
    EXPECT_EQ(result->redirects, 1);
    EXPECT_EQ(recorder.body, "body");

    const auto followed = server.requests("/media");
    ASSERT_EQ(followed.size(), 1u);
    // The client adds only Host and Accept ahead of the caller's headers. It keeps their order and
    // the empty value, and adds no Referer or Accept-Encoding.
    const std::vector<std::pair<std::string, std::string>> expected = {{"Host", host_of(server)},
                                                                       {"Accept", "*/*"},
                                                                       {"X-Second", "2"},
                                                                       {"X-First", "1 and more"},
                                                                       {"X-Empty", ""}};
    EXPECT_EQ(followed[0].headers, expected) << followed[0].raw_head;
    EXPECT_EQ(followed[0].target, "/media?x=1");
    // The first hop carries the same headers, so following the redirect changes only the target.
    EXPECT_EQ(server.requests("/start").at(0).headers, expected);
}

TEST(HttpClient, SendsTheUserAgentOnlyWhenTheRequestHasNone) {
    struct Case {
        const char* name;
        std::string option;
        std::vector<Header> headers;
        std::optional<std::string> sent;
    };
    // A User-Agent header in any letter case overrides the option, and an empty option sends no
    // User-Agent at all.
    const Case cases[] = {
        {.name = "no option, no header", .option = "", .headers = {}, .sent = std::nullopt},
        {.name = "option", .option = "zuv-desktop/1.1.0", .headers = {}, .sent = "zuv-desktop/1.1.0"},
        {.name = "header wins",
         .option = "zuv-desktop/1.1.0",
         .headers = {{"user-agent", "Mine/2"}},
         .sent = "Mine/2"},
        {.name = "header without option",
         .option = "",
         .headers = {{"User-Agent", "Mine/2"}},
         .sent = "Mine/2"},
    };
    for (const Case& c : cases) {
        HttpServer server;
        server.route("/ua", Reply::text(200, "ok"));
        Client client = make_client(with([&](Options& o) { o.user_agent = c.option; }));
        std::string body;
        ASSERT_TRUE(client.fetch(get(server.url("/ua"), c.headers), body, {})) << c.name;
        const auto request = server.requests("/ua").at(0);
        EXPECT_EQ(request.header("User-Agent"), c.sent) << c.name;
        // Both spellings are counted, so a header added by the option next to the caller's own
        // would show as two.
        const auto agents = std::ranges::count_if(request.headers, [](const auto& h) {
            return h.first == "User-Agent" || h.first == "user-agent";
        });
        EXPECT_EQ(agents, c.sent ? 1 : 0) << c.name;
    }
}

TEST(HttpClient, PostsTheBodyExactly) {
    HttpServer server;
    server.route("/api", Reply::text(201, R"({"data":1})", "application/json"));
    Client client = make_client();
    Request request = get(server.url("/api"), {{"Content-Type", "application/json"}});
    request.method = "POST";
    // A real zero byte sits inside the body, followed by more text, so the body must be sent by
    // its length and not cut at the first zero.
    request.body = std::string(R"({"url":"a b","n":"\u0000"})") + std::string(1, '\0') + "tail";
    std::string body;
    const auto result = client.fetch(request, body, {});
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->status, 201);
    EXPECT_EQ(body, R"({"data":1})");
    const auto received = server.requests("/api").at(0);
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.body, request.body);
    EXPECT_EQ(received.header("Content-Type"), "application/json");
    // Content-Type appears once: the client adds none of its own next to the caller's.
    const auto types =
        std::ranges::count_if(received.headers, [](const auto& h) { return h.first == "Content-Type"; });
    EXPECT_EQ(types, 1) << received.raw_head;
}

TEST(HttpClient, RefusesHeadersThatWouldBreakTheRequest) {
    HttpServer server;
    server.route("/x", Reply::text(200, "ok"));
    Client client = make_client();
    // Each entry breaks the request in another way: CR LF inside a value, a space in a name, an
    // empty name, or a zero byte in a value.
    const std::vector<Header> refused[] = {
        {{"X-Injected", "a\r\nX-Evil: 1"}},
        {{"Bad Name", "v"}},
        {{"", "v"}},
        {{"X-Nul", std::string("a\0b", 3)}},
    };
    for (const auto& headers : refused) {
        Recorder recorder;
        const auto result = client.perform(get(server.url("/x"), headers), recorder.sink(), {});
        ASSERT_FALSE(result) << headers[0].name;
        EXPECT_EQ(result.error().kind, FailKind::BadRequest) << headers[0].name;
        // The failure text names the header but does not quote its value.
        EXPECT_EQ(result.error().text, "bad header " + headers[0].name);
    }
    // No request reached the server, so each header is refused before anything is sent.
    EXPECT_EQ(server.requests().size(), 0u);
}

// ---- the response and its body

TEST(HttpClient, DeliversTheFinalAnswerOnceBeforeItsBody) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Reply>> routes;
        std::string method;
        long max_redirects;
        int status;
        std::string body;
        long redirects;
        std::optional<std::string> redirect_to;  // path on the server
        std::string final_path;
    };
    // The redirect has its own header and body. This lets a case show they are dropped when the
    // redirect is followed, and kept when it is not.
    Reply first_hop = Reply::redirect("/b", 301);
    first_hop.headers.emplace_back("X-Hop", "1");
    first_hop.body = "moved";
    Reply final_answer = Reply::text(200, "final");
    final_answer.headers.emplace_back("X-Final", "yes");
    // The comma operator first copies the final answer, then sets the interim statuses the server
    // sends before it.
    const Reply with_continue = reply_with([&](Reply& r) { r = final_answer, r.interim = {100}; });
    const Reply with_hints = reply_with([&](Reply& r) { r = final_answer, r.interim = {103, 100}; });
    Reply no_content = final_answer;
    no_content.status = 204;
    no_content.body.clear();
    Reply empty = final_answer;
    empty.body.clear();

    const Case cases[] = {
        {.name = "after redirects",
         .routes = {{"/a", first_hop}, {"/b", Reply::redirect("/c", 307)}, {"/c", final_answer}},
         .method = "GET",
         .max_redirects = 10,
         .status = 200,
         .body = "final",
         .redirects = 2,
         .redirect_to = std::nullopt,
         .final_path = "/c"},
        {.name = "after 100 Continue",
         .routes = {{"/a", with_continue}},
         .method = "GET",
         .max_redirects = 10,
         .status = 200,
         .body = "final",
         .redirects = 0,
         .redirect_to = std::nullopt,
         .final_path = "/a"},
        {.name = "after early hints",
         .routes = {{"/a", with_hints}},
         .method = "GET",
         .max_redirects = 10,
         .status = 200,
         .body = "final",
         .redirects = 0,
         .redirect_to = std::nullopt,
         .final_path = "/a"},
        {.name = "redirect not followed",
         .routes = {{"/a", first_hop}},
         .method = "GET",
         .max_redirects = 0,
         .status = 301,
         .body = "moved",
         .redirects = 0,
         .redirect_to = "/b",
         .final_path = "/a"},
        {.name = "no content",
         .routes = {{"/a", no_content}},
         .method = "GET",
         .max_redirects = 10,
         .status = 204,
         .body = "",
         .redirects = 0,
         .redirect_to = std::nullopt,
         .final_path = "/a"},
        {.name = "empty body",
         .routes = {{"/a", empty}},
         .method = "GET",
         .max_redirects = 10,
         .status = 200,
         .body = "",
         .redirects = 0,
         .redirect_to = std::nullopt,
         .final_path = "/a"},
        {.name = "HEAD",
         .routes = {{"/a", final_answer}},
         .method = "HEAD",
         .max_redirects = 10,
         .status = 200,
         .body = "",
         .redirects = 0,
         .redirect_to = std::nullopt,
         .final_path = "/a"},
    };
    // Every case gets a fresh server and a client with its own redirect limit.
    for (const Case& c : cases) {
        HttpServer server;
        for (const auto& [path, reply] : c.routes) server.route(path, reply);
        Client client = make_client(with([&](Options& o) { o.max_redirects = c.max_redirects; }));
        Recorder recorder;
        Request request = get(server.url("/a"));
        request.method = c.method;
        const auto result = client.perform(request, recorder.sink(), {});
        ASSERT_TRUE(result) << c.name << ": " << result.error().text;
        // An empty body, including the HEAD and 204 cases, must give no "data" event, so on_data
        // is not called at all.
        const std::vector<std::string> events = c.body.empty() ? std::vector<std::string>{"response"}
                                                               : std::vector<std::string>{"response", "data"};
        EXPECT_EQ(recorder.events, events) << c.name;
        // Interim answers and followed redirects never reach on_response; only the final block
        // does.
        ASSERT_EQ(recorder.responses.size(), 1u) << c.name;
        const Response& seen = recorder.responses[0];
        EXPECT_EQ(seen.status, c.status) << c.name;
        EXPECT_EQ(result->status, c.status) << c.name;
        EXPECT_EQ(recorder.body, c.body) << c.name;
        EXPECT_EQ(seen.redirects, c.redirects) << c.name;
        EXPECT_EQ(seen.url, server.url(c.final_path)) << c.name;
        // redirect_url is set only when a redirect is left unfollowed, as with max_redirects 0. It
        // then holds the Location resolved to a full address.
        EXPECT_EQ(seen.redirect_url, c.redirect_to ? std::optional(server.url(*c.redirect_to)) : std::nullopt)
            << c.name;
        // Headers of the final block only.
        EXPECT_EQ(seen.header("X-Hop") != nullptr, c.status == 301) << c.name;
        // Header lookup ignores case: "x-final" finds "X-Final".
        EXPECT_EQ(seen.header("x-final") != nullptr, c.status != 301) << c.name;
    }
}

// cut_after 0 closes the connection right after the head, and stall_after 0 holds the body back.
// In both cases on_response must still get the complete head.
TEST(HttpClient, DeliversTheAnswerWhenItsHeadIsCompleteBeforeAnyBodyByte) {
    HttpServer server;
    Reply cut = Reply::text(403, pattern(100));
    cut.cut_after = 0;
    Reply held = Reply::text(403, pattern(100));
    held.stall_after = 0;
    server.route("/cut", cut);
    server.route("/held", held);
    server.route("/hop", Reply::redirect("/held"));
    // A clock that nobody moves: no guard of the client ends these requests.
    zuv_base::ManualClock clock;
    // No one moves this clock, so the 30 s stall guard never fires. Only the sink's refusal, or
    // the cancel below, can end these requests.
    Client client = make_client(with([&](Options& o) { o.stall_timeout = 30s, o.clock = clock.clock(); }));

    // A body cut before its first byte: the answer reached the sink all the same.
    Recorder taken;
    // The body is promised 100 bytes and none arrive, so the result is Partial, yet the answer was
    // already delivered.
    const auto result = client.perform(get(server.url("/cut")), taken.sink(), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, FailKind::Partial) << result.error().text;
    EXPECT_EQ(taken.events, std::vector<std::string>{"response"});
    ASSERT_EQ(taken.responses.size(), 1u);
    EXPECT_EQ(taken.responses[0].status, 403);
    ASSERT_NE(taken.responses[0].header("Content-Length"), nullptr);
    EXPECT_EQ(taken.responses[0].header("Content-Length")->value, "100");

    // A body held back, also behind a redirect: refusing the answer ends the request at once.
    for (const char* path : {"/held", "/hop"}) {
        zuv_base::CancelToken stop;
        Recorder refused;
        refused.accept_response = false;
        // Runs on another thread, so a request that hangs makes the real-time wait fail instead of
        // blocking the test.
        auto pending = std::async(
            std::launch::async, [&] { return client.perform(get(server.url(path)), refused.sink(), stop); });
        // The 10 s is real time; refusing the head must end the request well before that.
        const bool ended = pending.wait_for(10s) == std::future_status::ready;
        stop.cancel();  // ends a request that waited for the body after all
        EXPECT_TRUE(ended) << path;
        const auto stopped = pending.get();
        ASSERT_FALSE(stopped) << path;
        EXPECT_EQ(stopped.error().kind, FailKind::Aborted) << path << ": " << stopped.error().text;
        EXPECT_EQ(refused.events, std::vector<std::string>{"response"}) << path;
        // Through "/hop" the refused answer is still the 403 of "/held", since redirects are
        // followed before the sink sees anything.
        EXPECT_EQ(refused.responses.at(0).status, 403) << path;
    }
}

TEST(HttpClient, KeepsHeaderNamesAndOrderAndFindsTheLastOfTwins) {
    HttpServer server;
    Reply reply = Reply::text(200, "x", "video/webm");
    reply.headers.emplace_back("ETag", "\"v1\"");
    reply.headers.emplace_back("x-twin", "first");
    reply.headers.emplace_back("X-Twin", "second");
    server.route("/h", reply);
    Client client = make_client();
    std::string body;
    const auto result = client.fetch(get(server.url("/h")), body, {});
    ASSERT_TRUE(result) << result.error().text;
    std::vector<std::string> names;
    for (const auto& header : result->headers) names.push_back(header.name);
    // Names keep the letter case the server used, with twins and their order, as sent.
    EXPECT_EQ(names,
              (std::vector<std::string>{"Content-Type", "ETag", "x-twin", "X-Twin", "Content-Length"}));
    // Lookup ignores letter case.
    ASSERT_NE(result->header("etag"), nullptr);
    EXPECT_EQ(result->header("etag")->value, "\"v1\"");
    // With two headers of one name, lookup returns the later one.
    EXPECT_EQ(result->header("X-TWIN")->value, "second");
    // An absent name gives a null pointer, not an empty header.
    EXPECT_EQ(result->header("Missing"), nullptr);
}

TEST(HttpClient, StopsWhenACallbackSaysSo) {
    HttpServer server;
    server.route("/big", Reply::text(200, pattern(100'000)));
    Client client = make_client();

    Recorder refuse_head;
    refuse_head.accept_response = false;
    // A false from on_response ends the request with Aborted before any body byte reaches the
    // sink.
    const auto refused = client.perform(get(server.url("/big")), refuse_head.sink(), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FailKind::Aborted);
    EXPECT_EQ(refuse_head.events, std::vector<std::string>{"response"});

    Recorder refuse_body;
    refuse_body.accept_data = false;
    const auto stopped = client.perform(get(server.url("/big")), refuse_body.sink(), {});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, FailKind::Aborted);
    // A false from on_data stops the transfer before all 100000 bytes arrive.
    EXPECT_LT(refuse_body.body.size(), 100'000u);
}

TEST(HttpClient, FetchCollectsASmallBodyUpToItsCap) {
    HttpServer server;
    server.route("/ten", Reply::text(200, "0123456789"));
    Client client = make_client();
    std::string body;
    // The cap is inclusive: a 10-byte body fits a cap of 10.
    const auto fits = client.fetch(get(server.url("/ten")), body, {}, 10);
    ASSERT_TRUE(fits) << fits.error().text;
    EXPECT_EQ(body, "0123456789");

    const auto too_big = client.fetch(get(server.url("/ten")), body, {}, 9);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().kind, FailKind::Aborted);
    // One byte over the cap aborts, with a text that names the cap.
    EXPECT_EQ(too_big.error().text, "the answer is larger than 9 bytes");
}

TEST(HttpClient, ACutBodyWithAKnownLengthIsPartialWithEveryByteDelivered) {
    HttpServer server;
    // The server sends 600 of the 1000 bytes it promised, then closes.
    server.route("/cut", reply_with([](Reply& r) { r.body = pattern(1000), r.cut_after = 600; }));
    Client client = make_client();
    Recorder recorder;
    const auto result = client.perform(get(server.url("/cut")), recorder.sink(), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, FailKind::Partial) << result.error().text;
    // Every byte that arrived reaches the sink before the request fails as Partial.
    EXPECT_EQ(recorder.body, pattern(600));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"response", "data"}));
}

// ---- time: stalls, time-outs, stops

TEST(HttpClient, StallGuardCountsFromTheLastByteOnTheClock) {
    zuv_base::ManualClock clock;
    HttpServer server;
    auto gate = std::make_shared<zuv_test::Gate>();
    server.route("/s",
                 reply_with([&](Reply& r) { r.body = pattern(100), r.hold = gate, r.stall_after = 30; }));
    Client client = make_client(with([&](Options& o) { o.stall_timeout = 60s, o.clock = clock.clock(); }));
    // The request starts on its own thread; the server holds its answer until the gate opens.
    Background request(client, get(server.url("/s")));

    // Waiting for the answer: 40 of the 60 seconds pass without a byte.
    ASSERT_EQ(clock.next_deadline(), 60s);
    // 40 of the stall guard's 60 s pass with no byte, leaving 20 s.
    clock.advance(40s);
    EXPECT_TRUE(pending_is(clock, {20s}));
    // The head and 30 bytes arrive: the guard counts afresh from them.
    gate->open();
    // Once the head and 30 bytes arrive, the pending wait is back to the full 60 s. The stall
    // guard counts from the last byte, not from the start. wait_for polls in real time.
    ASSERT_TRUE(zuv_test::wait_for([&] { return request.received() == 30 && clock.pending() == Waits{60s}; }))
        << request.received() << " bytes";
    // At 59 s after the last byte, 1 s remains and the request is still running.
    clock.advance(59s);
    EXPECT_TRUE(pending_is(clock, {1s}));
    EXPECT_FALSE(request.done());
    // The last second runs out, so the request fails as Stalled. The server stalls after 30 bytes,
    // so no more arrive.
    clock.advance(1s);
    const auto result = request.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, FailKind::Stalled) << result.error().text;
    EXPECT_EQ(request.received(), 30u);
}

TEST(HttpClient, TotalTimeoutCountsFromTheStartOnTheClock) {
    zuv_base::ManualClock clock;
    HttpServer server;
    auto gate = std::make_shared<zuv_test::Gate>();
    server.route("/slow",
                 reply_with([&](Reply& r) { r.body = pattern(100), r.hold = gate, r.stall_after = 10; }));
    Client client = make_client(with([&](Options& o) { o.total_timeout = 90s, o.clock = clock.clock(); }));
    // The total limit of 90 s is armed at the start, whatever arrives later.
    Background request(client, get(server.url("/slow")));

    ASSERT_EQ(clock.next_deadline(), 90s);
    clock.advance(50s);
    // Bytes arriving do not move the limit.
    gate->open();
    // 10 bytes arrive at 50 s, yet 40 s remain: arriving data does not push the total limit back.
    ASSERT_TRUE(zuv_test::wait_for([&] { return request.received() == 10; }));
    EXPECT_TRUE(pending_is(clock, {40s}));
    clock.advance(39s);
    EXPECT_FALSE(request.done());
    clock.advance(1s);
    const auto result = request.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, FailKind::TimedOut) << result.error().text;
    // The text gives the limit in milliseconds: 90 s shows as 90000.
    EXPECT_EQ(result.error().text, "timed out after 90000 ms");

    // A request's own limit takes the place of the client's.
    Background limited(client, get(server.url("/slow")), {}, 20s);
    // The request's own 20 s replaces the client's 90 s: the next deadline is 20 s away.
    ASSERT_EQ(clock.next_deadline(), 20s);
    clock.advance(20s);
    const auto limited_result = limited.result();
    ASSERT_FALSE(limited_result);
    EXPECT_EQ(limited_result.error().kind, FailKind::TimedOut) << limited_result.error().text;
    EXPECT_EQ(limited_result.error().text, "timed out after 20000 ms");
}

TEST(HttpClient, CancelWakesTheWaitAtOnce) {
    HttpServer server;
    server.route("/held",
                 reply_with([](Reply& r) { r.body = "late", r.hold = std::make_shared<zuv_test::Gate>(); }));
    // A held answer on a clock that nobody moves: only the stop can end these requests.
    zuv_base::ManualClock clock;
    Client client = make_client(with([&](Options& o) { o.stall_timeout = 60s, o.clock = clock.clock(); }));
    // Three rounds on one client show that each cancel ends its request, and that the client keeps
    // serving new ones.
    for (std::size_t round = 1; round <= 3; ++round) {
        zuv_base::CancelToken token;
        Background request(client, get(server.url("/held")), token);
        // Waits until the server has this round's request, so the cancel reaches a request in
        // flight.
        ASSERT_TRUE(server.wait_for_requests("/held", round));
        // The stall guard is armed and is the only pending wait, so only the cancel can end the
        // request.
        ASSERT_TRUE(pending_is(clock, {60s})) << "round " << round;
        token.cancel();
        const auto result = request.result();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, FailKind::Cancelled) << "round " << round;
        EXPECT_EQ(request.received(), 0u);
    }

    // A token that has fired already sends nothing.
    zuv_base::CancelToken fired;
    fired.cancel();
    Recorder recorder;
    // A token that has already fired fails the request before it is sent: the server's count stays
    // at 3.
    const auto again = client.perform(get(server.url("/held")), recorder.sink(), fired);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, FailKind::Cancelled);
    EXPECT_EQ(server.count("/held"), 3u);
}

// ---- redirects and schemes

TEST(HttpClient, RedirectLimitsAndSchemes) {
    struct Case {
        const char* name;
        std::string protocols;
        long max_redirects;
        std::string url_path;  // on the server; empty: the address below
        std::string address;
        FailKind kind;
        std::size_t requests;
    };
    HttpServer server;
    server.route("/loop", Reply::redirect("/loop"));
    server.route("/to-ftp", Reply::redirect("ftp://127.0.0.1:21/file"));
    server.route("/to-https", Reply::redirect("https://127.0.0.1:1/file"));
    // With max_redirects 3 on a self-redirect, the server gets 4 requests, the first plus 3
    // followed, before the client fails.
    const Case cases[] = {
        {.name = "too many redirects",
         .protocols = "http,https",
         .max_redirects = 3,
         .url_path = "/loop",
         .address = "",
         .kind = FailKind::TooManyRedirects,
         .requests = 4},
        {.name = "redirect to ftp",
         .protocols = "http,https",
         .max_redirects = 10,
         .url_path = "/to-ftp",
         .address = "",
         .kind = FailKind::RedirectProtocol,
         .requests = 1},
        {.name = "http refused from the start",
         .protocols = "https",
         .max_redirects = 5,
         .url_path = "/loop",
         .address = "",
         .kind = FailKind::BadRequest,
         .requests = 0},
        {.name = "not an address",
         .protocols = "http,https",
         .max_redirects = 5,
         .url_path = "",
         .address = "http://[::1",
         .kind = FailKind::BadRequest,
         .requests = 0},
        {.name = "other scheme from the start",
         .protocols = "http,https",
         .max_redirects = 5,
         .url_path = "",
         .address = "file:///etc/passwd",
         .kind = FailKind::BadRequest,
         .requests = 0},
        // libcurl alone would send it as plain http.
        {.name = "no scheme",
         .protocols = "http,https",
         .max_redirects = 5,
         .url_path = "",
         .address = host_of(server) + "/loop",
         .kind = FailKind::BadRequest,
         .requests = 0},
        {.name = "NUL in the authority",
         .protocols = "http,https",
         .max_redirects = 5,
         .url_path = "",
         .address = "http://" + host_of(server) + std::string("\0@a.example/loop", 16),
         .kind = FailKind::BadRequest,
         .requests = 0},
    };
    // The server is shared by all cases, so before holds the running total, and each case counts
    // only its own requests.
    std::size_t before = 0;
    for (const Case& c : cases) {
        // A fresh client per case, with the case's protocols and redirect limit.
        Client client = make_client(
            with([&](Options& o) { o.protocols = c.protocols, o.max_redirects = c.max_redirects; }));
        Recorder recorder;
        const std::string url = c.url_path.empty() ? c.address : server.url(c.url_path);
        const auto result = client.perform(get(url), recorder.sink(), {});
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << result.error().text;
        EXPECT_EQ(server.requests().size() - before, c.requests) << c.name;
        // No case delivers a response event, so each failure comes before any final answer.
        EXPECT_TRUE(recorder.events.empty()) << c.name;
        before = server.requests().size();
    }
}

// ---- failure texts

TEST(HttpClient, FailureTextsNameNoAddress) {
    // A port bound without listening, held for the whole test: every connection to it is refused, and no
    // other test can take it meanwhile.
    const zuv_test::LoopbackSocket refusing = zuv_test::bind_loopback();
    // The socket must exist for the refused cases to mean anything.
    ASSERT_TRUE(refusing.fd);
    const std::uint16_t closed_port = refusing.port;
    HttpServer server;
    const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port) + "/media.mp4";
    // Another host name than the first request's, so that only the redirect's address can hide it.
    server.route("/away", Reply::redirect("http://localhost:" + std::to_string(closed_port) + "/media.mp4"));
    server.route("/loop", Reply::redirect("/loop"));
    // The server never sends a head for this path, so only the total limit ends the request.
    server.route("/slow", reply_with([](Reply& r) { r.stall_before_head = true; }));

    struct Case {
        const char* name;
        std::string url;
        FailKind kind;
    };
    const Case cases[] = {
        {.name = "refused", .url = closed, .kind = FailKind::Connect},
        {.name = "refused by name",
         .url = "http://localhost:" + std::to_string(closed_port) + "/m",
         .kind = FailKind::Connect},
        {.name = "refused after a redirect", .url = server.url("/away"), .kind = FailKind::Connect},
        {.name = "too many redirects", .url = server.url("/loop"), .kind = FailKind::TooManyRedirects},
        {.name = "timed out", .url = server.url("/slow"), .kind = FailKind::TimedOut},
    };
    // The limit on the whole request runs on a clock of the test's own, moved once the request waits.
    zuv_base::ManualClock clock;
    // One client for all cases, with a redirect limit of 2 and a total limit of 90 s on the test's
    // clock.
    Client client = make_client(
        with([&](Options& o) { o.max_redirects = 2, o.total_timeout = 90s, o.clock = clock.clock(); }));
    for (const Case& c : cases) {
        Background request(client, get(c.url));
        // For the time-out case, the test waits until the server holds the request and the 90 s
        // limit is armed, then moves the clock the full 90 s.
        if (c.kind == FailKind::TimedOut) {
            ASSERT_TRUE(server.wait_for_requests("/slow", 1));
            ASSERT_TRUE(pending_is(clock, {90s}));
            clock.advance(90s);
        }
        const auto result = request.result();
        ASSERT_FALSE(result) << c.name;
        const std::string& text = result.error().text;
        EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << text;
        EXPECT_FALSE(text.empty()) << c.name;
        // The failure text must hold no host, port, scheme or path of any address involved,
        // including the redirect's target.
        for (const std::string& part :
             {std::string("127.0.0.1"), std::string("localhost"), std::to_string(closed_port),
              std::to_string(server.port()), std::string("http://"), std::string("/media.mp4")})
            EXPECT_EQ(text.find(part), std::string::npos) << c.name << ": \"" << text << "\" holds " << part;
    }
}

// ---- environment: proxies and certificates

TEST(HttpClient, HonoursUpperCaseHttpProxyAndNoProxy) {
    HttpServer origin;
    HttpServer proxy;
    HttpServer lower_proxy;
    origin.route("/m", Reply::text(200, "direct"));
    const std::string url = origin.url("/m");
    // The proxies route the origin's absolute address as their path, as a proxy is asked for it.
    proxy.route(url, Reply::text(200, "via proxy"));
    lower_proxy.route(url, Reply::text(200, "via lower-case proxy"));

    struct Case {
        const char* name;
        std::optional<std::string> upper;
        std::optional<std::string> lower;
        std::optional<std::string> no_proxy;
        std::string body;
    };
    const Case cases[] = {
        {.name = "upper case only",
         .upper = proxy.url(""),
         .lower = std::nullopt,
         .no_proxy = std::nullopt,
         .body = "via proxy"},
        {.name = "lower case wins",
         .upper = proxy.url(""),
         .lower = lower_proxy.url(""),
         .no_proxy = std::nullopt,
         .body = "via lower-case proxy"},
        {.name = "NO_PROXY",
         .upper = proxy.url(""),
         .lower = std::nullopt,
         .no_proxy = "127.0.0.1",
         .body = "direct"},
        {.name = "none",
         .upper = std::nullopt,
         .lower = std::nullopt,
         .no_proxy = std::nullopt,
         .body = "direct"},
    };
    // The other proxy variables are cleared for the whole test, so only each case's variables
    // decide the route.
    const ScopedEnv no_all("ALL_PROXY", std::nullopt), no_all_lower("all_proxy", std::nullopt),
        no_lower_no("no_proxy", std::nullopt);
    for (const Case& c : cases) {
        // Each case sets or clears both spellings of the proxy variable and NO_PROXY for its own
        // scope, before its client is made.
        const ScopedEnv upper("HTTP_PROXY", c.upper), lower("http_proxy", c.lower),
            no("NO_PROXY", c.no_proxy);
        Client client = make_client();
        std::string body;
        const auto result = client.fetch(get(url), body, {});
        ASSERT_TRUE(result) << c.name << ": " << result.error().text;
        EXPECT_EQ(body, c.body) << c.name;
    }
    // The proxy was asked in absolute form.
    ASSERT_EQ(proxy.requests().size(), 1u);
    // The target is the full origin address, and Host names the origin, not the proxy.
    EXPECT_EQ(proxy.requests()[0].target, url);
    EXPECT_EQ(proxy.requests()[0].header("Host"), host_of(origin));
}

TEST(HttpClient, VerifiesTlsWithTheCertificatesOfSslCertFile) {
    zuv_test::TempDir dir;
    const zuv_test::TestCa ca(dir.path());
    HttpServer backend;
    backend.route("/release", Reply::text(200, "over tls"));
    // A TLS proxy in front of the backend, set through HTTPS_PROXY. The host name in the URL is
    // reached only through that proxy.
    const zuv_test::TlsProxy tunnel(ca, backend.port());
    const ScopedEnv proxy("HTTPS_PROXY", tunnel.url()), lower("https_proxy", std::nullopt),
        no_proxy("NO_PROXY", std::nullopt), no_proxy_lower("no_proxy", std::nullopt);
    const std::string url = "https://media.example/release";
    // Only https is allowed, so the request cannot fall back to plain http.
    Client client = make_client(with([](Options& o) { o.protocols = "https"; }));

    {
        // The CA's certificate file is the trusted store for this block.
        const ScopedEnv trusted("SSL_CERT_FILE", ca.cert_file().string());
        Recorder recorder;
        const auto result = client.perform(get(url), recorder.sink(), {});
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(result->status, 200);  // the tunnel's own answer is not taken for the server's
        EXPECT_EQ(recorder.body, "over tls");
        EXPECT_EQ(result->url, url);
    }
    {
        // The trusted file does not exist and the certificate directory is set to the temporary
        // directory.
        const ScopedEnv untrusted("SSL_CERT_FILE", (dir / "missing.pem").string());
        const ScopedEnv no_dir("SSL_CERT_DIR", dir.path().string());
        Recorder recorder;
        const auto result = client.perform(get(url), recorder.sink(), {});
        ASSERT_FALSE(result);
        // Verification fails as Tls, and the text leaves out the host name.
        EXPECT_EQ(result.error().kind, FailKind::Tls) << result.error().text;
        EXPECT_EQ(result.error().text.find("media.example"), std::string::npos) << result.error().text;
    }
}

// ---- connections

TEST(HttpClient, ReusesConnectionsAndServesRequestsAtOnce) {
    HttpServer server;
    server.route("/a", Reply::text(200, "a"));
    auto gate = std::make_shared<zuv_test::Gate>();
    server.route("/held", reply_with([&](Reply& r) { r.body = "held", r.hold = gate; }));
    Client client = make_client();
    std::string body;
    ASSERT_TRUE(client.fetch(get(server.url("/a")), body, {}));
    ASSERT_TRUE(client.fetch(get(server.url("/a")), body, {}));
    const auto sequential = server.requests("/a");
    // The same connection serves both sequential requests.
    EXPECT_EQ(sequential[0].connection, sequential[1].connection);

    // Two requests of one client at the same time: both in flight before either is answered.
    auto run = [&] {
        // Returns the body on success, or the failure text, so a failure shows up in the
        // comparison below.
        std::string held;
        auto result = client.fetch(get(server.url("/held")), held, {});
        return result ? held : result.error().text;
    };
    auto first = std::async(std::launch::async, run);
    auto second = std::async(std::launch::async, run);
    // Both requests reach the server while the gate is still closed, so one client runs them at
    // the same time and not one after the other.
    const bool both_arrived = server.wait_for_requests("/held", 2);
    // The gate opens before the check, so a failed check cannot leave both threads waiting on a
    // held answer.
    gate->open();
    EXPECT_TRUE(both_arrived);
    EXPECT_EQ(first.get(), "held");
    EXPECT_EQ(second.get(), "held");
}

TEST(HttpClient, OpensSocketsCloseOnExec) {
    HttpServer server;
    // The server stalls after the first body byte, so that none of its own sockets closes while the
    // descriptor table is scanned.
    Reply stalled = Reply::text(200, "ab");
    stalled.stall_after = 1;
    server.route("/a", stalled);
    Client client = make_client();
    std::vector<int> inheritable;
    Sink sink{.on_response =
                  [&](const Response&) {
                      // Scans the process's descriptor table while the client's connection is
                      // open, from inside on_response.
                      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
                          const int fd = std::stoi(entry.path().filename().string());
                          struct stat info {};
                          // Only sockets without the close-on-exec flag are collected; other
                          // descriptors are ignored.
                          if (fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode) &&
                              (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0)
                              inheritable.push_back(fd);
                      }
                      // Refusing the head ends the request once the scan is done, hence Aborted
                      // below.
                      return false;
                  },
              .on_data = {}};
    const auto result = client.perform(get(server.url("/a")), sink, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, FailKind::Aborted) << result.error().text;
    // Any socket left open in the scan without close-on-exec fails the test, whoever opened it.
    EXPECT_TRUE(inheritable.empty()) << inheritable.size() << " sockets without close-on-exec";
}

}  // namespace
}  // namespace zuv_net
