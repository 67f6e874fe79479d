// The merge with real ffmpeg on segments made for the test: grouping by stream headers, unreadable
// segments, HEVC, taken names, failed joins (the stand-in), the finish around it, and ffmpeg stopped or
// stuck in the middle of a probe or a join.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "recorder.hpp"
#include "zuv/base/clock.hpp"
#include "zuv/base/files.hpp"
#include "zuv/base/process.hpp"
#include "zuv/test/processes.hpp"
#include "zuv/test/small_disk.hpp"
#include "zuv/test/support.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zuv_record::End;
using zuv_record::Error;

namespace {

const fs::path kFfmpeg = ZUV_TEST_FFMPEG;

using zuv_test::names_in;

// Whether this ffmpeg has the encoder.
bool has_encoder(const std::string& name) {
    zuv_base::SpawnOpts opts;
    opts.argv = {kFfmpeg.string(), "-hide_banner", "-encoders"};
    auto run = zuv_base::run_to_end(opts, zuv_base::CancelToken());
    return run && run->out.find(" " + name + " ") != std::string::npos;
}

// What happens to the names of a folder, as inotify reports it: "created x", "written x" (closed after
// writing), "moved in x", "moved out x", "deleted x"; folders end in "/".
class FolderEvents {
  public:
    explicit FolderEvents(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_.get(), 0);
        EXPECT_GE(::inotify_add_watch(fd_.get(), dir.c_str(),
                                      IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE),
                  0);
    }

    // The events so far, in order.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        alignas(inotify_event) char buffer[16 * 1024];
        for (ssize_t n; (n = ::read(fd_.get(), buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                std::string what = (event->mask & IN_CREATE)        ? "created "
                                   : (event->mask & IN_CLOSE_WRITE) ? "written "
                                   : (event->mask & IN_MOVED_TO)    ? "moved in "
                                   : (event->mask & IN_MOVED_FROM)  ? "moved out "
                                                                    : "deleted ";
                out.push_back(what + event->name + ((event->mask & IN_ISDIR) ? "/" : ""));
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return out;
    }

  private:
    zuv_base::UniqueFd fd_;
};

// Takes the right to pass over file permissions (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) from the calling
// thread while it lives, so that a test run as root meets the permissions of its folders; a process
// without those rights is unchanged.
class PermissionsHold {
  public:
    PermissionsHold() {
        EXPECT_EQ(::syscall(SYS_capget, &header_, saved_), 0);
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
        EXPECT_EQ(::syscall(SYS_capset, &header_, reduced), 0);
    }
    ~PermissionsHold() { ::syscall(SYS_capset, &header_, saved_); }
    PermissionsHold(const PermissionsHold&) = delete;
    PermissionsHold& operator=(const PermissionsHold&) = delete;

  private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
};

class Merge : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        ::setenv("ZUV_REAL_FFMPEG", kFfmpeg.c_str(), 1);
        fs::create_directories(work());
        zuv_record::RecordOpts opts;
        opts.out_dir = out();
        opts.ffmpeg = kFfmpeg;
        recorder_.emplace(std::move(opts), zuv_record::ProgressSender());
        recorder_->name = "show";
        recorder_->working = work();
    }

    fs::path base() const { return dir_.path(); }
    fs::path out() const { return dir_.path() / "out"; }
    fs::path work() const { return out() / "show.recording"; }
    zuv_record::Recorder& recorder() { return *recorder_; }

    // Records a second of test picture and tone as the next kept segment (each kind is made once and
    // copied after that).
    void segment(const std::string& size = "160x120", const std::string& video = "libx264") {
        const std::string name = next_name();
        auto& cached = made_[size + " " + video];
        if (!cached.empty()) {
            zuv_test::write_file(work() / name, cached);
            keep(name);
            return;
        }
        zuv_base::SpawnOpts opts;
        opts.argv = {kFfmpeg.string(),
                     "-hide_banner",
                     "-loglevel",
                     "error",
                     "-nostdin",
                     "-f",
                     "lavfi",
                     "-i",
                     "testsrc=size=" + size + ":rate=25",
                     "-f",
                     "lavfi",
                     "-i",
                     "sine",
                     "-t",
                     "1",
                     "-c:v",
                     video,
                     "-preset",
                     "ultrafast",
                     "-g",
                     "25",
                     "-c:a",
                     "aac",
                     "-f",
                     "mpegts",
                     (work() / name).string()};
        if (video == "libx265") opts.argv.insert(opts.argv.end() - 3, {"-x265-params", "log-level=error"});
        auto run = zuv_base::run_to_end(opts, zuv_base::CancelToken());
        ASSERT_TRUE(run && run->status && run->status->success()) << (run ? run->err : run.error().message());
        cached = zuv_test::read_file(work() / name);
        keep(name);
    }
    // A kept segment that is no media at all.
    void garbage() {
        const std::string name = next_name();
        std::mt19937 random(7);
        std::string bytes(5000, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        zuv_test::write_file(work() / name, bytes);
        keep(name);
    }
    // Runs ffmpeg as the stand-in started under `mode`.
    void use_stand_in(const std::string& mode) {
        const auto link = dir_.path() / mode;
        fs::create_symlink(zuv_test::exe_dir() / "zuv-record-fake-ffmpeg", link);
        recorder().opts.ffmpeg = link;
    }

    // What ffmpeg says of a file's streams.
    std::string streams_of(const fs::path& file) {
        zuv_base::SpawnOpts opts;
        opts.argv = {kFfmpeg.string(), "-hide_banner", "-i", file.string()};
        auto run = zuv_base::run_to_end(opts, zuv_base::CancelToken());
        return run ? run->err : "";
    }

  private:
    std::string next_name() { return zuv_record::segment_name(++recorder_->seq); }
    void keep(const std::string& name) {
        recorder_->segments.push_back(name);
        recorder_->total += zuv_record::file_size(work() / name);
    }

    zuv_test::TempDir dir_{"zuv-record-merge"};
    std::optional<zuv_record::Recorder> recorder_;
    static inline std::map<std::string, std::string> made_;  // segment bytes by picture size and encoder
};

}  // namespace

TEST_F(Merge, EqualSegmentsMakeOneFile) {
    for (int i = 0; i < 3; ++i) segment();
    const auto saved = recorder().merge();
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(saved->files, std::vector<fs::path>{out() / "show.mp4"});
    EXPECT_EQ(saved->path, saved->files.front());
    EXPECT_EQ(saved->size, zuv_record::file_size(out() / "show.mp4"));
    EXPECT_EQ(saved->merged, 3U);
    EXPECT_FALSE(saved->warning.has_value());
    EXPECT_FALSE(fs::exists(work()));
    EXPECT_EQ(names_in(out()), std::vector<std::string>{"show.mp4"});

    const auto probe = zuv_record::ffmpeg::inspect(kFfmpeg, out() / "show.mp4");
    ASSERT_TRUE(probe.has_value());
    EXPECT_TRUE(probe->status.success());
    EXPECT_EQ(probe->types(), (std::vector<std::string>{"video", "audio"}));
}

TEST_F(Merge, AChangeOfPictureSizeStartsTheNextFile) {
    segment();
    segment();
    segment("320x240");
    const auto saved = recorder().merge();
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(saved->files, (std::vector<fs::path>{out() / "show.mp4", out() / "show_part2.mp4"}));
    EXPECT_EQ(saved->size,
              zuv_record::file_size(out() / "show.mp4") + zuv_record::file_size(out() / "show_part2.mp4"));
    EXPECT_EQ(saved->merged, 3U);
    EXPECT_FALSE(saved->warning.has_value());
    EXPECT_FALSE(fs::exists(work()));
    EXPECT_NE(streams_of(out() / "show_part2.mp4").find("320x240"), std::string::npos);
}

TEST_F(Merge, AnUnreadableSegmentStaysWithAWarning) {
    segment();
    garbage();
    segment();
    const auto saved = recorder().merge();
    ASSERT_TRUE(saved.has_value()) << saved.error();
    // The segments on both sides of it still join into one file.
    EXPECT_EQ(saved->files, std::vector<fs::path>{out() / "show.mp4"});
    EXPECT_EQ(saved->merged, 2U);
    EXPECT_EQ(saved->warning,
              "1 segment(s) could not be merged and are kept in " + work().string() + ": unreadable");
    EXPECT_EQ(names_in(work()), std::vector<std::string>{"seg_0002.ts"});
}

TEST_F(Merge, HevcGetsTheAppleTag) {
    if (!has_encoder("libx265")) GTEST_SKIP() << "this ffmpeg has no libx265";
    segment("160x120", "libx265");
    segment("160x120", "libx265");
    const auto saved = recorder().merge();
    ASSERT_TRUE(saved.has_value()) << saved.error();
    ASSERT_EQ(saved->files.size(), 1U);
    EXPECT_NE(streams_of(saved->path).find("hvc1"), std::string::npos) << streams_of(saved->path);
}

TEST_F(Merge, TakenNamesAreNumbered) {
    segment();
    zuv_test::write_file(out() / "show.mp4", "taken");
    const auto saved = recorder().merge();
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(saved->files, std::vector<fs::path>{out() / "show (1).mp4"});
    EXPECT_EQ(zuv_test::read_file(out() / "show.mp4"), "taken");
}

TEST_F(Merge, ATakenLaterNameGivesUpTheWholeNumber) {
    segment();
    segment("320x240");
    zuv_test::write_file(out() / "show_part2.mp4", "someone else's");  // only the second name is taken
    FolderEvents events(out());
    const auto saved = recorder().merge();
    ASSERT_TRUE(saved.has_value()) << saved.error();
    // Every name appears by moving a whole file in: no name is reserved with an empty file, so a crash
    // at any moment leaves no empty file in the download folder.
    EXPECT_EQ(events.take(),
              (std::vector<std::string>{"moved in show.mp4", "moved out show.mp4", "moved in show (1).mp4",
                                        "moved in show (1)_part2.mp4", "deleted show.recording/"}));
    EXPECT_EQ(saved->files, (std::vector<fs::path>{out() / "show (1).mp4", out() / "show (1)_part2.mp4"}));
    EXPECT_EQ(names_in(out()),
              (std::vector<std::string>{"show (1).mp4", "show (1)_part2.mp4", "show_part2.mp4"}));
    EXPECT_EQ(zuv_test::read_file(out() / "show_part2.mp4"), "someone else's");
}

TEST_F(Merge, ADownloadFolderThatCannotBeSyncedKeepsTheSegmentsAndSaysWhere) {
    segment();
    segment();
    // Moving files in needs only writing and searching; opening the folder to sync it needs reading.
    fs::permissions(out(), fs::perms::owner_write | fs::perms::owner_exec);
    std::optional<std::expected<zuv_record::Saved, std::string>> saved;
    std::thread([&] {
        const PermissionsHold hold;
        saved = recorder().merge();
    }).join();
    fs::permissions(out(), fs::perms::owner_all);
    ASSERT_TRUE(saved->has_value()) << saved->error();
    EXPECT_EQ((*saved)->files, std::vector<fs::path>{out() / "show.mp4"});
    EXPECT_EQ((*saved)->warning,
              "the download folder could not be synced (Permission denied); a full copy of "
              "the recording is kept in " +
                  work().string());
    EXPECT_EQ(names_in(work()), (std::vector<std::string>{"seg_0001.ts", "seg_0002.ts"}));
}

TEST_F(Merge, AFailedGroupIsJoinedOneSegmentAtATime) {
    for (int i = 0; i < 3; ++i) segment();
    use_stand_in("concat-fails-groups");
    const auto saved = recorder().merge();
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(saved->files, (std::vector<fs::path>{out() / "show.mp4", out() / "show_part2.mp4",
                                                   out() / "show_part3.mp4"}));
    EXPECT_FALSE(saved->warning.has_value());
    EXPECT_FALSE(fs::exists(work()));
}

TEST_F(Merge, FailuresOfTheOnlySegment) {
    struct Case {
        std::string stand_in;
        std::string error;
    };
    segment();
    const auto packets = zuv_record::ffmpeg::inspect(kFfmpeg, work() / "seg_0001.ts").value().packets;
    const Case cases[] = {
        {"concat-fails",
         "ffmpeg failed (exit status 1): [concat @ 0x55] Impossible to open 'seg_0001.ts' file:/w/list.txt: "
         "Invalid data"},
        {"concat-short", "the merged file is incomplete (0 of " + std::to_string(packets) + " packets)"},
        // A successful exit that reports a failed write of the output is a failed join with its text.
        {"concat-full",
         "ffmpeg failed (exit status 0): Error writing trailer of part_0.mp4: No space left on device Error "
         "closing file part_0.mp4: No space left on device"},
    };
    for (const auto& c : cases) {
        use_stand_in(c.stand_in);
        const auto saved = recorder().merge();
        ASSERT_FALSE(saved.has_value()) << c.stand_in;
        EXPECT_EQ(saved.error(), c.error);
        // Nothing published, every segment kept, no intermediate or list file left.
        EXPECT_EQ(names_in(out()), std::vector<std::string>{"show.recording"});
        EXPECT_EQ(names_in(work()), std::vector<std::string>{"seg_0001.ts"});
    }

    recorder().opts.ffmpeg = base() / "no-ffmpeg";
    const auto missing = recorder().merge();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "cannot read seg_0001.ts: No such file or directory");
    EXPECT_EQ(names_in(work()), std::vector<std::string>{"seg_0001.ts"});
}

TEST_F(Merge, AFullDiskFailsTheJoinWithFfmpegsText) {
    const zuv_test::SmallDisk disk(base() / "disk");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
    segment();
    zuv_record::RecordOpts opts;
    opts.out_dir = disk.path();
    opts.ffmpeg = kFfmpeg;
    zuv_record::Recorder on_disk(std::move(opts), zuv_record::ProgressSender());
    on_disk.name = "show";
    on_disk.working = disk.path() / "show.recording";
    fs::create_directory(*on_disk.working);
    fs::copy_file(work() / "seg_0001.ts", on_disk.dir() / "seg_0001.ts");
    on_disk.segments = {"seg_0001.ts"};
    disk.fill_but(8192);  // room for the list file and the start of the join, not for all of it

    const auto saved = on_disk.merge();
    ASSERT_FALSE(saved.has_value()) << "published " << saved->path;
    EXPECT_EQ(saved.error(),
              "ffmpeg failed (exit status 0): Error writing trailer of part_0.mp4: No space left on device "
              "Error closing file part_0.mp4: No space left on device");
    EXPECT_EQ(names_in(disk.path()), (std::vector<std::string>{"filler", "show.recording"}));
    EXPECT_EQ(names_in(on_disk.dir()), std::vector<std::string>{"seg_0001.ts"});
}

TEST_F(Merge, FinishReportsTheMergeAndKeepsFoldersOnFailure) {
    segment();
    garbage();
    segment();
    const auto saved = recorder().finish(End{End::Kind::Failed, Error::Record{"the stream keeps dropping"}});
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    EXPECT_EQ(saved->warning,
              "recording ended early: cannot record the stream: the stream keeps dropping; "
              "1 segment(s) could not be merged and are kept in " +
                  work().string() + ": unreadable");

    // Kept segments and a merge that fails: the folder is named.
    recorder().segments = {"seg_0002.ts"};
    const auto failed = recorder().finish(End{End::Kind::Offline, std::nullopt});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(),
              "cannot create the MP4: unreadable (recorded segments kept in " + work().string() + ")");
    EXPECT_TRUE(fs::exists(work() / "seg_0002.ts"));

    // A fatal error after something was kept names the folder and merges nothing.
    const auto fatal = recorder().finish(std::unexpected(Error::Ffmpeg{"Permission denied", std::nullopt}));
    ASSERT_FALSE(fatal.has_value());
    EXPECT_EQ(fatal.error(), (Error::Ffmpeg{"Permission denied", work()}));
}

// Real ffmpeg stuck on its input (a FIFO fed halfway and then no more, as a hung network folder leaves it):
// SIGSTOPped it shows no sign of life and is killed once the stall limit has passed on the clock; a stop
// ends it at once without the clock moving. Either way it is gone afterwards.
TEST_F(Merge, AStoppedOrStuckFfmpegEndsAtTheStallLimitOrAtTheStop) {
    struct Case {
        bool probe;    // the probe of a segment, else the join
        bool sigstop;  // SIGSTOP, else the stop
        std::string error;
    };
    const Case cases[] = {
        {true, true, "ffmpeg made no progress for 10 s"},
        {false, true, "ffmpeg made no progress for 10 s"},
        {false, false, "the merge was stopped"},
    };
    segment();
    const std::string bytes = zuv_test::read_file(work() / "seg_0001.ts");
    const auto fifo = work() / "seg_0001.ts";
    use_stand_in("real-with-pid");  // the real ffmpeg, its pid written first
    const fs::path ffmpeg = recorder().opts.ffmpeg;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.probe ? "probe" : "join") + (c.sigstop ? ", SIGSTOP" : ", stop"));
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        zuv_base::ManualClock clock;
        const zuv_record::ffmpeg::Bound bound{
            .stall_limit = 10s, .check_interval = 1s, .clock = clock.clock()};
        std::optional<std::string> error;
        std::atomic<bool> done = false;
        std::jthread run([&] {
            if (c.probe) {
                const auto got = zuv_record::ffmpeg::inspect(ffmpeg, fifo, bound);
                error = got ? "probed" : zuv_record::ffmpeg::error_text(got.error(), bound);
            } else {
                const auto got =
                    zuv_record::ffmpeg::merge(ffmpeg, work(), {"seg_0001.ts"}, "part_0.mp4", false, bound);
                error = got ? "joined" : got.error().text;
            }
            done = true;
        });
        // The writer's end opens once ffmpeg has opened the FIFO to read it.
        int fd = -1;
        ASSERT_TRUE(zuv_test::wait_for(
            [&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 30s));
        const zuv_base::UniqueFd writer(fd);
        ASSERT_EQ(::fcntl(fd, F_SETFL, 0), 0);
        ASSERT_TRUE(zuv_base::write_all(fd, std::string_view(bytes).substr(0, bytes.size() / 2)));
        const pid_t pid = std::stoi(
            zuv_test::read_file(c.probe ? fs::path(fifo.native() + ".pid") : work() / "part_0.mp4.pid"));
        if (c.sigstop) {
            ASSERT_EQ(::kill(pid, SIGSTOP), 0);
            while (!done) {
                if (const auto step = clock.next_deadline(100ms)) clock.advance(*step);
            }
        } else {
            bound.stop.cancel();
        }
        run.join();
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(zuv_test::wait_for([&] { return !zuv_test::running(pid); }, 30s));
        EXPECT_FALSE(fs::exists(work() / "part_0.mp4.txt"));
    }
}
