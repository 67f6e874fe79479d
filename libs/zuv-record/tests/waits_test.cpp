// ffmpeg runs of the merge that do not end as they should, with the stand-in on a manual clock: a probe
// whose output pipe fails, a probe and a join whose exit does not follow the end of their output, runs
// that keep their pipes open and make no progress, a join that works without a word, and stops.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "ffmpeg.hpp"
#include "recorder.hpp"
#include "zuv/base/clock.hpp"
#include "zuv/test/processes.hpp"
#include "zuv/test/support.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ffmpeg = zuv_record::ffmpeg;

namespace {

class Waits : public ::testing::Test {
  protected:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }

    // The stand-in started under `mode`.
    fs::path stand_in(const std::string& mode) const {
        const auto link = dir_ / mode;
        fs::remove(link);
        fs::create_symlink(zuv_test::exe_dir() / "zuv-record-fake-ffmpeg", link);
        return link;
    }
    // The pid the stand-in wrote to `file`, once it is there.
    static pid_t pid_in(const fs::path& file) {
        EXPECT_TRUE(zuv_test::wait_for([&] { return fs::exists(file); }, 30s)) << file;
        return static_cast<pid_t>(std::stol(zuv_test::read_file(file)));
    }
    // Moves the clock over the wait for the stand-in's exit, which must be kReapLimit; when no such wait
    // comes, ends the stand-in (it lingers for good) so that the call under test returns.
    void pass_the_bound(const fs::path& pid_file) {
        const pid_t pid = pid_in(pid_file);
        const auto waits_for_exit = [&] {
            return std::ranges::count(clock.pending(), std::chrono::milliseconds(zuv_base::kReapLimit)) > 0;
        };
        EXPECT_TRUE(zuv_test::wait_for(waits_for_exit, 30s))
            << "nothing waits for the lingering ffmpeg with a bound";
        if (!waits_for_exit()) {
            ::kill(pid, SIGKILL);
            return;
        }
        clock.advance(zuv_base::kReapLimit);
    }
    // The bound of the calls under test, on the manual clock.
    ffmpeg::Bound bound() const { return ffmpeg::Bound{.clock = clock.clock()}; }

    // Moves the clock from one deadline of its waiters to the next until `done`; gives how far it moved.
    std::chrono::milliseconds drive_until(const std::atomic<bool>& done) {
        std::chrono::milliseconds moved{0};
        while (!done) {
            if (const auto step = clock.next_deadline(100ms)) {
                clock.advance(*step);
                moved += *step;
            }
        }
        return moved;
    }

    zuv_test::TempDir dir_{"zuv-record-waits"};
    zuv_base::ManualClock clock;
};

}  // namespace

TEST_F(Waits, AReadErrorOnTheProbesOutputIsTheIoError) {
    const auto probe_waits = stand_in("probe-waits");
    const auto file = dir_ / "seg_0001.ts";
    zuv_test::write_file(file, "segment");
    std::optional<std::expected<ffmpeg::Media, std::error_code>> got;
    std::jthread probe([&] { got = ffmpeg::inspect(probe_waits, file, bound()); });
    const pid_t pid = pid_in(file.native() + ".probing");
    ASSERT_TRUE(zuv_test::break_pipe_to(pid, STDOUT_FILENO));
    zuv_test::write_file(file.native() + ".go", "");
    probe.join();
    ASSERT_FALSE(got->has_value()) << "a probe with " << (*got)->packets << " packets";
    EXPECT_TRUE(got->error() == std::errc::is_a_directory) << got->error().message();
}

TEST_F(Waits, AProbeWhoseExitDoesNotFollowItsOutputFailsAfterTheBound) {
    const auto lingering = stand_in("probe-lingers");
    const auto file = dir_ / "seg_0001.ts";
    zuv_test::write_file(file, "segment");
    std::optional<std::expected<ffmpeg::Media, std::error_code>> got;
    std::jthread probe([&] { got = ffmpeg::inspect(lingering, file, bound()); });
    pass_the_bound(file.native() + ".pid");
    probe.join();
    ASSERT_FALSE(got->has_value()) << "a probe with " << (*got)->packets << " packets";
    EXPECT_TRUE(got->error() == std::errc::timed_out) << got->error().message();
}

TEST_F(Waits, AJoinWhoseExitDoesNotFollowItsOutputFailsAfterTheBound) {
    const auto lingering = stand_in("concat-lingers");
    zuv_test::write_file(dir_ / "seg_0001.ts", "segment");
    std::optional<std::expected<fs::path, ffmpeg::JoinError>> got;
    std::jthread join(
        [&] { got = ffmpeg::merge(lingering, dir_.path(), {"seg_0001.ts"}, "part_0.mp4", false, bound()); });
    pass_the_bound(dir_ / "part_0.mp4.pid");
    join.join();
    ASSERT_FALSE(got->has_value()) << "joined into " << **got;
    EXPECT_EQ(got->error().text, std::make_error_code(std::errc::timed_out).message());
    EXPECT_TRUE(fs::exists(dir_ / "part_0.mp4.txt")) << "a failed wait leaves the list file";
}

namespace {

constexpr auto kStall = 10s;
constexpr auto kCheck = 1s;

// A recording of two kept segments (any bytes: the stand-ins answer their probes) merged by the stand-in
// under a mode, its stall limit 10 s on the manual clock.
class StuckMerge : public Waits {
  protected:
    zuv_record::Recorder& recorder(const std::string& mode) {
        zuv_record::RecordOpts opts;
        opts.out_dir = out();
        opts.ffmpeg = stand_in(mode);
        opts.timings.merge_stall = kStall;
        opts.timings.check_interval = kCheck;
        opts.clock = clock.clock();
        recorder_.emplace(std::move(opts), zuv_record::ProgressSender());
        recorder_->name = "show";
        recorder_->working = work();
        fs::create_directories(work());
        for (const char* name : {"seg_0001.ts", "seg_0002.ts"}) {
            zuv_test::write_file(work() / name, "segment");
            recorder_->segments.emplace_back(name);
        }
        return *recorder_;
    }
    fs::path out() const { return dir_ / "out"; }
    fs::path work() const { return out() / "show.recording"; }
    // The names in the working folder but the stand-ins' pid files.
    std::vector<std::string> kept() const {
        auto names = zuv_test::names_in(work());
        std::erase_if(names, [](const std::string& name) { return name.ends_with(".pid"); });
        return names;
    }

    std::optional<zuv_record::Recorder> recorder_;
};

const std::vector<std::string> kSegments{"seg_0001.ts", "seg_0002.ts"};

}  // namespace

// A probe or a join that keeps its pipes open and makes no progress is killed once the stall limit has
// passed, never before, and fails the whole merge at once: no retry one segment at a time, nothing
// published, every segment kept.
TEST_F(StuckMerge, ARunWithoutProgressIsKilledAtTheStallLimitAndFailsTheMerge) {
    struct Case {
        std::string mode;
        std::string stalled;  // the file whose run stalls
        std::string error;
    };
    const Case cases[] = {
        {"probe-stalls", "seg_0001.ts", "cannot read seg_0001.ts: ffmpeg made no progress for 10 s"},
        {"concat-stalls", "part_0.mp4", "ffmpeg made no progress for 10 s"},
        {"part-probe-stalls", "part_0.mp4", "ffmpeg made no progress for 10 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto& merging = recorder(c.mode);
        std::optional<std::expected<zuv_record::Saved, std::string>> got;
        std::atomic<bool> done = false;
        std::jthread merge([&] {
            got = merging.merge();
            done = true;
        });
        const pid_t pid = pid_in(work() / (c.stalled + ".pid"));
        std::chrono::milliseconds moved{0};
        while (moved < kStall - kCheck) {
            const auto step = clock.next_deadline();
            ASSERT_TRUE(step.has_value());
            clock.advance(*step);
            moved += *step;
        }
        ASSERT_TRUE(clock.next_deadline().has_value());  // the merge has looked at the run again
        EXPECT_TRUE(zuv_test::running(pid)) << "killed before the stall limit";
        moved += drive_until(done);
        merge.join();
        // The limit counts from the run's last sign of life, its start at the latest; a second run (a retry)
        // would take another limit.
        EXPECT_LE(moved, kStall + kCheck + zuv_base::kReapLimit);
        ASSERT_FALSE(got->has_value()) << "published " << (*got)->path;
        EXPECT_EQ(got->error(), c.error);
        EXPECT_TRUE(zuv_test::wait_for([&] { return !zuv_test::running(pid); }, 30s));  // killed
        EXPECT_EQ(zuv_test::names_in(out()), std::vector<std::string>{"show.recording"});
        EXPECT_EQ(kept(), kSegments);
        fs::remove_all(out());
    }
}

// A join that prints nothing but keeps reading and writing (as ffmpeg does while it rewrites the MP4 file
// for +faststart at its end) shows life, however long that takes.
TEST_F(StuckMerge, AJoinThatOnlyWritesIsNotKilled) {
    auto& merging = recorder("concat-quiet");
    merging.segments.pop_back();
    std::optional<std::expected<zuv_record::Saved, std::string>> got;
    std::jthread merge([&] { got = merging.merge(); });
    const auto go = work() / "part_0.mp4.go";
    auto written = [&] { return !fs::exists(go); };
    std::chrono::milliseconds moved{0};
    while (moved <= 2 * kStall) {
        zuv_test::write_file(go, "");
        ASSERT_TRUE(zuv_test::wait_for(written, 30s));
        const auto step = clock.next_deadline();  // after the write: the next look sees it
        ASSERT_TRUE(step.has_value());
        clock.advance(*step);
        moved += *step;
    }
    // The rest (the join's end, the probe of its file, the publication) needs no move of the clock.
    zuv_test::write_file(work() / "part_0.mp4.done", "");
    merge.join();
    ASSERT_TRUE(got->has_value()) << got->error();
    EXPECT_EQ((*got)->files, std::vector<fs::path>{out() / "show.mp4"});
}

// A stuck join ends at once, the clock never moving, with the segments kept: by a stop that comes while
// the merge runs after the loop ended on its own, and by the halt whatever ended the loop, also after the
// stop that asked for the merge, which alone lets it run.
TEST_F(StuckMerge, AStopDuringTheMergeOrTheHaltEndsItAtOnce) {
    using zuv_record::End;
    struct Case {
        const char* name;
        End::Kind ended;
        bool halt;  // the halt ends it, else the stop
    };
    const Case cases[] = {
        {"a stop after the channel went offline", End::Kind::Offline, false},
        {"the halt after a stop", End::Kind::Cancelled, true},
        {"the halt after the channel went offline", End::Kind::Offline, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& merging = recorder("concat-stalls");
        const zuv_base::CancelToken stop;
        if (c.ended == End::Kind::Cancelled) stop.cancel();
        std::optional<std::expected<zuv_record::Saved, zuv_record::Error>> got;
        std::jthread finish([&] { got = merging.finish(End{c.ended, std::nullopt}, stop); });
        const pid_t pid = pid_in(work() / "part_0.mp4.pid");
        (c.halt ? merging.opts.halt : stop).cancel();
        finish.join();
        ASSERT_FALSE(got->has_value());
        EXPECT_EQ(got->error().text(),
                  "cannot create the MP4: the merge was stopped (recorded segments kept in " +
                      work().string() + ")");
        EXPECT_FALSE(zuv_test::running(pid));
        EXPECT_EQ(kept(), kSegments);
        fs::remove_all(out());
    }
}

// The stop that ended the loop asked for the merge and does not end it: the stall limit does.
TEST_F(StuckMerge, TheStopBeforeTheMergeLeavesItToTheStallLimit) {
    using zuv_record::End;
    auto& merging = recorder("concat-stalls");
    const zuv_base::CancelToken stop;
    stop.cancel();
    std::optional<std::expected<zuv_record::Saved, zuv_record::Error>> got;
    std::atomic<bool> done = false;
    std::jthread finish([&] {
        got = merging.finish(End{End::Kind::Cancelled, std::nullopt}, stop);
        done = true;
    });
    const pid_t pid = pid_in(work() / "part_0.mp4.pid");
    ASSERT_TRUE(clock.next_deadline().has_value());
    EXPECT_TRUE(zuv_test::running(pid));
    EXPECT_GE(drive_until(done), kStall);
    finish.join();
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().text(),
              "cannot create the MP4: ffmpeg made no progress for 10 s (recorded segments kept in " +
                  work().string() + ")");
    EXPECT_EQ(kept(), kSegments);
}
