// The retry loop of one link and the loop over a download's links.
#include <atomic>
#include <mutex>
#include <thread>

#include "fetch_fixture.hpp"

namespace zuv_fetch::testing {
namespace {

using zuv_test::Reply;

Reply media(std::string content) { return media_reply(std::move(content), {{"ETag", "\"e1\""}}); }

// Serves `content` with ranges, closing every connection after `drop_every` bytes of a body.
zuv_test::Handler dropping(const std::string& content, std::uint64_t drop_every) {
    return [content = std::make_shared<const std::string>(content), drop_every](const zuv_test::RecordedRequest& r) {
        Reply reply = zuv_test::range_reply(r, *content, {{"ETag", "\"e1\""}, {"Content-Type", "video/mp4"}});
        reply.cut_after = drop_every;
        return reply;
    };
}

// Gaps between the arrivals of the requests to `path`, as the server's handler saw them.
class Arrivals {
public:
    zuv_test::Handler wrap(zuv_test::Handler inner) {
        return [this, inner = std::move(inner)](const zuv_test::RecordedRequest& r) {
            {
                std::lock_guard lock(mutex_);
                times_.push_back(std::chrono::steady_clock::now());
            }
            return inner(r);
        };
    }
    std::vector<std::chrono::milliseconds> gaps() const {
        std::lock_guard lock(mutex_);
        std::vector<std::chrono::milliseconds> out;
        for (std::size_t i = 1; i < times_.size(); ++i)
            out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(times_[i] - times_[i - 1]));
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

class Links : public FetchTest {
protected:
    std::expected<void, Error> fetch(const std::vector<std::string>& links) {
        return fetcher().fetch(links, headers(), part, Phase::Main);
    }
    std::vector<std::string> failed_texts(const std::expected<void, Error>& result) {
        if (result) return {"(succeeded)"};
        if (auto* all = result.error().get_if<Error::AllLinksFailed>()) return all->texts;
        return {"(other error) " + result.error().text()};
    }
};

TEST_F(Links, FirstLinkThatSucceedsWins) {
    server.route("/a", Reply::text(404, "gone"));
    server.route("/b", media(body(3'000)));
    ASSERT_TRUE(fetch({server.url("/a"), server.url("/b")}));
    EXPECT_EQ(server.count("/a"), 1u) << "a 404 is given up at once";
    EXPECT_EQ(zuv_test::read_file(part), body(3'000));
}

TEST_F(Links, TextsForMixedFailures) {
    server.route("/forbidden", Reply::text(403, "no"));
    server.route("/page", Reply::text(200, "<html></html>", "text/html"));
    server.route("/broken", Reply::text(503, "later"));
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
    EXPECT_EQ(result.error().text(), "download failed: " + expected[0] + "; " + expected[1] + "; " + expected[2] +
                                         "; " + expected[3] + "; " + expected[4]);
    EXPECT_EQ(server.count("/forbidden"), 1u);
    EXPECT_EQ(server.count("/broken"), 3u) << "nothing written: three attempts";
}

TEST_F(Links, BackOffDoublesWithTheRealBase) {
    timings.backoff_base = 500ms;  // the standard base, waited for real once
    Arrivals arrivals;
    server.route("/busy", arrivals.wrap([](const zuv_test::RecordedRequest&) { return Reply::text(503, "busy"); }));
    auto result = fetch({server.url("/busy")});
    EXPECT_EQ(failed_texts(result), std::vector<std::string>{"link 1 (127.0.0.1): HTTP 503 Service Unavailable"});
    const auto gaps = arrivals.gaps();
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_GE(gaps[0], 490ms);
    EXPECT_LT(gaps[0], 900ms);
    EXPECT_GE(gaps[1], 990ms);
    EXPECT_LT(gaps[1], 1400ms);
}

TEST_F(Links, BackOffStartsOverAfterProgress) {
    timings.backoff_base = 200ms;
    Arrivals arrivals;
    // Two failures with nothing written, then drops every 2 MiB: each drop starts a new series, so the
    // waits are 200, 400, then 200 each time (not 800, 1600, 3200).
    const std::string content = body(7 << 20);
    auto handler = dropping(content, 2 << 20);
    auto seen = std::make_shared<std::atomic<int>>(0);
    server.route("/v.mp4", arrivals.wrap([handler, seen](const zuv_test::RecordedRequest& r) {
        return ++*seen <= 2 ? Reply::text(500, "x") : handler(r);
    }));
    ASSERT_TRUE(fetch({server.url("/v.mp4")}));
    EXPECT_EQ(zuv_test::read_file(part), content);
    const auto gaps = arrivals.gaps();
    ASSERT_EQ(gaps.size(), 5u);  // 2 errors, 3 drops, then the rest
    EXPECT_GE(gaps[0], 200ms);
    EXPECT_GE(gaps[1], 400ms);
    for (std::size_t i = 2; i < gaps.size(); ++i) {
        EXPECT_GE(gaps[i], 200ms) << i;
        EXPECT_LT(gaps[i], 700ms) << i << ": the wait went back to the base";
    }
}

TEST_F(Links, DropsWithLittleProgressGiveUpAfterSixAttempts) {
    struct Case {
        const char* name;
        std::uint64_t first_run;  // bytes before the first drop
        std::string text;
    };
    const Case cases[] = {
        {.name = "100 KiB each time", .first_run = 100 * 1024,
         .text = "link 1 (127.0.0.1): truncated: 614400 of 4194304 bytes"},
        // The 2 MiB run starts a new series and counts as its first failure: five more end the link.
        {.name = "2 MiB, then 100 KiB each time", .first_run = 2 << 20,
         .text = "link 1 (127.0.0.1): truncated: 2609152 of 4194304 bytes"},
    };
    const std::string content = body(4 << 20);
    for (const Case& c : cases) {
        std::filesystem::remove(part);
        std::filesystem::remove(dir / "v.mp4.part.meta");
        auto first = dropping(content, c.first_run);
        auto later = dropping(content, 100 * 1024);
        auto seen = std::make_shared<std::atomic<int>>(0);
        server.route("/v.mp4", [first, later, seen](const zuv_test::RecordedRequest& r) {
            return ++*seen == 1 ? first(r) : later(r);
        });
        const std::size_t before = server.count("/v.mp4");
        auto result = fetch({server.url("/v.mp4")});
        EXPECT_EQ(failed_texts(result), std::vector<std::string>{c.text}) << c.name;
        EXPECT_EQ(server.count("/v.mp4") - before, 6u) << c.name;
        // Each attempt resumed where the last one stopped.
        const auto requests = server.requests("/v.mp4");
        for (std::size_t i = before + 1; i < requests.size(); ++i) {
            const std::uint64_t offset = c.first_run + (i - before - 1) * 100 * 1024;
            EXPECT_EQ(requests[i].header("Range"), "bytes=" + std::to_string(offset) + "-") << c.name << " " << i;
        }
    }
}

TEST_F(Links, DropsWithSteadyProgressAreNeverGivenUp) {
    const std::string content = body(20 << 20);
    server.route("/v.mp4", dropping(content, 2 << 20));
    ASSERT_TRUE(fetch({server.url("/v.mp4")}));
    EXPECT_EQ(server.count("/v.mp4"), 10u);
    EXPECT_EQ(zuv_test::read_file(part), content);
}

TEST_F(Links, RestartGoesOutAtOnceWithoutRange) {
    timings.backoff_base = 60s;  // a wait would time the test out
    const std::string content = body(4'000);
    leave_part(content.substr(0, 1'000), side_for("/v.mp4", "\"old\"", 4'000));
    server.script("/v.mp4", {Reply::text(416, ""), media(content)});
    ASSERT_TRUE(fetch({server.url("/v.mp4")}));
    const auto requests = server.requests("/v.mp4");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=1000-");
    EXPECT_EQ(requests[1].header("Range"), std::nullopt);
    EXPECT_EQ(zuv_test::read_file(part), content);
}

TEST_F(Links, RestartsCountAsTriesButNeverWait) {
    timings.backoff_base = 100ms;
    Arrivals arrivals;
    // From byte 0 the body is cut after 100 bytes (retry); a resume finds another version (restart).
    server.route("/v.mp4", arrivals.wrap([](const zuv_test::RecordedRequest& r) {
        Reply reply;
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
    }));
    auto result = fetch({server.url("/v.mp4")});
    EXPECT_EQ(failed_texts(result), std::vector<std::string>{"link 1 (127.0.0.1): the file changed on the server"});
    const auto gaps = arrivals.gaps();
    ASSERT_EQ(gaps.size(), 5u) << "six tries";
    // Retry waits 100, 200, 400 ms: the restarts between them neither wait nor lengthen the wait.
    EXPECT_GE(gaps[0], 100ms);
    EXPECT_LT(gaps[1], 90ms);
    EXPECT_GE(gaps[2], 200ms);
    EXPECT_LT(gaps[2], 390ms);
    EXPECT_LT(gaps[3], 90ms);
    EXPECT_GE(gaps[4], 400ms);
    const auto requests = server.requests("/v.mp4");
    for (std::size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].header("Range").has_value(), i % 2 == 1) << i;
}

TEST_F(Links, CancellationDuringTheBackOff) {
    timings.backoff_base = 8s;
    server.route("/busy", Reply::text(503, "busy"));
    std::optional<std::expected<void, Error>> result;
    std::chrono::steady_clock::time_point ended;
    std::jthread runner([&] {
        result = fetch({server.url("/busy"), server.url("/never")});
        ended = std::chrono::steady_clock::now();
    });
    ASSERT_TRUE(server.wait_for_requests("/busy", 1));
    const auto cancelled_at = std::chrono::steady_clock::now();
    token.cancel();
    runner.join();
    EXPECT_LT(ended - cancelled_at, 500ms);
    ASSERT_TRUE(result && !*result);
    EXPECT_TRUE(result->error().is<Error::Cancelled>()) << result->error().text();
    EXPECT_EQ(server.count("/never"), 0u);
}

TEST_F(Links, FileErrorStopsTheWholeFetch) {
    part = dir / "missing-folder" / "v.mp4.part";
    server.route("/v.mp4", media(body(1'000)));
    auto result = fetch({server.url("/v.mp4"), server.url("/v.mp4")});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), part.string() + ": No such file or directory");
    EXPECT_EQ(server.count("/v.mp4"), 1u);
}

}  // namespace
}  // namespace zuv_fetch::testing
