// The driver with a separate audio track or audio extraction: real downloads from the scripted server and
// real ffmpeg.
#include <algorithm>

#include "fetch_fixture.hpp"
#include "media_fixture.hpp"
#include "zuv/fetch/lib.hpp"

namespace zuv_fetch::testing {
namespace {

// Shared Media files are made once for the whole suite and freed after its last test.
class DriverWithFfmpeg : public FetchTest {
  protected:
    static void SetUpTestSuite() { media_ = new Media; }
    static void TearDownTestSuite() { delete media_; }

    void serve(const std::string& path, std::string_view media_name) {
        zuv_test::Reply reply;
        reply.body = zuv_test::read_file((*media_)[media_name]);
        // An octet-stream type, so check_type lets these bodies through.
        reply.headers = {{"Content-Type", "application/octet-stream"}};
        server.route(path, reply);
    }
    FetchReq request(const std::string& output) {
        FetchReq req;
        req.links = {server.url("/v")};
        req.output = dir / "out" / output;
        req.ffmpeg = kFfmpeg;
        return req;
    }
    // Collapses repeated phases, leaving only the order in which phases changed.
    std::vector<Phase> phases() {
        std::vector<Phase> out;
        for (const Progress& p : reports())
            if (out.empty() || out.back() != p.phase) out.push_back(p.phase);
        return out;
    }
    // True when every entry in "out" is the published file; an empty folder also gives true.
    bool only_output_left(const fs::path& published) {
        for (const auto& e : fs::directory_iterator(dir / "out"))
            if (e.path() != published) return false;
        return true;
    }

  private:
    static inline Media* media_ = nullptr;
};

// The separate audio track is joined into a Matroska file holding h264 video and aac audio. The
// audio headers are sent only to the audio link, the reported size matches the file, and only the
// output is left.
TEST_F(DriverWithFfmpeg, JoinsTheSeparateAudioTrack) {
    serve("/v", "video.mp4");
    serve("/a", "audio.m4a");
    auto req = request("clip.mkv");
    req.audio_link = server.url("/a");
    req.audio_headers = {{"X-Audio", "1"}};
    auto saved = download_with(std::move(req), sender, token, timings);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->path, dir / "out" / "clip.mkv");
    EXPECT_EQ(saved->size, fs::file_size(saved->path));
    const Probe p = probe(saved->path);
    EXPECT_EQ(p.format, "matroska,webm");
    EXPECT_EQ(p.streams, (std::multimap<std::string, std::string>{{"audio", "aac"}, {"video", "h264"}}));
    EXPECT_EQ(phases(), (std::vector<Phase>{Phase::Main, Phase::Audio, Phase::Processing, Phase::Finished}));
    EXPECT_EQ(server.requests("/a").at(0).header("X-Audio"), "1");
    EXPECT_EQ(server.requests("/v").at(0).header("X-Audio"), std::nullopt);
    EXPECT_TRUE(only_output_left(saved->path));
}

// With audio_only, the audio link is never requested and there is no Audio phase. The audio is
// pulled from the main file into an mp3.
TEST_F(DriverWithFfmpeg, AudioOnlyExtractsAndNeverAsksForTheAudioLink) {
    serve("/v", "both.mp4");
    serve("/a", "audio.m4a");
    auto req = request("song.mp3");
    req.audio_only = true;
    req.audio_link = server.url("/a");
    auto saved = download_with(std::move(req), sender, token, timings);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(probe(saved->path).streams, (std::multimap<std::string, std::string>{{"audio", "mp3"}}));
    EXPECT_EQ(server.count("/a"), 0u);
    EXPECT_EQ(phases(), (std::vector<Phase>{Phase::Main, Phase::Processing, Phase::Finished}));
    EXPECT_TRUE(only_output_left(saved->path));
}

// The fake ffmpeg, started through a link named "disk-full", writes a partial file and error
// lines, then exits with status 0. The driver must still fail. With KeepParts::Yes, both parts and
// both side files remain, while the partial clip.mkv is gone.
TEST_F(DriverWithFfmpeg, AJoinThatFailedToWriteKeepsThePartsWhenAsked) {
    serve("/v", "video.mp4");
    serve("/a", "audio.m4a");
    // ffmpeg as it behaves on a full disk: a successful exit after a failed write of its output.
    const fs::path ffmpeg = dir / "disk-full";
    fs::create_symlink(zuv_test::exe_dir() / "zuv-fake-ffmpeg", ffmpeg);
    auto req = request("clip.mkv");
    req.audio_link = server.url("/a");
    req.ffmpeg = ffmpeg;
    req.keep_parts = KeepParts::Yes;
    auto result = download_with(std::move(req), sender, token, timings);
    // The streamed message is evaluated only when the assertion fails, which is when result holds
    // a value, so reading result->path there is valid.
    ASSERT_FALSE(result) << "saved " << result->path;
    EXPECT_TRUE(result.error().text().starts_with(
        "could not process the media: ffmpeg exit status: 0: Error writing trailer of file:"))
        << result.error().text();
    const std::vector<std::string> left = zuv_test::names_in(dir / "out");
    EXPECT_EQ(left, (std::vector<std::string>{"clip.mkv.audio.part", "clip.mkv.audio.part.meta",
                                              "clip.mkv.part", "clip.mkv.part.meta"}));
}

// Extracting audio from a file with no audio stream makes ffmpeg exit with status 1. The parts are
// removed and "out" is left empty.
TEST_F(DriverWithFfmpeg, ProcessingFailureRemovesTheParts) {
    serve("/v", "video.mp4");  // no audio stream to extract
    auto req = request("song.m4a");
    req.audio_only = true;
    auto result = download_with(std::move(req), sender, token, timings);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().starts_with("could not process the media: ffmpeg exit status: 1: "))
        << result.error().text();
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

}  // namespace
}  // namespace zuv_fetch::testing
