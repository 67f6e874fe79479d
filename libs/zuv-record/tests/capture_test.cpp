// One capture with a stand-in ffmpeg on a manual clock: keeping and deleting segments, stops with and
// without "q", stalls, the long and short spans, the failure texts and the disk check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "recorder.hpp"
#include "zuv/base/channel.hpp"
#include "zuv/base/clock.hpp"
#include "zuv/base/files.hpp"
#include "zuv/test/small_disk.hpp"
#include "zuv/test/support.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zuv_base::CancelToken;
using zuv_record::Capture;
using zuv_record::CaptureResult;
using zuv_record::Error;
using zuv_record::Phase;
using zuv_record::Progress;
using zuv_record::Stream;
using ms = std::chrono::milliseconds;

namespace zuv_record {
void PrintTo(const Capture& c, std::ostream* os) {
    const char* kinds[] = {"Long", "Short", "Cancelled", "Failed"};
    *os << kinds[static_cast<int>(c.kind)] << (c.reason.empty() ? "" : ": " + c.reason);
}
void PrintTo(const CaptureResult& r, std::ostream* os) {
    if (r) {
        PrintTo(*r, os);
    } else {
        *os << "fatal: " << r.error().text();
    }
}
}  // namespace zuv_record

namespace {

fs::path fake_ffmpeg() {
    return zuv_test::exe_dir() / "zuv-record-fake-ffmpeg";
}

Stream fake_stream(const std::string& query) {
    return Stream{
        .url = "http://127.0.0.1:9/live.flv?" + query, .type = zuv_record::StreamKind::Flv, .headers = {}};
}

// A recorder with its working folder made, capturing on a thread of its own.
class CaptureRun : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);  // as the program does: a "q" to an ffmpeg that has gone fails quietly
        ::setenv("ZUV_REAL_FFMPEG", ZUV_TEST_FFMPEG, 1);
    }

    zuv_record::Recorder& recorder() {
        if (!recorder_) {
            zuv_record::RecordOpts opts;
            opts.out_dir = out_dir();
            opts.ffmpeg = fake_ffmpeg();
            opts.clock = clock.clock();
            recorder_.emplace(std::move(opts), zuv_record::ProgressSender(channel_));
        }
        return *recorder_;
    }

    virtual fs::path out_dir() { return dir_.path(); }

    void start(Stream stream) {
        auto& r = recorder();
        if (!r.working) {
            zuv_record::Live live;
            live.is_live = true;
            ASSERT_TRUE(r.prepare_dir(live).has_value());
        }
        segment_ = r.dir() / zuv_record::segment_name(r.seq + 1);
        thread_ = std::jthread([this, stream = std::move(stream)] {
            result_ = recorder_->capture(stream, token);
            finished_ = true;
        });
    }

    CaptureResult run(Stream stream) {
        start(std::move(stream));
        thread_.join();
        return *result_;
    }

    // Waits (real time) for a marker file of the stand-in beside the segment.
    void await_marker(const std::string& suffix) {
        ASSERT_TRUE(zuv_test::wait_for([&] { return fs::exists(segment_.string() + suffix); }, 30s))
            << suffix;
    }
    // Lets the stand-in append one piece and waits until it has.
    void feed() {
        zuv_test::write_file(segment_.string() + ".go", "");
        await_marker(".ready");
        fs::remove(segment_.string() + ".ready");
    }
    // Waits until the capture waits on the clock (its first check is done by then).
    void await_wait() {
        ASSERT_TRUE(zuv_test::wait_for([&] { return !clock.pending().empty(); }, 30s))
            << "the capture does not wait";
    }
    // Waits until the capture waits on the clock or has ended, runs `before` (the capture is idle then),
    // and moves the clock onto its wait; false when it ended.
    bool advance_or_end(std::vector<ms>* steps = nullptr, const std::function<void()>& before = {}) {
        std::optional<ms> step;
        EXPECT_TRUE(zuv_test::wait_for(
            [&] {
                if (finished_) return true;
                auto pending = clock.pending();
                if (!pending.empty()) step = pending.front();
                return step.has_value();
            },
            30s));
        if (!step) return false;
        if (before) before();
        if (steps != nullptr) steps->push_back(*step);
        clock.advance(*step);
        return true;
    }
    // Waits until the capture waits exactly `want` and moves the clock there.
    void advance_by(ms want) {
        ASSERT_TRUE(zuv_test::wait_for([&] { return std::ranges::count(clock.pending(), want) > 0; }, 30s))
            << "no wait of " << want.count() << " ms";
        clock.advance(want);
    }
    CaptureResult finish() {
        thread_.join();
        return *result_;
    }

    std::vector<Progress> reports() {
        std::vector<Progress> out;
        while (auto p = channel_->try_recv()) out.push_back(*p);
        return out;
    }
    // Waits for the first report of phase Recording.
    Progress await_growth() {
        std::optional<Progress> got;
        EXPECT_TRUE(zuv_test::wait_for(
            [&] {
                while (auto p = channel_->try_recv()) {
                    if (p->phase == Phase::Recording) got = *p;
                }
                return got.has_value();
            },
            30s));
        return got.value_or(Progress{});
    }

    zuv_base::ManualClock clock;
    CancelToken token;
    std::atomic<bool> finished_{false};
    fs::path segment_;

  private:
    zuv_test::TempDir dir_{"zuv-record-capture"};
    std::shared_ptr<zuv_base::Channel<Progress>> channel_ =
        std::make_shared<zuv_base::Channel<Progress>>(1000);
    std::optional<zuv_record::Recorder> recorder_;
    std::optional<CaptureResult> result_;
    std::jthread thread_;
};

}  // namespace

TEST_F(CaptureRun, SegmentsOfAtLeast2048BytesStay) {
    EXPECT_EQ(run(fake_stream("write=2047")), Capture::failed("the stream is empty"));
    EXPECT_FALSE(fs::exists(segment_));
    EXPECT_TRUE(recorder().segments.empty());

    EXPECT_EQ(run(fake_stream("write=2048")), Capture::of(Capture::Kind::Short));
    EXPECT_EQ(recorder().segments, std::vector<std::string>{"seg_0002.ts"});
    EXPECT_EQ(zuv_record::file_size(segment_), 2048U);
    EXPECT_EQ(recorder().total, 2048U);
    EXPECT_EQ(recorder().seq, 2U);
}

TEST_F(CaptureRun, ARefusedStreamUsesUpItsNumber) {
    recorder();
    start(fake_stream("write=1"));  // only to make the folder; its capture fails as empty
    finish();
    const auto got = recorder().try_streams(
        {Stream{.url = "ftp://h/x", .type = {}, .headers = {}}, fake_stream("write=4000")}, token);
    EXPECT_EQ(got, Capture::of(Capture::Kind::Short));
    EXPECT_EQ(recorder().segments, std::vector<std::string>{"seg_0003.ts"});
    EXPECT_FALSE(fs::exists(recorder().dir() / "seg_0002.ts"));
}

TEST_F(CaptureRun, FailureTexts) {
    struct Case {
        const char* query;
        CaptureResult want;
    };
    const Case cases[] = {
        {"exit=1", Capture::failed("the stream is empty")},
        {"err=Connection%20refused%20tcp://127.0.0.1:9%0A&exit=1",
         Capture::failed("Connection refused <url>")},
        {"err=boom&exit=0", Capture::failed("boom")},
        // A full disk reported by ffmpeg ends the recording even though the test write works.
        {"err=av_interleaved_write_frame():%20No%20space%20left%20on%20device%0A&exit=1",
         std::unexpected(Error::Write{"No space left on device", std::nullopt})},
        // A segment was kept, but the run failed with a full disk: still fatal.
        {"write=5000&err=No%20space%20left%20on%20device&exit=1",
         std::unexpected(Error::Write{"No space left on device", std::nullopt})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(fake_stream(c.query)), c.want) << c.query;
        EXPECT_FALSE(fs::exists(recorder().dir() / zuv_record::kWriteTest));
    }

    // A flood of error output keeps only its end.
    const auto flood = run(fake_stream("flood=100000&exit=1"));
    ASSERT_TRUE(flood.has_value());
    EXPECT_EQ(flood->kind, Capture::Kind::Failed);
    EXPECT_LE(flood->reason.size(), zuv_record::ffmpeg::kTailBytes);
    EXPECT_EQ(flood->reason.find_first_not_of("noise "), std::string::npos);

    // ffmpeg that cannot start is fatal.
    recorder().opts.ffmpeg = "/nonexistent/ffmpeg";
    EXPECT_EQ(run(fake_stream("write=5000")),
              CaptureResult(std::unexpected(Error::Ffmpeg{"No such file or directory", std::nullopt})));
}

TEST_F(CaptureRun, AStopBeforeAnyGrowthKillsAtOnce) {
    start(fake_stream("started=1&hang=1&q=0"));
    await_marker(".started");
    token.cancel();
    EXPECT_TRUE(zuv_test::wait_for([&] { return finished_.load(); }, 30s)) << "waited for a grace";
    EXPECT_EQ(finish(), Capture::of(Capture::Kind::Cancelled));
    EXPECT_FALSE(fs::exists(segment_.string() + ".quit"));
}

TEST_F(CaptureRun, AStopAfterGrowthSendsQAndKeepsTheSegment) {
    start(fake_stream("started=1&grow=1&hang=1&q=1"));
    await_marker(".started");
    await_wait();
    feed();
    advance_by(1s);
    const auto growth = await_growth();
    EXPECT_EQ(growth.downloaded, 3000U);
    EXPECT_EQ(growth.speed_bps, 3000U);
    token.cancel();
    EXPECT_EQ(finish(), Capture::of(Capture::Kind::Cancelled));
    EXPECT_TRUE(fs::exists(segment_.string() + ".quit"));
    EXPECT_EQ(recorder().segments, std::vector<std::string>{"seg_0001.ts"});
}

TEST_F(CaptureRun, AStopAfterGrowthKillsWhenTheGracePasses) {
    start(fake_stream("started=1&grow=1&hang=1&q=0"));
    await_marker(".started");
    await_wait();
    feed();
    advance_by(1s);
    await_growth();
    token.cancel();
    advance_by(10s);  // quit_grace
    EXPECT_EQ(finish(), Capture::of(Capture::Kind::Cancelled));
    EXPECT_EQ(recorder().segments.size(), 1U);
}

TEST_F(CaptureRun, AKilledFfmpegWhoseOutputStaysOpenIsLeftAfterTheBound) {
    // The stand-in's error output stays open after the stand-in is killed, as a process stuck in the
    // kernel keeps its own. A process of the stand-in's own would go with it, so this test holds a copy,
    // taken from the process of the stand-in's that has it.
    start(fake_stream("holder=1&started=1&hang=1&q=0"));
    await_marker(".started");
    const std::string holder = zuv_test::read_file(segment_.string() + ".holder");
    const zuv_base::UniqueFd held(::open(("/proc/" + holder + "/fd/2").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(held) << std::strerror(errno);
    token.cancel();  // nothing grew: SIGKILL at once
    advance_by(std::chrono::duration_cast<ms>(zuv_base::kReapLimit));
    if (HasFatalFailure()) return;  // the copy goes first, which ends the capture's wait
    EXPECT_EQ(finish(), Capture::of(Capture::Kind::Cancelled));
}

TEST_F(CaptureRun, AStallQuitsWithAShortGrace) {
    start(fake_stream("started=1&grow=1&hang=1&q=0"));
    await_marker(".started");
    await_wait();
    feed();
    std::vector<ms> steps;
    while (advance_or_end(&steps)) {
    }
    // Growth at the first check after a second; the check 30 s later finds the stall; "q" is ignored and
    // ffmpeg is killed after min(quit_grace, 2 s).
    std::vector<ms> want(31, 1s);
    want.push_back(2s);
    // The wait for the killed stand-in's end, when the clock was moved over it before the end came.
    if (steps.size() == want.size() + 1 && steps.back() == zuv_base::kReapLimit) steps.pop_back();
    EXPECT_EQ(steps, want);
    EXPECT_EQ(finish(), Capture::of(Capture::Kind::Short));  // kept: the span to its last growth decides
}

TEST_F(CaptureRun, AStallWithNothingKeptSentNoData) {
    recorder().opts.stall_timeout = 3s;
    start(fake_stream("hang=1&q=1"));
    while (advance_or_end()) {
    }
    EXPECT_EQ(finish(), Capture::failed("the stream sent no data"));
}

TEST_F(CaptureRun, TheSpanToTheLastGrowthMakesACaptureLong) {
    struct Case {
        std::set<int> growth_ticks;
        Capture::Kind want;
    };
    const Case cases[] = {
        {{1, 6}, Capture::Kind::Long}, {{1, 4}, Capture::Kind::Short}, {{2, 7}, Capture::Kind::Long}};
    for (const auto& c : cases) {
        recorder().opts.stall_timeout = 6s;
        finished_ = false;
        start(fake_stream("started=1&grow=2&hang=1&q=1"));
        await_marker(".started");
        await_wait();
        int tick = 0;
        while (advance_or_end(nullptr, [&] {
            if (c.growth_ticks.contains(++tick)) feed();
        })) {
        }
        EXPECT_EQ(finish(), Capture::of(c.want)) << *c.growth_ticks.rbegin();
    }
    // Each growth was reported with the bytes so far (kept segments included) and its speed.
    std::vector<std::uint64_t> downloaded;
    for (const auto& p : reports()) {
        if (p.phase != Phase::Recording) continue;
        downloaded.push_back(p.downloaded);
        EXPECT_EQ(p.speed_bps, 3000U);
    }
    EXPECT_EQ(downloaded,
              (std::vector<std::uint64_t>{3000, 6000, 6000 + 3000, 6000 + 6000, 12000 + 3000, 12000 + 6000}));
}

// A working folder on a tmpfs of 1 MiB: the disk check's test write fails.
class FullDisk : public CaptureRun {
  protected:
    void SetUp() override {
        CaptureRun::SetUp();
        if (!disk_.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << disk_.error();
    }
    fs::path out_dir() override { return disk_.path(); }

  private:
    zuv_test::TempDir mount_{"zuv-record-tmpfs"};
    zuv_test::SmallDisk disk_{mount_.path() / "disk", "1m"};
};

TEST_F(FullDisk, AFailedRunOnAFullDiskIsFatal) {
    const auto got = run(fake_stream("write=5000&exit=1"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), (Error::Write{"No space left on device", std::nullopt}));
    EXPECT_FALSE(fs::exists(recorder().dir() / zuv_record::kWriteTest));
    EXPECT_EQ(recorder().segments.size(), 1U);  // what was recorded stays

    // The loop's finish names the folder that holds it.
    const auto folder = recorder().dir();
    const auto finished = recorder().finish(std::unexpected(got.error()));
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error().text(),
              "cannot write the recording: No space left on device (recorded segments kept in " +
                  folder.string() + ")");
    EXPECT_TRUE(fs::exists(folder / "seg_0001.ts"));
}
