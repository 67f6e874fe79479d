// The scripted server checked with plain libcurl as its client.

#include "zuv/test/http_server.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "zuv/test/support.hpp"
#include "zuv/test/tls_proxy.hpp"

namespace zuv_test {
namespace {

using namespace std::chrono_literals;

struct Result {
    CURLcode code = CURLE_OK;
    // Zero when no response line was received, as after a refused handshake.
    long status = 0;
    std::string head;  // every header line received, interim answers included
    std::string body;
};

// Returning the full byte count tells curl every byte was taken; any other value would abort the
// transfer.
std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// One transfer on `easy` (a fresh handle when none is given), with `setup` adding options.
Result transfer(const std::string& url, const std::function<void(CURL*)>& setup = {}, CURL* easy = nullptr) {
    // Only a handle made here is cleaned up; a passed handle keeps every option set on it,
    // including those of earlier calls, so a caller reusing one must undo what it no longer wants.
    CURL* const own = easy ? nullptr : curl_easy_init();
    CURL* const handle = easy ? easy : own;
    Result result;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals, which matters because some transfers run on std::async
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &result.head);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &result.body);
    if (setup) setup(handle);
    result.code = curl_easy_perform(handle);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
    if (own) curl_easy_cleanup(own);
    return result;
}

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    // The alphabet repeated: pattern(28) is a to z followed by "ab".
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

TEST(HttpServer, RecordsRequestsExactlyAndKeepsTheConnection) {
    HttpServer server;
    server.route("/form", Reply::text(201, "made"));
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "X-First: 1");
    headers = curl_slist_append(headers, "X-Second:   two words  ");
    headers = curl_slist_append(headers, "Accept:");  // curl's default Accept removed

    const Result posted = transfer(
        server.url("/form?a=1&b=2"),
        [&](CURL* h) {
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, "name=value");
        },
        easy);
    // The header list and the POST body would otherwise carry over to the reused handle; HTTPGET
    // switches the method back to GET.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    const Result second = transfer(server.url("/form"), {}, easy);
    long new_connections = -1;
    // This counts connections the last transfer had to open, so 0 means it went over the first
    // request's connection.
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &new_connections);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);

    EXPECT_EQ(posted.code, CURLE_OK);
    EXPECT_EQ(posted.status, 201);
    EXPECT_EQ(posted.body, "made");
    EXPECT_NE(posted.head.find("HTTP/1.1 201 Created\r\n"), std::string::npos) << posted.head;
    EXPECT_NE(posted.head.find("Content-Length: 4\r\n"), std::string::npos) << posted.head;
    EXPECT_EQ(second.code, CURLE_OK);
    EXPECT_EQ(new_connections, 0) << "the second request should reuse the kept-alive connection";

    const auto requests = server.requests("/form");
    ASSERT_EQ(requests.size(), 2u);
    const RecordedRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/form?a=1&b=2");
    EXPECT_EQ(request.path, "/form");
    EXPECT_EQ(request.version, "HTTP/1.1");
    EXPECT_EQ(request.body, "name=value");
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // Values are trimmed of surrounding spaces and kept in arrival order; curl's own
    // Content-Length and Content-Type come after the added headers, and Accept is absent.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", host},
        {"X-First", "1"},
        {"X-Second", "two words"},
        {"Content-Length", "10"},
        {"Content-Type", "application/x-www-form-urlencoded"}};
    EXPECT_EQ(request.headers, expected);
    // The raw head keeps the untrimmed spacing of X-Second and ends with the last header's line
    // break, without the blank line.
    EXPECT_EQ(request.raw_head, "POST /form?a=1&b=2 HTTP/1.1\r\nHost: " + host +
                                    "\r\nX-First: 1\r\nX-Second:   two words  \r\nContent-Length: 10\r\n"
                                    "Content-Type: application/x-www-form-urlencoded\r\n");
    // Lookup by name ignores case.
    EXPECT_EQ(request.header("x-second"), "two words");
    EXPECT_EQ(request.header("X-Missing"), std::nullopt);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[0].connection, requests[1].connection);
    EXPECT_GT(requests[0].connection, 0u);
    EXPECT_EQ(server.count("/form"), 2u);
}

TEST(HttpServer, ReadsAChunkedRequestBody) {
    HttpServer server;
    server.route("/up", Reply::text(200, "ok"));
    // The read callback below builds the same text, so the upload and this copy match byte for
    // byte.
    const std::string body = pattern(100'000);
    std::size_t offset = 0;
    curl_slist* headers = curl_slist_append(nullptr, "Transfer-Encoding: chunked");
    const Result result = transfer(server.url("/up"), [&](CURL* h) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_READDATA, &offset);
        curl_easy_setopt(
            h, CURLOPT_READFUNCTION,
            +[](char* out, std::size_t size, std::size_t count, void* data) -> std::size_t {
                static const std::string source = pattern(100'000);
                auto& at = *static_cast<std::size_t*>(data);
                // Never more than curl's buffer, 7,000 bytes or what is left: 100,000 bytes go out
                // as fourteen pieces of 7,000 and one of 2,000, and then a return of 0 ends the
                // upload.
                const std::size_t n =
                    std::min(size * count, std::min<std::size_t>(7'000, source.size() - at));
                source.copy(out, n, at);
                at += n;
                return n;
            });
    });
    curl_slist_free_all(headers);
    EXPECT_EQ(result.code, CURLE_OK);
    ASSERT_EQ(server.count("/up"), 1u);
    EXPECT_EQ(server.requests("/up")[0].body, body);
}

TEST(HttpServer, ScriptedRepliesComeInOrderAndTheLastRepeats) {
    HttpServer server;
    Reply custom = Reply::text(299, "x");
    custom.reason = "Fine Enough";
    server.script("/seq", {Reply::text(503, "busy"), Reply::redirect("/elsewhere", 307), custom});

    // Four calls walk the script: 503, 307, 299, and the fourth repeats the last entry.
    const Result first = transfer(server.url("/seq"));
    const Result second = transfer(server.url("/seq"));
    const Result third = transfer(server.url("/seq"));
    const Result fourth = transfer(server.url("/seq"));
    // An unrouted path gets 404 and does not count toward /seq.
    const Result unknown = transfer(server.url("/nothing"));

    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.body, "busy");
    EXPECT_NE(first.head.find("HTTP/1.1 503 Service Unavailable\r\n"), std::string::npos) << first.head;
    EXPECT_EQ(second.status, 307);
    EXPECT_NE(second.head.find("Location: /elsewhere\r\n"), std::string::npos) << second.head;
    EXPECT_NE(third.head.find("HTTP/1.1 299 Fine Enough\r\n"), std::string::npos) << third.head;
    EXPECT_EQ(fourth.status, 299);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(server.count("/seq"), 4u);
}

TEST(HttpServer, FramesBodiesAsScripted) {
    struct Case {
        const char* name;
        Reply reply;
        bool raw;  // read the bytes without curl's chunked decoding
        CURLcode code;
        std::string body;
        const char* head_line;  // a line the head must hold, or nullptr
    };
    const std::string text = pattern(10);
    // A reply with the text body and `change` applied.
    const auto scripted = [&text](const std::function<void(Reply&)>& change) {
        Reply reply;
        reply.body = text;
        change(reply);
        return reply;
    };
    // Pieces of 4 split the ten bytes into chunks of 4, 4 and 2, as the raw case's expected body
    // shows.
    const Reply chunked = scripted([](Reply& r) { r.chunked = true, r.piece_size = 4, r.piece_delay = 1ms; });
    const Reply generated = scripted([](Reply& r) {
        // The same formula as pattern, so the 3,000,000 generated bytes can be compared with
        // pattern(3'000'000).
        r.source = [](std::uint64_t offset, std::span<char> out) {
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + (offset + i) % 26);
        };
        r.source_size = 3'000'000;
    });
    // A declared length of 20 for a 10-byte body makes curl report a partial file while keeping
    // the 10 bytes.
    const Reply lying = scripted([](Reply& r) { r.content_length = 20; });
    // Without any length the body ends when the server closes, which the head announces with
    // Connection: close.
    const Reply close_delimited = scripted([](Reply& r) { r.no_content_length = true; });
    // Cutting after 6 bytes drops the connection mid-body, so both the plain and the chunked case
    // end partial with six bytes.
    const Reply cut = scripted([](Reply& r) { r.cut_after = 6; });
    const Reply cut_chunked = scripted([](Reply& r) { r.chunked = true, r.cut_after = 6; });
    // The 103 head reaches the header callback too, so it shows in Result.head.
    const Reply early_hints = scripted([](Reply& r) { r.interim = {103}; });
    const Reply stalled_briefly = scripted([](Reply& r) { r.stall_after = 3, r.stall_for = 5ms; });
    const Case cases[] = {
        {"chunked pieces", chunked, true, CURLE_OK, "4\r\nabcd\r\n4\r\nefgh\r\n2\r\nij\r\n0\r\n\r\n",
         "Transfer-Encoding: chunked\r\n"},
        {"chunked decoded", chunked, false, CURLE_OK, text, nullptr},
        {"generated", generated, false, CURLE_OK, pattern(3'000'000), "Content-Length: 3000000\r\n"},
        {"lying length", lying, false, CURLE_PARTIAL_FILE, text, "Content-Length: 20\r\n"},
        {"close-delimited", close_delimited, false, CURLE_OK, text, "Connection: close\r\n"},
        {"cut", cut, false, CURLE_PARTIAL_FILE, text.substr(0, 6), "Content-Length: 10\r\n"},
        {"cut chunked", cut_chunked, false, CURLE_PARTIAL_FILE, text.substr(0, 6), nullptr},
        {"interim answer", early_hints, false, CURLE_OK, text, "HTTP/1.1 103 Early Hints\r\n"},
        {"stall for a while", stalled_briefly, false, CURLE_OK, text, nullptr},
    };
    for (const Case& c : cases) {
        // A fresh server per case, so no case sees another's requests or connections.
        HttpServer server;
        server.route("/b", c.reply);
        const Result result = transfer(server.url("/b"), [&](CURL* h) {
            // With decoding off curl hands over the chunk framing itself.
            if (c.raw) curl_easy_setopt(h, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
        });
        EXPECT_EQ(result.code, c.code) << c.name << ": " << curl_easy_strerror(result.code);
        EXPECT_TRUE(result.body == c.body) << c.name << ": " << result.body.size() << " bytes";
        if (c.head_line) {
            EXPECT_NE(result.head.find(c.head_line), std::string::npos) << c.name << ": " << result.head;
        }
    }
}

TEST(HttpServer, AnswersExpectContinueBeforeReadingTheBody) {
    HttpServer server;
    server.route("/post", Reply::text(200, "ok"));
    curl_slist* headers = curl_slist_append(nullptr, "Expect: 100-continue");
    const Result result = transfer(server.url("/post"), [&](CURL* h) {
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "payload");
        // Without the server's 100 the body would follow only after this wait, and the test would hang on it.
        curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 60'000L);
    });
    curl_slist_free_all(headers);
    EXPECT_EQ(result.code, CURLE_OK);
    // The interim 100 in the head shows the server answered before the body arrived.
    EXPECT_NE(result.head.find("HTTP/1.1 100 Continue\r\n"), std::string::npos) << result.head;
    ASSERT_EQ(server.count("/post"), 1u);
    EXPECT_EQ(server.requests("/post")[0].body, "payload");
}

TEST(HttpServer, HoldsAReplyUntilTheGateOpens) {
    HttpServer server;
    auto gate = std::make_shared<Gate>();
    Reply held = Reply::text(200, "released");
    held.hold = gate;
    server.route("/held", held);
    std::atomic<bool> answered = false;
    auto client = std::async(std::launch::async, [&] {
        Result result = transfer(server.url("/held"));
        answered = true;
        return result;
    });
    // Once the request is recorded, a client still without an answer and zero bytes sent show the
    // gate holds the reply.
    ASSERT_TRUE(server.wait_for_requests("/held", 1));
    EXPECT_FALSE(answered.load());
    EXPECT_EQ(server.bytes_sent(), 0u);
    gate->open();
    const Result result = client.get();
    EXPECT_EQ(result.code, CURLE_OK);
    EXPECT_EQ(result.body, "released");
    EXPECT_TRUE(gate->is_open());
    // The client can have the body before the server's count of it is updated.
    EXPECT_TRUE(wait_for([&] { return server.bytes_sent() == 8u; })) << server.bytes_sent();
}

TEST(HttpServer, StopsPromptlyWithStalledHeldAndIdleConnections) {
    auto server = std::make_unique<HttpServer>();
    Reply stall = Reply::text(200, pattern(1000));
    stall.stall_after = 100;
    Reply silent;
    silent.stall_before_head = true;
    Reply held = Reply::text(200, "x");
    held.hold = std::make_shared<Gate>();
    server->route("/stall", stall);
    server->route("/silent", silent);
    server->route("/held", held);
    server->route("/idle", Reply::text(200, "done"));

    // A kept-alive connection that sits idle in the server's read.
    CURL* idle = curl_easy_init();
    // The handle survives this transfer, so its connection stays open and idle in the server until
    // the server stops.
    ASSERT_EQ(transfer(server->url("/idle"), {}, idle).code, CURLE_OK);

    std::vector<std::future<Result>> clients;
    for (const char* path : {"/stall", "/silent", "/held"})
        clients.push_back(
            std::async(std::launch::async, [url = server->url(path)] { return transfer(url); }));
    // Four requests are the idle one plus the three below; 4 + 100 body bytes are "done" and the
    // first 100 of the stalled body, since the silent and held replies send nothing.
    ASSERT_TRUE(wait_for([&] { return server->requests().size() == 4 && server->bytes_sent() == 4 + 100; }));

    // The stalls and the gate never end by themselves: stopping returns only because it breaks them.
    server.reset();

    for (auto& client : clients) {
        const Result result = client.get();
        // Each broken transfer ends in an error code, whatever stage it was stuck at.
        EXPECT_NE(result.code, CURLE_OK);
    }
    // The idle handle is cleaned up only after the server is gone, so its connection was still
    // open while the server stopped.
    curl_easy_cleanup(idle);
}

TEST(HttpServer, RangeReplyAnswersByteRanges) {
    struct Case {
        const char* name;
        std::optional<std::string> range;
        int status;
        std::string body;
        std::optional<std::string> content_range;
    };
    const Case cases[] = {
        {"no range", std::nullopt, 200, "0123456789", std::nullopt},
        {"open range", "bytes=4-", 206, "456789", "bytes 4-9/10"},
        {"closed range", "bytes=2-4", 206, "234", "bytes 2-4/10"},
        {"range past the end", "bytes=3-99", 206, "3456789", "bytes 3-9/10"},
        {"suffix range", "bytes=-3", 206, "789", "bytes 7-9/10"},
        {"starts at the end", "bytes=10-", 416, "", "bytes */10"},
        {"other unit", "items=1-", 200, "0123456789", std::nullopt},
    };
    for (const Case& c : cases) {
        RecordedRequest request;
        if (c.range) request.headers.emplace_back("Range", *c.range);
        const Reply text = range_reply(request, "0123456789", {{"Accept-Ranges", "bytes"}});
        const Reply generated = range_reply(
            request,
            [](std::uint64_t offset, std::span<char> out) {
                // Offset i holds the digit i, matching the text body.
                for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('0' + offset + i);
            },
            10);
        EXPECT_EQ(text.status, c.status) << c.name;
        EXPECT_EQ(text.body, c.body) << c.name;
        EXPECT_EQ(generated.status, c.status) << c.name;
        // The source is called from offset 0 and must yield exactly the range's bytes, so the
        // generated reply counts offsets from the range start; for 416 it has no source and a size
        // of 0.
        std::string produced(generated.source_size, '\0');
        if (generated.source) generated.source(0, produced);
        EXPECT_EQ(produced, c.body) << c.name;
        std::optional<std::string> content_range;
        for (const auto& [name, value] : text.headers)
            if (name == "Content-Range") content_range = value;
        EXPECT_EQ(content_range, c.content_range) << c.name;
        // Extra headers passed in stay ahead of those the range adds.
        EXPECT_EQ(text.headers.front().first, "Accept-Ranges") << c.name;
    }

    // And over the wire, as a resuming client sees it.
    HttpServer server;
    server.route("/file", [](const RecordedRequest& request) { return range_reply(request, "0123456789"); });
    const Result resumed =
        transfer(server.url("/file"), [](CURL* h) { curl_easy_setopt(h, CURLOPT_RANGE, "6-"); });
    EXPECT_EQ(resumed.status, 206);
    EXPECT_EQ(resumed.body, "6789");
    EXPECT_EQ(server.requests("/file")[0].header("Range"), "bytes=6-");
}

TEST(TlsServer, ServesTheBackendOverHttpsFor127001) {
    TempDir dir("zuv-tls-server");
    const TestCa ca(dir.path());
    HttpServer backend;
    backend.route("/latest.json", Reply::text(200, "{}", "application/json"));
    const TlsServer server(ca, backend.port());
    ASSERT_EQ(server.url("/latest.json"),
              "https://127.0.0.1:" + std::to_string(server.port()) + "/latest.json");

    const auto trusted = transfer(server.url("/latest.json"), [&](CURL* easy) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca.cert_file().c_str());
    });
    EXPECT_EQ(trusted.code, CURLE_OK) << curl_easy_strerror(trusted.code);
    EXPECT_EQ(trusted.status, 200);
    EXPECT_EQ(trusted.body, "{}");
    // A client that does not trust the authority is refused during the handshake.
    const auto untrusted = transfer(server.url("/latest.json"), [&](CURL* easy) {
        // Points at a file that was never written, so no authority is trusted.
        curl_easy_setopt(easy, CURLOPT_CAINFO, (dir / "none.pem").c_str());
    });
    EXPECT_NE(untrusted.code, CURLE_OK);
    // One request in total: the untrusted client never got past the handshake, so nothing reached
    // the backend.
    EXPECT_EQ(backend.count("/latest.json"), 1u);
}

}  // namespace
}  // namespace zuv_test
