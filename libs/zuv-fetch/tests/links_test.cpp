// The retry loop of one link and the loop over a download's links.
#include <atomic>
#include <future>

#include "fetch_fixture.hpp"

namespace zuv_fetch::testing {
namespace {

using zuv_test::Reply;

// Each reply carries the ETag "e1", so every request to the route shows the fetcher the same
// validator.
Reply media(std::string content) {
    return media_reply(std::move(content), {{"ETag", "\"e1\""}});
}

// Serves `content` with ranges, closing every connection after `drop_every` bytes of a body.
zuv_test::Handler dropping(const std::string& content, std::uint64_t drop_every) {
    // The body is held through a shared_ptr, so each copy of the handler captured by the wrapping
    // lambdas below shares the bytes instead of copying them.
    return [content = std::make_shared<const std::string>(content),
            drop_every](const zuv_test::RecordedRequest& r) {
        Reply reply = zuv_test::range_reply(r, *content, {{"ETag", "\"e1\""}, {"Content-Type", "video/mp4"}});
        // range_reply starts the body at the Range offset of the request, and cut_after closes the
        // connection after that many bytes. Each attempt therefore adds at most drop_every bytes.
        // Example: 7 MiB in 2 MiB runs is served as 0–2, 2–4 and 4–6 MiB, and the fourth request
        // ends with the last 1 MiB.
        reply.cut_after = drop_every;
        return reply;
    };
}

using Wait = BackOffRunner::Wait;

// Adds to the fetch fixture a fetch over a whole list of links and a way to read the text for each
// link out of the failure.
class Links : public FetchTest {
  protected:
    // Goes through the fixture's fetcher() and headers(), so the fetcher is created once per test
    // with the fixture's timings, sender and token.
    std::expected<void, Error> fetch(const std::vector<std::string>& links) {
        return fetcher().fetch(links, headers(), part, Phase::Main);
    }
    // Turns any result into a vector of texts, so a single EXPECT_EQ can compare it. A success or
    // an error of another kind becomes a marker string instead of failing the lookup, and the
    // mismatch report shows what actually happened.
    std::vector<std::string> failed_texts(const std::expected<void, Error>& result) {
        if (result) return {"(succeeded)"};
        if (auto* all = result.error().get_if<Error::AllLinksFailed>()) return all->texts;
        return {"(other error) " + result.error().text()};
    }
};

TEST_F(Links, FirstLinkThatSucceedsWins) {
    // A 404 on the first link makes the fetch move on to the next link without any retry.
    server.route("/a", Reply::text(404, "gone"));
    server.route("/b", media(body(3'000)));
    ASSERT_TRUE(fetch({server.url("/a"), server.url("/b")}));
    EXPECT_EQ(server.count("/a"), 1u) << "a 404 is given up at once";
    EXPECT_EQ(zuv_test::read_file(part), body(3'000));
}

TEST_F(Links, TextsForMixedFailures) {
    // The runner must run before the fetch starts. Without it, the first back-off would wait on a
    // manual clock that nothing moves, and the test would hang.
    const BackOffRunner& backoffs = run_backoffs();
    server.route("/forbidden", Reply::text(403, "no"));
    server.route("/page", Reply::text(200, "<html></html>", "text/html"));
    server.route("/broken", Reply::text(503, "later"));
    // Only three requests reach the server: the ftp entry and "not a link" fail without one. That
    // is why their texts carry no host in parentheses.
    auto result = fetch({"ftp://127.0.0.1/v.mp4", server.url("/forbidden"), "not a link", server.url("/page"),
                         server.url("/broken")});
    const std::vector<std::string> expected = {
        "link 1: not an http(s) link",
        "link 2 (127.0.0.1): HTTP 403 Forbidden",
        "link 3: not an http(s) link",
        "link 4 (127.0.0.1): not media: text/html",
        "link 5 (127.0.0.1): HTTP 503 Service Unavailable",
    };
    EXPECT_EQ(failed_texts(result), expected);
    EXPECT_EQ(result.error().text(), "download failed: " + expected[0] + "; " + expected[1] + "; " +
                                         expected[2] + "; " + expected[3] + "; " + expected[4]);
    EXPECT_EQ(server.count("/forbidden"), 1u);
    // A 503 is retried. Three attempts on /broken give two waits, 500 ms and then 1000 ms: the
    // base wait, then double it.
    EXPECT_EQ(server.count("/broken"), 3u) << "nothing written: three attempts";
    EXPECT_EQ(backoffs.durations(), (Waits{500ms, 1000ms}));
}

TEST_F(Links, AnAnswerCutBeforeItsBodyIsJudgedByItsStatus) {
    const BackOffRunner& backoffs = run_backoffs();
    // cut_after = 0 sends the status and headers and then closes before any body byte. The status
    // alone decides, so 403 and 404 both end their links after one request, with no wait.
    Reply forbidden = Reply::text(403, std::string(100, 'x'));
    forbidden.cut_after = 0;
    Reply missing = Reply::text(404, std::string(100, 'x'));
    missing.cut_after = 0;
    server.route("/forbidden", forbidden);
    server.route("/missing", missing);
    auto result = fetch({server.url("/forbidden"), server.url("/missing")});
    // Given up at once: the engine finds the "HTTP 403" it resolves again for.
    EXPECT_EQ(failed_texts(result), (std::vector<std::string>{"link 1 (127.0.0.1): HTTP 403 Forbidden",
                                                              "link 2 (127.0.0.1): HTTP 404 Not Found"}));
    EXPECT_EQ(server.count("/forbidden"), 1u);
    EXPECT_EQ(server.count("/missing"), 1u);
    EXPECT_TRUE(backoffs.waits().empty());
}

TEST_F(Links, BackOffDoublesFromItsBase) {
    const BackOffRunner& backoffs = run_backoffs();
    server.route("/busy", Reply::text(503, "busy"));
    auto result = fetch({server.url("/busy")});
    EXPECT_EQ(failed_texts(result),
              std::vector<std::string>{"link 1 (127.0.0.1): HTTP 503 Service Unavailable"});
    // {1, 500ms} means the first wait began after the server had seen one request.
    EXPECT_EQ(backoffs.waits(), (std::vector<Wait>{{1, 500ms}, {2, 1000ms}}));
    EXPECT_EQ(server.count("/busy"), 3u);
}

TEST_F(Links, BackOffStartsOverAfterProgress) {
    const BackOffRunner& backoffs = run_backoffs();
    // Two failures with nothing written, then drops every 2 MiB: each drop starts a new series, so the
    // waits are 0.5 s, 1 s, then 0.5 s each time (not 2, 4 and 8 s).
    const std::string content = body(7 << 20);
    auto handler = dropping(content, 2 << 20);
    // The counter is shared through a shared_ptr because the route keeps its own copy of the
    // lambda. It is atomic because the server calls the handler on its own thread.
    auto seen = std::make_shared<std::atomic<int>>(0);
    server.route("/v.mp4", [handler, seen](const zuv_test::RecordedRequest& r) {
        // Requests 1 and 2 get a 500 with no body written. Request 3 onward gets 2 MiB runs: 0–2,
        // 2–4, 4–6 and then 6–7 MiB. That makes six requests. Because each run wrote bytes, the
        // waits after requests 3, 4 and 5 drop back to 500 ms.
        return ++*seen <= 2 ? Reply::text(500, "x") : handler(r);
    });
    ASSERT_TRUE(fetch({server.url("/v.mp4")}));
    EXPECT_EQ(zuv_test::read_file(part), content);
    EXPECT_EQ(backoffs.waits(),
              (std::vector<Wait>{{1, 500ms}, {2, 1000ms}, {3, 500ms}, {4, 500ms}, {5, 500ms}}));
    EXPECT_EQ(server.count("/v.mp4"), 6u);
}

TEST_F(Links, DropsWithLittleProgressGiveUpAfterSixAttempts) {
    struct Case {
        const char* name;
        std::uint64_t first_run;  // bytes before the first drop
        std::string text;
    };
    // The totals trace out as follows. Six attempts of 100 KiB give 6 × 102400 = 614400 bytes. One
    // 2 MiB run plus five runs of 100 KiB give 2097152 + 512000 = 2609152 bytes. Both stop short
    // of the 4 MiB (4194304-byte) body.
    const Case cases[] = {
        {.name = "100 KiB each time",
         .first_run = 100 * 1024,
         .text = "link 1 (127.0.0.1): truncated: 614400 of 4194304 bytes"},
        // The 2 MiB run starts a new series and counts as its first failure: five more end the link.
        {.name = "2 MiB, then 100 KiB each time",
         .first_run = 2 << 20,
         .text = "link 1 (127.0.0.1): truncated: 2609152 of 4194304 bytes"},
    };
    const std::string content = body(4 << 20);
    for (const Case& c : cases) {
        // Each case gets its own local runner, so its list of waits starts empty and it is stopped
        // at the end of the case. Removing the part and its side file makes every case start from
        // byte 0.
        const BackOffRunner backoffs(clock, timings.stall_timeout, server);
        std::filesystem::remove(part);
        std::filesystem::remove(dir / "v.mp4.part.meta");
        auto first = dropping(content, c.first_run);
        auto later = dropping(content, 100 * 1024);
        auto seen = std::make_shared<std::atomic<int>>(0);
        server.route("/v.mp4", [first, later, seen](const zuv_test::RecordedRequest& r) {
            return ++*seen == 1 ? first(r) : later(r);
        });
        // The server counts requests across cases, so the counts and request indexes below are
        // taken relative to before.
        const std::size_t before = server.count("/v.mp4");
        auto result = fetch({server.url("/v.mp4")});
        EXPECT_EQ(failed_texts(result), std::vector<std::string>{c.text}) << c.name;
        EXPECT_EQ(server.count("/v.mp4") - before, 6u) << c.name;
        EXPECT_EQ(backoffs.durations(), (Waits{500ms, 1000ms, 2000ms, 4000ms, 8000ms})) << c.name;
        // Each attempt resumed where the last one stopped.
        const auto requests = server.requests("/v.mp4");
        for (std::size_t i = before + 1; i < requests.size(); ++i) {
            // The first request of a case has no Range, and each later one resumes at the end of
            // the previous run. Example for the second case: request before+1 asks for
            // "bytes=2097152-", and request before+2 asks for "bytes=2199552-".
            const std::uint64_t offset = c.first_run + (i - before - 1) * 100 * 1024;
            EXPECT_EQ(requests[i].header("Range"), "bytes=" + std::to_string(offset) + "-")
                << c.name << " " << i;
        }
    }
}

TEST_F(Links, DropsWithSteadyProgressAreNeverGivenUp) {
    const BackOffRunner& backoffs = run_backoffs();
    const std::string content = body(20 << 20);
    server.route("/v.mp4", dropping(content, 2 << 20));
    ASSERT_TRUE(fetch({server.url("/v.mp4")}));
    // 20 MiB in 2 MiB runs takes ten requests. Every drop made progress, so all nine waits stay at
    // the 500 ms base and the six-attempt limit is never reached.
    EXPECT_EQ(server.count("/v.mp4"), 10u);
    EXPECT_EQ(backoffs.durations(), Waits(9, 500ms));
    EXPECT_EQ(zuv_test::read_file(part), content);
}

TEST_F(Links, RestartGoesOutAtOnceWithoutRange) {
    const BackOffRunner& backoffs = run_backoffs();
    const std::string content = body(4'000);
    // The side file records validator "old" and size 4000 for a 1000-byte part, so the first
    // request resumes with a Range.
    leave_part(content.substr(0, 1'000), side_for("/v.mp4", "\"old\"", 4'000));
    // The 416 answer to the resume makes the fetcher restart from byte 0. The second request has
    // no Range, goes out without a back-off wait, and receives the whole body.
    server.script("/v.mp4", {Reply::text(416, ""), media(content)});
    ASSERT_TRUE(fetch({server.url("/v.mp4")}));
    const auto requests = server.requests("/v.mp4");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=1000-");
    EXPECT_EQ(requests[1].header("Range"), std::nullopt);
    EXPECT_EQ(zuv_test::read_file(part), content);
    EXPECT_TRUE(backoffs.waits().empty());
}

TEST_F(Links, RestartsCountAsTriesButNeverWait) {
    const BackOffRunner& backoffs = run_backoffs();
    // From byte 0 the body is cut after 100 bytes (retry); a resume finds another version (restart).
    server.route("/v.mp4", [](const zuv_test::RecordedRequest& r) {
        Reply reply;
        // With a Range, the reply is a 206 carrying ETag "e2", which differs from the "e1" of the
        // full answer, so the fetcher restarts. Without a Range, the full body is cut after 100
        // bytes, so the fetcher retries. Requests therefore alternate: even indexes carry no
        // Range, and odd indexes do.
        if (r.header("Range")) {
            reply.status = 206;
            reply.body = std::string(900, 'r');
            reply.headers = {{"Content-Range", "bytes 100-999/1000"}, {"ETag", "\"e2\""}};
        } else {
            reply.body = body(1'000);
            reply.headers = {{"ETag", "\"e1\""}};
            reply.cut_after = 100;
        }
        return reply;
    });
    auto result = fetch({server.url("/v.mp4")});
    EXPECT_EQ(failed_texts(result),
              std::vector<std::string>{"link 1 (127.0.0.1): the file changed on the server"});
    ASSERT_EQ(server.count("/v.mp4"), 6u) << "six tries";
    // Each retry waits, 0.5, 1 and 2 s: the restarts between them neither wait nor lengthen the wait.
    EXPECT_EQ(backoffs.waits(), (std::vector<Wait>{{1, 500ms}, {3, 1000ms}, {5, 2000ms}}));
    const auto requests = server.requests("/v.mp4");
    for (std::size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].header("Range").has_value(), i % 2 == 1) << i;
}

TEST_F(Links, CancellationDuringTheBackOff) {
    // No BackOffRunner runs here, so the clock stays put. Only the cancellation can end the 8 s
    // wait, and the clock reading still equal to started proves that it did.
    timings.backoff_base = 8s;
    server.route("/busy", Reply::text(503, "busy"));
    const auto started = clock.now();
    // The fetch runs on its own thread because it blocks on the manual clock. pending_is then
    // checks that an 8 s wait is in place before the test cancels.
    auto result = std::async(std::launch::async, [&] {
        return fetch({server.url("/busy"), server.url("/never")});
    });
    ASSERT_TRUE(pending_is(clock, {8s}));
    token.cancel();
    // A 10 s bound in real time keeps the test from hanging if cancellation fails to end the wait.
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    const auto ended = result.get();
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().is<Error::Cancelled>()) << ended.error().text();
    EXPECT_EQ(clock.now(), started) << "the wait ended before its time";
    EXPECT_EQ(server.count("/busy"), 1u);
    // Cancellation ends the whole loop over links: the second link is never requested.
    EXPECT_EQ(server.count("/never"), 0u);
}

TEST_F(Links, FileErrorStopsTheWholeFetch) {
    // The folder does not exist, so writing the part fails. That error ends the whole fetch: the
    // second link, the same URL, is never tried.
    part = dir / "missing-folder" / "v.mp4.part";
    server.route("/v.mp4", media(body(1'000)));
    auto result = fetch({server.url("/v.mp4"), server.url("/v.mp4")});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), part.string() + ": No such file or directory");
    EXPECT_EQ(server.count("/v.mp4"), 1u);
}

}  // namespace
}  // namespace zuv_fetch::testing
