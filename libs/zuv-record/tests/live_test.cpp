// Recording real paced streams with real ffmpeg: long and short captures, a stall, HLS, a stream that
// drops and comes back, a channel going offline, a stop, a full disk, and a recorder killed with -9.
// Durations are shrunk so each test records a few seconds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "recorder.hpp"
#include "zuv/base/channel.hpp"
#include "zuv/base/clock.hpp"
#include "zuv/base/process.hpp"
#include "zuv/test/live_source.hpp"
#include "zuv/test/processes.hpp"
#include "zuv/test/small_disk.hpp"
#include "zuv/test/sockets.hpp"
#include "zuv/test/support.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zuv_base::CancelToken;
using zuv_record::Capture;
using zuv_record::Error;
using zuv_record::Live;
using zuv_record::Phase;
using zuv_record::Progress;
using zuv_record::Stream;
using zuv_record::StreamKind;
using Answer = std::expected<Live, Error>;

namespace {

const fs::path kFfmpeg = ZUV_TEST_FFMPEG;

zuv_test::SourceOpts source(double seconds, std::string size = "160x120") {
    return zuv_test::SourceOpts{
        .ffmpeg = kFfmpeg, .seconds = seconds, .fps = 50, .size = std::move(size), .video = "libx264"};
}

Answer live_with(const std::string& url, StreamKind kind = StreamKind::Flv) {
    Live live;
    live.is_live = true;
    live.nickname = "Nick";
    live.streams = {Stream{.url = url, .type = kind, .headers = {}}};
    return live;
}

// Options for real recordings, with every wait shrunk.
zuv_record::RecordOpts quick(const fs::path& out_dir) {
    zuv_record::RecordOpts opts;
    opts.out_dir = out_dir;
    opts.ffmpeg = kFfmpeg;
    opts.retry_base = 50ms;
    opts.retry_max = 200ms;
    opts.stall_timeout = 10s;
    opts.quit_grace = 10s;
    opts.max_not_live = 1;
    opts.max_failures = 100;
    opts.timings.check_interval = 100ms;
    opts.timings.long_span = 1s;
    return opts;
}

bool probes_as_media(const fs::path& file) {
    const auto probe = zuv_record::ffmpeg::inspect(kFfmpeg, file);
    return probe && probe->status.success() && probe->packets > 0 &&
           probe->types() == std::vector<std::string>{"video", "audio"};
}

std::uint16_t local_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

class Recording : public ::testing::Test {
  protected:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }

    fs::path out() const { return dir_.path() / "out"; }

    // A recorder with its working folder made.
    zuv_record::Recorder& recorder(zuv_record::RecordOpts opts) {
        recorder_.emplace(std::move(opts), zuv_record::ProgressSender(channel_));
        zuv_record::Live answer;
        answer.is_live = true;
        EXPECT_TRUE(recorder_->prepare_dir(answer).has_value());
        return *recorder_;
    }

    // Every report received so far.
    std::vector<Progress> reports() {
        while (auto p = channel_->try_recv()) reports_.push_back(*p);
        return reports_;
    }
    // Waits until a report shows at least `bytes` recorded.
    bool await_recorded(std::uint64_t bytes) {
        return zuv_test::wait_for(
            [&] {
                for (const auto& p : reports()) {
                    if (p.phase == Phase::Recording && p.downloaded >= bytes) return true;
                }
                return false;
            },
            60s);
    }

    std::shared_ptr<zuv_base::Channel<Progress>> channel_ =
        std::make_shared<zuv_base::Channel<Progress>>(100000);
    zuv_test::TempDir dir_{"zuv-record-live"};

  private:
    std::optional<zuv_record::Recorder> recorder_;
    std::vector<Progress> reports_;
};

}  // namespace

// The paced source the tests record comes up however its port is used around it.
TEST(LiveSource, ComesUpWhenItsClientTakesItAtOnceAndWhenItsPortIsFreedLater) {
    const std::uint16_t port = zuv_test::free_port();
    {
        // A client that connects the moment the source listens, as a recorder that keeps reconnecting
        // does: the source stops listening at once, to serve it.
        std::atomic<bool> served{false};
        std::jthread client([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                const auto fd = zuv_test::connect_loopback(port);
                // A connection to a port nobody listens on can meet itself when the system picks that
                // very port for it.
                if (!fd || local_port(fd.get()) == port) continue;
                if (!zuv_test::send_all(fd.get(), "GET /live.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
                    return;
                char buffer[4096];
                while (::read(fd.get(), buffer, sizeof buffer) > 0) {
                }
                served = true;
                return;
            }
        });
        std::optional<zuv_test::FlvSource> flv;
        EXPECT_NO_THROW(flv.emplace(source(0.5), port));
        if (flv) {
            EXPECT_TRUE(flv->wait_end());
        }
        client.request_stop();
        client.join();
        EXPECT_TRUE(served.load());
    }
    {
        // A port that something else holds at first.
        auto holder = zuv_test::bind_loopback();
        ASSERT_TRUE(holder.fd);
        int taken = 0;
        auto opts = source(0.5);
        opts.on_port_taken = [&] {
            ++taken;
            holder.fd.reset();
        };
        std::optional<zuv_test::FlvSource> flv;
        EXPECT_NO_THROW(flv.emplace(opts, holder.port));
        EXPECT_EQ(taken, 1);
    }
}

TEST_F(Recording, LongAndShortCaptures) {
    struct Case {
        zuv_record::Duration long_span;
        Capture::Kind want;
    };
    const Case cases[] = {{1s, Capture::Kind::Long}, {1h, Capture::Kind::Short}};
    for (const auto& c : cases) {
        zuv_test::FlvSource flv(source(2.5));
        auto opts = quick(out());
        opts.timings.long_span = c.long_span;
        auto& r = recorder(std::move(opts));
        const auto got = r.capture(live_with(flv.url())->streams.front(), CancelToken());
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(got->kind, c.want) << got->reason;
        ASSERT_EQ(r.segments, std::vector<std::string>{"seg_0001.ts"});
        EXPECT_TRUE(probes_as_media(r.dir() / "seg_0001.ts"));
        EXPECT_EQ(r.total, zuv_record::file_size(r.dir() / "seg_0001.ts"));
    }
}

TEST_F(Recording, AStalledStreamIsStoppedByTheStallGuard) {
    zuv_test::FlvSource flv(source(60));
    zuv_base::ManualClock clock;
    auto opts = quick(out());
    opts.clock = clock.clock();
    opts.stall_timeout = 30s;
    opts.timings.check_interval = 1s;
    // ffmpeg's own time-out is far longer, so only the recorder's guard can end this capture.
    opts.timings.rw_timeout = 1h;
    opts.timings.long_span = 1h;
    auto& r = recorder(std::move(opts));
    const auto segment = r.dir() / "seg_0001.ts";
    std::optional<zuv_record::CaptureResult> got;
    std::atomic<bool> ended{false};
    std::jthread capture([&] {
        got = r.capture(live_with(flv.url())->streams.front(), CancelToken());
        ended = true;
    });
    // The clock moves on to the next check only once the segment has grown, so the time ffmpeg takes to
    // its first bytes never counts against the guard, however slow the machine.
    for (std::uint64_t seen = 0; seen < 10'000;) {
        ASSERT_TRUE(zuv_test::wait_for([&] { return zuv_record::file_size(segment) > seen; }, 60s));
        seen = zuv_record::file_size(segment);
        ASSERT_TRUE(clock.advance_to_next());
    }
    flv.pause();
    // Every wait of the capture passes at once now: its checks, until the segment has not grown for the
    // stall time-out, then the grace after "q" (ffmpeg blocked in a read does not see it) and the kill.
    std::chrono::milliseconds moved{0};
    while (zuv_test::wait_for([&] { return ended || !clock.pending().empty(); }, 60s) && !ended) {
        const auto pending = clock.pending();
        if (pending.empty()) continue;
        clock.advance(pending.front());
        moved += pending.front();
        // 30 s of checks, 2 s of grace and the wait for the killed ffmpeg, with room for the last data
        // that was on its way when the source stopped.
        ASSERT_LE(moved, 60s) << "the stall guard did not stop the capture";
    }
    capture.join();
    flv.resume();
    ASSERT_TRUE(got->has_value()) << got->error().text();
    EXPECT_EQ(**got, Capture::of(Capture::Kind::Short));
    EXPECT_TRUE(probes_as_media(segment));
}

TEST_F(Recording, HlsCapture) {
    zuv_test::HlsSource hls(source(4));
    auto& r = recorder(quick(out()));
    const auto got = r.capture(live_with(hls.url(), StreamKind::Hls)->streams.front(), CancelToken());
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_NE(got->kind, Capture::Kind::Failed) << got->reason;
    ASSERT_EQ(r.segments.size(), 1U);
    EXPECT_TRUE(probes_as_media(r.dir() / r.segments.front()));
}

TEST_F(Recording, AChannelGoingOfflineEndsWithItsFile) {
    zuv_test::FlvSource flv(source(2));
    std::atomic<int> lookups{0};
    auto live_info = [&](const CancelToken&) -> Answer {
        if (lookups++ == 0) return live_with(flv.url());
        return Live{};  // not live any more
    };
    const auto saved =
        zuv_record::record(quick(out()), live_info, zuv_record::ProgressSender(channel_), CancelToken());
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    EXPECT_EQ(saved->files, std::vector<fs::path>{out() / "Nick.mp4"});
    EXPECT_FALSE(saved->warning.has_value());
    EXPECT_EQ(saved->merged, 1U);
    EXPECT_TRUE(probes_as_media(saved->path));
    EXPECT_FALSE(fs::exists(out() / "Nick.recording"));

    // Phases: connecting first, then recording and reconnecting, merging and merged last.
    const auto all = reports();
    ASSERT_GE(all.size(), 4U);
    EXPECT_EQ(all.front().phase, Phase::Connecting);
    EXPECT_EQ(all[all.size() - 2].phase, Phase::Merging);
    EXPECT_EQ(all.back().phase, Phase::Merged);
    EXPECT_EQ(all.back().downloaded, saved->size);
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_GE(all[i].elapsed, all[i - 1].elapsed);
        EXPECT_FALSE(all[i].total.has_value());
        if (all[i].phase != Phase::Recording) {
            EXPECT_EQ(all[i].speed_bps, 0U);
        }
    }
    EXPECT_TRUE(std::ranges::any_of(all, [](const Progress& p) { return p.phase == Phase::Recording; }));
}

TEST_F(Recording, AStreamThatDropsAndComesBackIsRecordedOnward) {
    std::optional<zuv_test::FlvSource> flv;
    flv.emplace(source(1.5));
    const std::string url = flv->url();
    const auto port = flv->port();
    std::atomic<bool> over{false};
    // The stream ends, is away for a moment, comes back on the same address, and ends for good.
    std::jthread stage([&] {
        flv->wait_end();
        flv.reset();
        flv.emplace(source(1.5), port);
        flv->wait_end();
        over = true;
    });
    auto live_info = [&](const CancelToken&) -> Answer { return over ? Answer(Live{}) : live_with(url); };
    const auto saved =
        zuv_record::record(quick(out()), live_info, zuv_record::ProgressSender(channel_), CancelToken());
    stage.join();
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    EXPECT_EQ(saved->merged, 2U);
    EXPECT_EQ(saved->files, std::vector<fs::path>{out() / "Nick.mp4"});
    EXPECT_TRUE(probes_as_media(saved->path));
    EXPECT_TRUE(
        std::ranges::any_of(reports(), [](const Progress& p) { return p.phase == Phase::Reconnecting; }));
}

TEST_F(Recording, AStopKeepsWhatWasRecorded) {
    zuv_test::FlvSource flv(source(60));
    CancelToken stop;
    std::optional<std::expected<zuv_record::Saved, Error>> saved;
    std::jthread recording([&] {
        saved = zuv_record::record(
            quick(out()), [&](const CancelToken&) { return live_with(flv.url()); },
            zuv_record::ProgressSender(channel_), stop);
    });
    ASSERT_TRUE(await_recorded(20'000));
    stop.cancel();
    recording.join();
    ASSERT_TRUE(saved->has_value()) << saved->error().text();
    EXPECT_EQ((*saved)->files, std::vector<fs::path>{out() / "Nick.mp4"});
    EXPECT_FALSE((*saved)->warning.has_value());
    EXPECT_TRUE(probes_as_media((*saved)->path));
    EXPECT_FALSE(fs::exists(out() / "Nick.recording"));
}

TEST_F(Recording, AFullDiskEndsTheRecordingAndKeepsTheSegments) {
    const zuv_test::SmallDisk small(dir_.path() / "disk", "256k");
    if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << small.error();
    const fs::path& disk = small.path();

    zuv_test::FlvSource flv(source(60, "320x240"));
    const auto saved = zuv_record::record(
        quick(disk), [&](const CancelToken&) { return live_with(flv.url()); },
        zuv_record::ProgressSender(channel_), CancelToken());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text(),
              "cannot write the recording: No space left on device (recorded segments kept in " +
                  (disk / "Nick.recording").string() + ")");
    EXPECT_TRUE(fs::exists(disk / "Nick.recording" / "seg_0001.ts"));
    EXPECT_FALSE(fs::exists(disk / "Nick.recording" / zuv_record::kWriteTest));
}

TEST_F(Recording, AKilledRecorderLeavesProbeableSegmentsAndNoFfmpeg) {
    zuv_test::FlvSource flv(source(60));
    zuv_base::SpawnOpts opts;
    opts.argv = {(zuv_test::exe_dir() / "zuv-record-helper").string(), kFfmpeg.string(), out().string(),
                 flv.url()};
    opts.out = zuv_base::Stdio::Null;
    opts.err = zuv_base::Stdio::Inherit;
    opts.die_with_parent = false;  // what the killed recorder leaves is to be seen here
    auto helper = zuv_base::Child::spawn(opts);
    ASSERT_TRUE(helper.has_value()) << helper.error().message();
    const auto segment = out() / "killed.recording" / "seg_0001.ts";
    ASSERT_TRUE(zuv_test::wait_for([&] { return zuv_record::file_size(segment) >= 20'000; }, 60s));
    ASSERT_FALSE(zuv_test::processes_naming(segment.string()).empty()) << "no ffmpeg is recording";

    ::kill(helper->pid(), SIGKILL);
    auto status = helper->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL);
    // The capture's ffmpeg dies with it (it is not this test's child, so it is only watched).
    EXPECT_TRUE(
        zuv_test::wait_for([&] { return zuv_test::processes_naming(segment.string()).empty(); }, 60s));
    EXPECT_TRUE(probes_as_media(segment));
}
