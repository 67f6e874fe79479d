// ffmpeg runs of the merge that do not end as they should, with the stand-in on a manual clock: a probe
// whose output pipe fails, and a probe and a join whose exit does not follow the end of their output.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <thread>

#include "ffmpeg.hpp"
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
        const auto step = clock.next_deadline(30s);
        EXPECT_EQ(step, std::optional<std::chrono::milliseconds>(zuv_base::kReapLimit))
            << "nothing waits for the lingering ffmpeg with a bound";
        if (step != std::optional<std::chrono::milliseconds>(zuv_base::kReapLimit)) {
            ::kill(pid, SIGKILL);
            return;
        }
        clock.advance(*step);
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
    std::jthread probe([&] { got = ffmpeg::inspect(probe_waits, file, clock.clock()); });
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
    std::jthread probe([&] { got = ffmpeg::inspect(lingering, file, clock.clock()); });
    pass_the_bound(file.native() + ".pid");
    probe.join();
    ASSERT_FALSE(got->has_value()) << "a probe with " << (*got)->packets << " packets";
    EXPECT_TRUE(got->error() == std::errc::timed_out) << got->error().message();
}

TEST_F(Waits, AJoinWhoseExitDoesNotFollowItsOutputFailsAfterTheBound) {
    const auto lingering = stand_in("concat-lingers");
    zuv_test::write_file(dir_ / "seg_0001.ts", "segment");
    std::optional<std::expected<fs::path, std::string>> got;
    std::jthread join([&] {
        got = ffmpeg::merge(lingering, dir_.path(), {"seg_0001.ts"}, "part_0.mp4", false, clock.clock());
    });
    pass_the_bound(dir_ / "part_0.mp4.pid");
    join.join();
    ASSERT_FALSE(got->has_value()) << "joined into " << **got;
    EXPECT_EQ(got->error(), std::make_error_code(std::errc::timed_out).message());
    EXPECT_TRUE(fs::exists(dir_ / "part_0.mp4.txt")) << "a failed wait leaves the list file";
}
