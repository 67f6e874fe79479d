// Debian's real yt-dlp downloading from the loopback server through its generic extractor: proves the
// output templates of the fixed command line and the reading of its marker lines against the program.
#include <gtest/gtest.h>

#include "zuv/test/http_server.hpp"
#include "zuv/test/support.hpp"
#include "zuv/test/tls_proxy.hpp"
#include "zuv/test/ytdlp/fixtures.hpp"
#include "zuv/ytdlp/run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zuv_ytdlp;
using namespace zuv_ytdlp::run;

// Compatibility wrapper: Debian's yt-dlp 2023.03.04 predates two options of the fixed command line. It
// drops "--no-plugin-dirs" and turns "--color=never" into "--no-colors"; everything else passes unchanged.
constexpr const char* kCompatWrapper = R"(#!/bin/sh
for a in "$@"; do
  shift
  case "$a" in
    --no-plugin-dirs) ;;
    --color=never) set -- "$@" --no-colors ;;
    *) set -- "$@" "$a" ;;
  esac
done
exec /usr/bin/yt-dlp "$@"
)";

// Fixture: skips when Debian's yt-dlp is absent and writes the compatibility wrapper. It then
// builds a one-second clip with both video and audio streams using ffmpeg and serves it from the
// loopback server at /media/clip.mp4.
class RealYtDlp : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/yt-dlp")) GTEST_SKIP() << "Debian's yt-dlp is not installed";
        zuv_test::write_file(wrapper_, kCompatWrapper);
        // The run executes the wrapper as the tool, so it must be executable.
        fs::permissions(wrapper_, fs::perms(0755));
        const auto clip = dir_ / "clip.mp4";
        test::run_tool({ZUV_TEST_FFMPEG,
                        "-nostdin",
                        "-hide_banner",
                        "-loglevel",
                        "error",
                        "-f",
                        "lavfi",
                        "-i",
                        "testsrc=duration=1:size=64x48:rate=10",
                        "-f",
                        "lavfi",
                        "-i",
                        "sine=duration=1",
                        "-c:v",
                        "libx264",
                        "-c:a",
                        "aac",
                        "-shortest",
                        "-movflags",
                        "+faststart",
                        clip.string()});
        media_ = zuv_test::read_file(clip);
        server_.route("/media/clip.mp4", [this](const zuv_test::RecordedRequest& request) {
            // range_reply answers byte-range requests, which the chunked download of the fixed
            // command line can send.
            return zuv_test::range_reply(request, media_, {{"Content-Type", "video/mp4"}});
        });
    }

    YtReq request(bool audio) const {
        // Goes through the wrapper so the old yt-dlp accepts the fixed options; audio selects
        // extraction to mp3.
        return YtReq{.exe = wrapper_,
                     .ffmpeg = ZUV_TEST_FFMPEG,
                     .url = server_.url("/media/clip.mp4"),
                     .out_dir = dir_ / "downloads",
                     .audio = audio,
                     .audio_format = AudioFormat::Mp3,
                     .quality = Quality::Max};
    }

    std::vector<Progress> reports() {
        std::vector<Progress> out;
        while (auto p = channel_->try_recv()) out.push_back(*p);
        return out;
    }

    // Members are destroyed in reverse order, so the temporary folder declared first outlives
    // everything that works inside it.
    zuv_test::TempDir dir_{"zuv-real-ytdlp"};
    fs::path wrapper_ = dir_ / "yt-dlp-compat-wrapper";
    std::string media_;  // served by server_, so it must outlive it
    zuv_test::HttpServer server_;
    // Reports pile up here during the run and are collected only after run returns.
    std::shared_ptr<zuv_base::Channel<Progress>> channel_ =
        std::make_shared<zuv_base::Channel<Progress>>(256);
    // The loopback server is reached directly.
    zuv_test::ScopedEnv http_proxy_{"http_proxy", std::nullopt};
    zuv_test::ScopedEnv upper_http_proxy_{"HTTP_PROXY", std::nullopt};
    zuv_test::ScopedEnv all_proxy_{"ALL_PROXY", std::nullopt};
};

bool has_phase(const std::vector<Progress>& reports, std::uint8_t phase) {
    // Tells whether any report carries the given phase, such as 2 for the post-processing marker.
    return std::any_of(reports.begin(), reports.end(), [&](const Progress& p) { return p.phase == phase; });
}

TEST_F(RealYtDlp, SavesTheVideoUnderItsTemplateName) {
    auto saved = run::run(request(false), zuv_base::Sender<Progress>(channel_), zuv_base::CancelToken{});
    ASSERT_TRUE(saved.has_value()) << text(saved.error());
    EXPECT_EQ(saved->path.parent_path(), dir_ / "downloads");
    // The expected name is what the output template of the fixed command line yields for this clip
    // through the generic extractor.
    EXPECT_EQ(saved->path.filename(), "clip [clip].mp4");
    EXPECT_EQ(saved->size, media_.size());
    // The saved bytes must equal the served bytes exactly, so no re-encoding or merge changed the
    // file.
    EXPECT_EQ(zuv_test::read_file(saved->path), media_);
    const auto got = reports();
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const Progress& p) {
        // A video report whose downloaded and total both equal the clip size proves the progress
        // template was read through to completion.
        return p.phase == 0 && p.downloaded == media_.size() && p.total == media_.size();
    }));
    // Nothing but the saved file is left in the download folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "downloads"), fs::directory_iterator{}), 1);
}

// Audio extraction runs ffmpeg after the download, and the ZUVX marker then yields phase 2 reports
// next to the download's phase 0 ones.
TEST_F(RealYtDlp, ExtractsTheAudioWithFfmpegAndReportsPostProcessing) {
    auto saved = run::run(request(true), zuv_base::Sender<Progress>(channel_), zuv_base::CancelToken{});
    ASSERT_TRUE(saved.has_value()) << text(saved.error());
    EXPECT_EQ(saved->path.filename(), "clip [clip].mp3");
    EXPECT_GT(saved->size, 0u);
    // The reported size must match the file on disk.
    EXPECT_EQ(saved->size, fs::file_size(saved->path));
    const auto got = reports();
    EXPECT_TRUE(has_phase(got, 0));
    EXPECT_TRUE(has_phase(got, 2));
}

}  // namespace
