// The driver: refusals before anything is touched, the parts' fate, publication and the final report.
#include <algorithm>
#include <thread>

#include "fetch_fixture.hpp"
#include "zuv/fetch/lib.hpp"

namespace zuv_fetch::testing {
namespace {

using zuv_test::Reply;

// Every media reply carries the strong ETag "e1", which gives the download a validator that a
// later resume can match.
Reply media(std::string content) {
    return media_reply(std::move(content), {{"ETag", "\"e1\""}});
}

class Download : public FetchTest {
  protected:
    // The "videos" folder does not exist at the start, so the refusal test can check that nothing
    // was created.
    std::filesystem::path out = dir / "videos" / "clip.mp4";

    FetchReq request(std::vector<std::string> links) {
        FetchReq req;
        req.links = std::move(links);
        req.output = out;
        // No test here needs processing; a call to ffmpeg through this path could not succeed.
        req.ffmpeg = "/nonexistent/ffmpeg";
        return req;
    }
    std::expected<Saved, Error> run(FetchReq req) {
        return download_with(std::move(req), sender, token, timings);
    }

    std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
        const auto names = zuv_test::names_in(folder);
        return {names.begin(), names.end()};
    }
};

// Every bad request must be refused before the output folder is created and before any request
// reaches the server. The audio link and audio headers are checked even though nothing is
// downloaded.
TEST_F(Download, RefusesBadRequestsBeforeTouchingAnything) {
    struct Case {
        const char* name;
        FetchReq req;
        std::string text;
    };
    FetchReq no_link = request({});
    FetchReq bad_header = request({server.url("/v.mp4")});
    bad_header.headers = {{"X-Ok", "1"}, {"X-Split", "a\r\nb"}};
    FetchReq bad_audio_header = request({server.url("/v.mp4")});
    bad_audio_header.audio_headers = {{"Bad Name", "1"}};
    FetchReq ftp_audio = request({server.url("/v.mp4")});
    ftp_audio.audio_link = "ftp://127.0.0.1/a.m4a";
    FetchReq no_name = request({server.url("/v.mp4")});
    // The output ends in "..", which is refused as having no file name.
    no_name.output = dir / "videos" / "..";
    const Case cases[] = {
        {.name = "no link", .req = no_link, .text = "invalid request: no link"},
        {.name = "bad header", .req = bad_header, .text = "invalid request: bad header X-Split"},
        {.name = "bad audio header", .req = bad_audio_header, .text = "invalid request: bad header Bad Name"},
        {.name = "ftp audio", .req = ftp_audio, .text = "invalid request: audio link is not http(s)"},
        {.name = "no file name", .req = no_name, .text = "invalid request: output has no file name"},
    };
    for (const Case& c : cases) {
        auto result = run(c.req);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().text(), c.text) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir / "videos")) << c.name;
    }
    EXPECT_EQ(server.requests().size(), 0u);
}

// The ftp link is skipped and the second link is used. Because "clip.mp4" already exists, the file
// is published as "clip (1).mp4" and the older file is kept. The request headers are sent, and
// exactly one Finished report arrives, last.
TEST_F(Download, SavesPublishesAndReportsOnce) {
    const std::string content = body(200'000);
    server.route("/v.mp4", media(content));
    std::filesystem::create_directories(out.parent_path());
    zuv_test::write_file(out, "an older download");

    // A receiver that drains the channel while the download runs.
    auto capped = std::make_shared<zuv_base::Channel<Progress>>(zuv_base::kProgressCapacity);
    std::vector<Progress> received;
    // Reads reports while the download runs, until recv returns nothing.
    std::jthread receiver([&] {
        while (auto p = capped->recv()) received.push_back(*p);
    });
    auto req = request({"ftp://127.0.0.1/v.mp4", server.url("/v.mp4")});
    req.headers = {{"User-Agent", "zuv-desktop/1.1.0"}};
    auto saved = download_with(std::move(req), ProgressSender(capped), token, timings);
    // Closing the channel after the download returns ends the receiver's loop, so the join below
    // can return.
    capped->close();
    receiver.join();

    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->path, dir / "videos" / "clip (1).mp4");
    EXPECT_EQ(saved->size, 200'000u);
    EXPECT_EQ(zuv_test::read_file(saved->path), content);
    EXPECT_EQ(files_in(out.parent_path()), (std::vector<std::filesystem::path>{"clip (1).mp4", "clip.mp4"}))
        << "the part and its side file are gone";
    EXPECT_EQ(server.requests("/v.mp4").at(0).header("User-Agent"), "zuv-desktop/1.1.0");

    ASSERT_FALSE(received.empty());
    // The last report gives 200000 for both byte counts and the Finished phase.
    EXPECT_EQ(received.back(), (Progress{200'000, 200'000, 0, Phase::Finished}));
    EXPECT_EQ(std::ranges::count(received, Phase::Finished, &Progress::phase), 1);
}

// The first reply is cut at 4000 bytes and the retry gets 404, so the download fails. With
// KeepParts::Yes, the part keeps exactly those 4000 bytes and the side file stays; with No, both
// are removed. The script is reset on each pass.
TEST_F(Download, KeepsPartsOnlyWhenAsked) {
    run_backoffs();
    const std::string content = body(10'000);
    Reply cut = media(content);
    cut.cut_after = 4'000;
    for (const KeepParts keep : {KeepParts::Yes, KeepParts::No}) {
        const bool kept = keep == KeepParts::Yes;
        server.script("/v.mp4", {cut, Reply::text(404, "gone")});
        auto req = request({server.url("/v.mp4")});
        req.keep_parts = keep;
        auto result = run(std::move(req));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "download failed: link 1 (127.0.0.1): HTTP 404 Not Found");
        EXPECT_EQ(std::filesystem::exists(dir / "videos" / "clip.mp4.part"), kept);
        EXPECT_EQ(std::filesystem::exists(dir / "videos" / "clip.mp4.part.meta"), kept);
        if (kept) {
            EXPECT_EQ(zuv_test::read_file(dir / "videos" / "clip.mp4.part"), content.substr(0, 4'000));
        }
    }
}

// The first call leaves a 4000-byte part. The second call with the same request asks for
// "bytes=4000-" and must still end up with the whole content.
TEST_F(Download, ResumesAPartKeptByAnEarlierCall) {
    run_backoffs();
    const std::string content = body(10'000);
    Reply cut = media(content);
    cut.cut_after = 4'000;
    server.script("/v.mp4", {cut, Reply::text(404, "gone")});
    auto req = request({server.url("/v.mp4")});
    req.keep_parts = KeepParts::Yes;
    // run takes its request by value, so req is still whole for the second call.
    ASSERT_FALSE(run(req));

    serve_ranges("/v.mp4", content, {{"ETag", "\"e1\""}});
    auto saved = run(req);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(server.requests("/v.mp4").back().header("Range"), "bytes=4000-");
    EXPECT_EQ(zuv_test::read_file(saved->path), content);
}

// The main part downloads, but a 404 on the audio link fails the whole download and removes both
// parts, leaving the folder empty.
TEST_F(Download, FailedAudioRemovesBothParts) {
    server.route("/v.mp4", media(body(5'000)));
    server.route("/a.m4a", Reply::text(404, "gone"));
    auto req = request({server.url("/v.mp4")});
    req.audio_link = server.url("/a.m4a");
    auto result = run(std::move(req));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "download failed: link 1 (127.0.0.1): HTTP 404 Not Found");
    EXPECT_TRUE(files_in(out.parent_path()).empty());
}

// The reply stalls after 100000 bytes. Once the part file appears, the token is cancelled; the
// result must be "cancelled" and no file may remain.
TEST_F(Download, CancelledDownloadLeavesNothing) {
    Reply stalling = media(body(300'000));
    stalling.stall_after = 100'000;
    server.route("/v.mp4", stalling);
    // An optional, so the test can tell that run returned at all before it checks the error.
    std::optional<std::expected<Saved, Error>> result;
    std::jthread runner([&] { result = run(request({server.url("/v.mp4")})); });
    ASSERT_TRUE(
        zuv_test::wait_for([&] { return std::filesystem::exists(dir / "videos" / "clip.mp4.part"); }));
    token.cancel();
    runner.join();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().text(), "cancelled");
    EXPECT_TRUE(files_in(out.parent_path()).empty());
}

}  // namespace
}  // namespace zuv_fetch::testing
