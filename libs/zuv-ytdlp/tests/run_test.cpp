/*
 * Tests run::run. It checks a YtReq, creates the download folder with a temporary folder inside
 * it, starts yt-dlp with a fixed argument list, and reads the markers on both output streams. It
 * returns the last file announced on stdout with its size, or an Error. A fake yt-dlp shell script
 * records its arguments and plays scripted output. With it the tests check the argument list,
 * stream reading, failure messages built from the error output's tail, refusal of bad requests
 * before anything is created, and stopping. Stopping covers killing the whole process group, a
 * killed or stopped keeper process, and clock-timed retries to remove the temporary folder.
 */
#include "zuv/ytdlp/run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

#include "zuv/base/files.hpp"
#include "zuv/test/processes.hpp"
#include "zuv/test/support.hpp"
#include "zuv/test/ytdlp/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zuv_ytdlp;
using namespace zuv_ytdlp::run;
using Channel = zuv_base::Channel<Progress>;

// Runs of a fake yt-dlp: a shell script that finds its home and temporary folders in its arguments,
// records the arguments, then does what the test says.
class Runner : public ::testing::Test {
  protected:
    // The fake never runs ffmpeg; the file only has to exist, since run refuses a missing ffmpeg
    // or one that is a folder.
    void SetUp() override { zuv_test::write_file(ffmpeg_, "not really ffmpeg"); }

    fs::path fake(const std::string& body) {
        // The loop pulls the home and temp folders out of the --paths arguments so test bodies can
        // write into them. The arguments are recorded before the body runs, so they are saved even
        // when the body fails or is killed.
        const auto script = dir_ / "yt-dlp";
        zuv_test::write_file(script,
                             "#!/bin/sh\n"
                             "for a in \"$@\"; do\n"
                             "  case \"$a\" in\n"
                             "    --paths=home:*) home=\"${a#--paths=home:}\" ;;\n"
                             "    --paths=temp:*) temp=\"${a#--paths=temp:}\" ;;\n"
                             "  esac\n"
                             "done\n"
                             "printf '%s\\n' \"$@\" > '" +
                                 (dir_ / "args").string() + "'\n" + body + "\n");
        fs::permissions(script, fs::perms(0755));
        return script;
    }

    YtReq request(const fs::path& exe) const {
        return YtReq{.exe = exe,
                     .ffmpeg = ffmpeg_,
                     .url = "https://example.com/watch?v=1",
                     .out_dir = out_,
                     .audio = false,
                     .audio_format = AudioFormat::Mp3,
                     .quality = Quality::Max};
    }

    std::expected<Saved, Error> run_request(YtReq req, const zuv_base::CancelToken& token = {}) {
        // options_ carries the manual clock and any drain limit a test sets.
        return run::run(std::move(req), zuv_base::Sender<Progress>(channel_), token, options_);
    }

    std::vector<std::string> recorded_args() const {
        // Reads the file the fake wrote, one argument per line; it exists only if the fake
        // actually ran.
        return zuv_test::lines_of(zuv_test::read_file(dir_ / "args"));
    }

    std::vector<Progress> reports() {
        std::vector<Progress> out;
        while (auto p = channel_->try_recv()) out.push_back(*p);
        return out;
    }

    // Names in the download folder, the run's temporary folders included.
    std::vector<std::string> out_names() const { return zuv_test::names_in(out_); }

    zuv_test::TempDir dir_{"zuv-run"};
    fs::path out_ = dir_ / "downloads";
    fs::path ffmpeg_ = dir_ / "ffmpeg";
    std::shared_ptr<Channel> channel_ = std::make_shared<Channel>(64);
    // The stop's waits go through this clock, which stands still until a test moves it.
    zuv_base::ManualClock clock_;
    RunOptions options_{.clock = clock_.clock()};
};

// Sets or clears the immutable attribute of a file (which then cannot be removed, not even by root);
// false where the file system does not support it or the process may not.
bool set_immutable(const fs::path& file, bool on) {
    const zuv_base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // FS_IOC_GETFLAGS first, so only the immutable bit changes and the file's other flags are
    // kept.
    int flags = 0;
    if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

TEST_F(Runner, GivesTheFixedCommandLine) {
    // "exit 0" announces no file, so the run fails, but the fake has still recorded its arguments.
    auto saved = run_request(request(fake("exit 0")));
    ASSERT_FALSE(saved.has_value());
    const auto args = recorded_args();
    // 21 items: the 15 fixed ones, the temporary path, the ffmpeg location, the format, the merge
    // format, "--" and the URL.
    ASSERT_EQ(args.size(), 21u);
    const std::vector<std::string> fixed{
        "--ignore-config",
        "--no-plugin-dirs",
        "--no-update",
        "--no-playlist",
        "--playlist-items=1",
        "--color=never",
        "--concurrent-fragments=4",
        "--http-chunk-size=10M",
        "--progress",
        "--newline",
        "--progress-template=download:ZUVP %(info.vcodec)s "
        "%(progress.{downloaded_bytes,total_bytes,total_bytes_estimate,speed})j",
        "--progress-template=postprocess:ZUVX %(progress.postprocessor)s",
        "--print=after_move:ZUVF %(filepath)j",
        "--output=%(title).80B [%(id)s]%(height& {}p|)s.%(ext)s",
        "--paths=home:" + out_.string(),
    };
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 15), fixed);
    // The temporary folder is hidden inside the download folder and named by three hex groups; the
    // second group has no leading zero.
    const std::regex temp_name("--paths=temp:" + out_.string() +
                               "/\\.zuv-ytdlp-([0-9a-f]+)-[1-9a-f][0-9a-f]*-[0-9a-f]+");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(args[15], match, temp_name)) << args[15];
    // The first hex group must equal this process's id.
    EXPECT_EQ(std::stoul(match[1].str(), nullptr, 16), static_cast<unsigned long>(::getpid()));
    EXPECT_EQ(args[16], "--ffmpeg-location=" + ffmpeg_.string());
    EXPECT_EQ(args[17],
              "--format=bestvideo[vcodec^=avc]+bestaudio[acodec^=mp4a]/bestvideo[ext=mp4]+bestaudio[ext=m4a]/"
              "best[ext=mp4]/best/bestvideo+bestaudio");
    EXPECT_EQ(args[18], "--merge-output-format=mp4");
    // "--" ends the options, so the URL after it is never taken as an option even if it starts
    // with a dash.
    EXPECT_EQ(args[19], "--");
    EXPECT_EQ(args[20], "https://example.com/watch?v=1");
}

// Calls args directly. Items 0 to 16 and the final "--" plus URL do not depend on the choice; only
// the items between them vary. For audio, the quality is ignored and the format follows the audio
// format, then --extract-audio. For video, the audio format is ignored and the quality caps the
// height.
TEST(Args, ChoosesTheFormatByQualityOrAudioFormat) {
    struct Case {
        bool audio;
        AudioFormat format;
        Quality quality;
        std::vector<std::string> tail;
    };
    const std::string h720 =
        "--format=bestvideo[height<=720][vcodec^=avc]+bestaudio[acodec^=mp4a]/"
        "bestvideo[height<=720][ext=mp4]+"
        "bestaudio[ext=m4a]/best[height<=720]/bestvideo[height<=720]+bestaudio/best/bestvideo+bestaudio";
    const Case cases[] = {
        {.audio = true,
         .format = AudioFormat::Mp3,
         .quality = Quality::P720,
         .tail = {"--format=bestaudio/best", "--extract-audio", "--audio-format=mp3"}},
        {.audio = true,
         .format = AudioFormat::M4a,
         .quality = Quality::Max,
         .tail = {"--format=bestaudio[ext=m4a]/bestaudio/best", "--extract-audio", "--audio-format=m4a"}},
        {.audio = true,
         .format = AudioFormat::Opus,
         .quality = Quality::Max,
         .tail = {"--format=bestaudio[acodec=opus]/bestaudio/best", "--extract-audio",
                  "--audio-format=opus"}},
        {.audio = false,
         .format = AudioFormat::Opus,
         .quality = Quality::P720,
         .tail = {h720, "--merge-output-format=mp4"}},
        {.audio = false,
         .format = AudioFormat::Mp3,
         .quality = Quality::P360,
         .tail = {std::regex_replace(h720, std::regex("720"), "360"), "--merge-output-format=mp4"}},
    };
    const auto url = zuv_net::parse_url("https://example.com/a");
    ASSERT_TRUE(url.has_value());
    for (const auto& c : cases) {
        const YtReq req{.exe = "yt-dlp",
                        .ffmpeg = "/ff",
                        .url = "",
                        .out_dir = "/o",
                        .audio = c.audio,
                        .audio_format = c.format,
                        .quality = c.quality};
        const auto list = args(req, *url, "/o", "/o/t");
        EXPECT_EQ(list.size(), 17 + c.tail.size() + 2) << c.tail.front();
        // Guards the sub-range below so it never runs past the end when the size is already wrong.
        if (list.size() == 17 + c.tail.size() + 2) {
            EXPECT_EQ(std::vector<std::string>(list.begin() + 17, list.end() - 2), c.tail) << c.tail.front();
        }
    }
}

TEST_F(Runner, SavesTheLastAnnouncedFileAndForwardsProgress) {
    auto saved = run_request(request(fake(R"(
[ -d "$temp" ] && echo yes > ')" + (dir_ / "temp-seen").string() +
                                          R"('
echo '[download] Destination: clip.mp4'
echo 'ZUVP avc1 {"downloaded_bytes":10,"total_bytes":100,"speed":5}'
echo '1: ZUVP none {"downloaded_bytes":3,"total_bytes_estimate":9}' >&2
printf 'ZUVX MergerZUVX MoveFiles' >&2
printf 'one' > "$home/first.mp4"
echo "ZUVF \"$home/first.mp4\""
printf 'two' > "$home/clip [x].mp4"
echo "ZUVF \"$home/clip [x].mp4\""
printf ' and more' >> "$home/clip [x].mp4"
echo "ZUVF \"$home/ignored-on-stderr.mp4\"" >&2
)")));
    ASSERT_TRUE(saved.has_value()) << text(saved.error());
    // The later stdout announcement wins, and the ZUVF on stderr is not taken as a saved file.
    EXPECT_EQ(saved->path, out_ / "clip [x].mp4");
    // 12 bytes is "two" (3) plus " and more" (9), so the size is read after the tool ends, not
    // when the file is announced.
    EXPECT_EQ(saved->size, 12u);
    EXPECT_EQ(zuv_test::read_file(dir_ / "temp-seen"), "yes\n");
    // The earlier announced file stays; only the temporary folder is removed.
    EXPECT_EQ(out_names(), (std::vector<std::string>{"clip [x].mp4", "first.mp4"}));  // temporary folder gone
    auto got = reports();
    const Progress post{.total = std::nullopt, .speed_bps = std::nullopt, .downloaded = 0, .phase = 2};
    // The two streams interleave; each keeps its own order.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_NE(std::find(got.begin(), got.end(),
                        Progress{.total = 100, .speed_bps = 5, .downloaded = 10, .phase = 0}),
              got.end());
    EXPECT_NE(std::find(got.begin(), got.end(),
                        Progress{.total = 9, .speed_bps = std::nullopt, .downloaded = 3, .phase = 1}),
              got.end());
    EXPECT_EQ(std::count(got.begin(), got.end(), post), 2);
}

TEST_F(Runner, ReportsFailuresWithTheErrorOutputsTail) {
    struct Case {
        const char* name;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {.name = "exit code",
         .body = "echo 'WARNING: w' >&2; echo '  ERROR: boom ' >&2; echo out; exit 3",
         .expected = "yt-dlp failed (exit status 3): WARNING: w\n  ERROR: boom"},
        {.name = "no file",
         .body = "echo '  just a note  ' >&2; echo 'ZUVF \"/x\"' >&2",
         .expected = "yt-dlp failed (no file saved): just a note"},
        {.name = "nothing at all", .body = "true", .expected = "yt-dlp failed (no file saved): "},
        {.name = "signal", .body = "kill -9 $$", .expected = "yt-dlp failed (signal 9): "},
        {.name = "announced file missing",
         .body = "echo 'ZUVF \"" + (dir_ / "gone.mp4").string() + "\"'",
         .expected = std::strerror(ENOENT)},
    };
    for (const auto& c : cases) {
        auto saved = run_request(request(fake(c.body)));
        EXPECT_FALSE(saved.has_value()) << c.name;
        if (!saved) {
            EXPECT_EQ(text(saved.error()), c.expected) << c.name;
        }
        // Every failure leaves the download folder without its temporary folder.
        EXPECT_TRUE(out_names().empty()) << c.name;
    }
}

TEST_F(Runner, RefusesBadRequestsBeforeCreatingAnything) {
    const auto exe = fake("exit 0");
    fs::create_directory(dir_ / "a-folder");
    struct Case {
        const char* name;
        std::string url;
        fs::path ffmpeg;
        fs::path out_dir;
        bool cancelled;
        std::string expected;
    };
    const Case cases[] = {
        {.name = "cancelled",
         .url = "https://e.com/",
         .ffmpeg = ffmpeg_,
         .out_dir = out_,
         .cancelled = true,
         .expected = "cancelled"},
        {.name = "ftp",
         .url = "ftp://e.com/a",
         .ffmpeg = ffmpeg_,
         .out_dir = out_,
         .cancelled = false,
         .expected = "invalid request: unsupported URL scheme \"ftp\""},
        {.name = "not an address",
         .url = "no address",
         .ffmpeg = ffmpeg_,
         .out_dir = out_,
         .cancelled = false,
         .expected = "invalid request: invalid URL"},
        {.name = "ffmpeg missing",
         .url = "https://e.com/",
         .ffmpeg = dir_ / "nope",
         .out_dir = out_,
         .cancelled = false,
         .expected = "invalid request: ffmpeg not found: " + (dir_ / "nope").string()},
        {.name = "ffmpeg a folder",
         .url = "https://e.com/",
         .ffmpeg = dir_ / "a-folder",
         .out_dir = out_,
         .cancelled = false,
         .expected = "invalid request: ffmpeg not found: " + (dir_ / "a-folder").string()},
        {.name = "empty download folder",
         .url = "https://e.com/",
         .ffmpeg = ffmpeg_,
         .out_dir = "",
         .cancelled = false,
         .expected = "cannot make an empty path absolute"},
    };
    for (const auto& c : cases) {
        auto req = request(exe);
        // The comma operator makes these three plain assignments in order.
        req.url = c.url, req.ffmpeg = c.ffmpeg, req.out_dir = c.out_dir;
        zuv_base::CancelToken token;
        if (c.cancelled) token.cancel();
        auto saved = run_request(req, token);
        EXPECT_FALSE(saved.has_value()) << c.name;
        if (!saved) {
            EXPECT_EQ(text(saved.error()), c.expected) << c.name;
        }
        // No download folder and no args file prove that every refusal comes before any folder is
        // made or the tool is started.
        EXPECT_FALSE(fs::exists(out_)) << c.name;
        EXPECT_FALSE(fs::exists(dir_ / "args")) << c.name;
    }
}

TEST_F(Runner, NormalisesTheAddressAndTheDownloadFolder) {
    const auto exe = fake("exit 0");
    const auto cwd = fs::current_path();
    // out_dir is relative, so run resolves it against the current directory, which is switched to
    // dir_ and restored right after the run, before any assertion can end the test.
    fs::current_path(dir_.path());
    auto req = request(exe);
    req.url = " \n HTTPS://Example.COM \t";
    req.out_dir = "relative";
    auto saved = run_request(req);
    fs::current_path(cwd);
    ASSERT_FALSE(saved.has_value());
    const auto args = recorded_args();
    ASSERT_GE(args.size(), 21u);
    // The URL's surrounding white space is trimmed, the scheme and host are lowercased and a root
    // path is added. The relative folder becomes absolute and is created even though the run then
    // fails.
    EXPECT_EQ(args[14], "--paths=home:" + (dir_ / "relative").string());
    EXPECT_EQ(args[20], "https://example.com/");
    EXPECT_TRUE(fs::is_directory(dir_ / "relative"));
}

TEST_F(Runner, MissingExecutableIsAnIoErrorAndLeavesNoTemporaryFolder) {
    auto saved = run_request(request(dir_ / "no-such-yt-dlp"));
    ASSERT_FALSE(saved.has_value());
    // A tool that cannot be started is an Io error, and the temporary folder made beforehand is
    // removed again.
    EXPECT_TRUE(std::holds_alternative<error::Io>(saved.error())) << text(saved.error());
    EXPECT_TRUE(out_names().empty());
}

TEST_F(Runner, StopKillsTheWholeGroupAndRemovesTheTemporaryFolder) {
    // The shell leaves a background sleep in its group and fills the temporary folder. It writes
    // its pid through a rename, so the test never reads a half-written file, and the progress line
    // lets the test know the run is reading output before it cancels.
    const auto exe = fake(R"(
sleep 1000 &
echo $$ > ')" + (dir_ / "leader.tmp").string() +
                          R"('
touch "$temp/partial.part"
mv ')" + (dir_ / "leader.tmp").string() +
                          "' '" + (dir_ / "leader").string() + R"('
echo 'ZUVP avc1 {"downloaded_bytes":1}'
wait
)");
    zuv_base::CancelToken token;
    // The placeholder error is overwritten by the run thread; joining before reading result keeps
    // the two threads from racing.
    std::expected<Saved, Error> result = std::unexpected(Error{error::NoBuild{}});
    std::jthread runner([&] { result = run_request(request(exe), token); });
    ASSERT_TRUE(zuv_test::wait_for([&] { return fs::exists(dir_ / "leader"); }));
    const pid_t leader = std::stoi(zuv_test::read_file(dir_ / "leader"));
    ASSERT_TRUE(zuv_test::wait_for([&] { return !reports().empty(); }));
    // The shell and its background sleep share the group.
    ASSERT_TRUE(test::group_alive(leader));
    token.cancel();
    runner.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(std::holds_alternative<error::Cancelled>(result.error())) << text(result.error());
    EXPECT_TRUE(out_names().empty());
    // Killing the group and reaping it take time, so the test waits for the group to disappear.
    EXPECT_TRUE(zuv_test::wait_for([&] { return !test::group_alive(leader); }));
}

TEST_F(Runner, WithSigchldIgnoredTheRunStillGetsTheToolsStatusAndKillsTheGroup) {
    const auto leader_file = dir_ / "leader";
    // The background sleep writes to /dev/null, so it holds none of the tool's pipes and the
    // output ends when the shell dies.
    const auto exe = fake("sleep 1000 >/dev/null 2>&1 &\necho $$ > '" + leader_file.string() + ".tmp'\nmv '" +
                          leader_file.string() + ".tmp' '" + leader_file.string() + "'\nwait");
    // The system reaps the tool's keeper by itself; the keeper has reported the tool's end before.
    const zuv_test::IgnoredSigchld ignored;
    std::expected<Saved, Error> result = std::unexpected(Error{error::NoBuild{}});
    std::jthread runner([&] { result = run_request(request(exe)); });
    ASSERT_TRUE(zuv_test::wait_for([&] { return fs::exists(leader_file); }));
    const pid_t leader = std::stoi(zuv_test::read_file(leader_file));
    // The test waits until the leader is watched before killing it, so the kill falls during the
    // run.
    ASSERT_TRUE(zuv_test::wait_for([&] { return zuv_test::watched(leader); }));
    ASSERT_EQ(::kill(leader, SIGKILL), 0);
    runner.join();
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(std::holds_alternative<error::Failed>(result.error())) << text(result.error());
    // The status comes out as "signal 9" even though ignoring SIGCHLD keeps the exit status from
    // being collected in this process.
    EXPECT_EQ(std::get<error::Failed>(result.error()).status, "signal 9");
    // What the tool started dies with its group.
    EXPECT_TRUE(zuv_test::wait_for([&] { return !test::group_alive(leader); }));
    EXPECT_TRUE(out_names().empty());
}

// The tool's keeper killed or stopped by someone else while a child of the tool holds its output: the run
// ends (failed at the kill, or at the stop), and the tool's group is gone.
TEST_F(Runner, AKilledOrStoppedKeeperEndsTheRunAndLeavesNothing) {
    // In "killed", the keeper dies and the run fails with signal 9. In "stopped", the keeper is
    // frozen and cannot report, so the token ends the run as cancelled.
    struct Case {
        const char* name;
        int keeper_signal;
        bool stop;  // then the token ends the run
    };
    const Case cases[] = {
        {.name = "killed", .keeper_signal = SIGKILL, .stop = false},
        {.name = "stopped", .keeper_signal = SIGSTOP, .stop = true},
    };
    // The background sleep inherits the tool's pipes and keeps them open, so this limit bounds how
    // long the run goes on reading after the keeper ends.
    options_.drain_limit = 50ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto leader_file = dir_ / "leader";
        // The leader file from the previous case is removed so the wait below sees only the new
        // shell's pid.
        fs::remove(leader_file);
        const auto exe = fake("sleep 1000 &\necho $$ > '" + leader_file.string() + ".tmp'\nmv '" +
                              leader_file.string() + ".tmp' '" + leader_file.string() + "'\nwait");
        zuv_base::CancelToken token;
        std::expected<Saved, Error> result = std::unexpected(Error{error::NoBuild{}});
        std::jthread runner([&] { result = run_request(request(exe), token); });
        ASSERT_TRUE(zuv_test::wait_for([&] { return fs::exists(leader_file); }));
        const pid_t leader = std::stoi(zuv_test::read_file(leader_file));
        // The keeper is the shell's parent and must be a process other than this test.
        const pid_t keeper = zuv_test::parent_of(leader);
        ASSERT_NE(keeper, getpid());
        ASSERT_EQ(::kill(keeper, c.keeper_signal), 0);
        if (c.stop) token.cancel();
        runner.join();
        ASSERT_FALSE(result.has_value());
        if (c.stop) {
            EXPECT_TRUE(std::holds_alternative<error::Cancelled>(result.error())) << text(result.error());
        } else {
            ASSERT_TRUE(std::holds_alternative<error::Failed>(result.error())) << text(result.error());
            EXPECT_EQ(std::get<error::Failed>(result.error()).status, "signal 9");
        }
        EXPECT_TRUE(zuv_test::wait_for([&] { return !test::group_alive(leader); }));
        // The keeper must be gone too, whether it was killed or was stopped and then cleaned up by
        // the run.
        EXPECT_TRUE(zuv_test::wait_for([&] { return !zuv_test::running(keeper); }));
        EXPECT_TRUE(out_names().empty());
    }
}

TEST_F(Runner, StopRetriesRemovingItsFolderAPauseApartOnItsClock) {
    const auto temp_file = dir_ / "temp";
    // The tool puts a file in its temporary folder, reports the folder's path through a rename,
    // and is then replaced by a long sleep so it only ends when stopped.
    const auto exe =
        fake("touch \"$temp/stuck\"\nprintf '%s' \"$temp\" > '" + temp_file.string() + ".tmp'\nmv '" +
             temp_file.string() + ".tmp' '" + temp_file.string() + "'\nexec sleep 1000");
    zuv_base::CancelToken token;
    std::atomic<bool> done{false};
    std::expected<Saved, Error> result = std::unexpected(Error{error::NoBuild{}});
    std::jthread runner([&] {
        result = run_request(request(exe), token);
        done = true;
    });
    ASSERT_TRUE(zuv_test::wait_for([&] { return fs::exists(temp_file); }));
    const fs::path stuck = fs::path(zuv_test::read_file(temp_file)) / "stuck";
    // An immutable file makes every attempt to remove the temporary folder fail; where the flag
    // cannot be set, the loop below is skipped and the test is skipped after the join.
    const bool immutable = set_immutable(stuck, true);
    token.cancel();
    int pauses = 0;
    // Each pass waits until the run is done or has exactly one 100 ms pause pending on its clock,
    // then moves the clock on to release that pause.
    while (immutable && zuv_test::wait_for([&] { return done || clock_.pending() == std::vector{100ms}; }) &&
           !done) {
        clock_.advance(100ms);
        ++pauses;
    }
    runner.join();
    if (!immutable) GTEST_SKIP() << "the file system cannot make a file immutable here";
    // Clearing the flag again lets the fixture's temporary folder be removed.
    EXPECT_TRUE(set_immutable(stuck, false));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(std::holds_alternative<error::Cancelled>(result.error())) << text(result.error());
    // Twenty attempts, each failed one followed by a pause of 100 ms.
    EXPECT_EQ(pauses, 20);
    // After its last attempt fails, the run gives up and leaves the folder in place.
    EXPECT_TRUE(fs::exists(stuck.parent_path()));
}

}  // namespace
