// ffmpeg joins and extractions with the real program on media the tests make, and the failure paths
// with a stand-in program.
#include "mux.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "media_fixture.hpp"
#include "zuv/base/files.hpp"
#include "zuv/test/processes.hpp"
#include "zuv/test/small_disk.hpp"

namespace zuv_fetch::testing {
namespace {

// The Media files are generated once for the whole suite and shared by every test, and they are
// deleted in TearDownTestSuite. Each test still gets its own sandbox folder and its own token.
class Mux : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { media_ = new Media; }
    static void TearDownTestSuite() { delete media_; }
    static const Media& media() { return *media_; }

    zuv_test::TempDir dir{"zuv-mux"};
    zuv_base::CancelToken token;

    // A part in the sandbox holding a copy of one of the generated files.
    fs::path part(std::string_view media_name, std::string_view part_name) {
        // overwrite_existing lets a looping test reuse a part name and get a fresh copy each time.
        fs::copy_file(media()[media_name], dir / part_name, fs::copy_options::overwrite_existing);
        return dir / part_name;
    }
    // The stand-in program under the name that picks its behaviour.
    fs::path fake(std::string_view mode) {
        const fs::path link = dir / mode;
        if (!fs::exists(link)) fs::create_symlink(zuv_test::exe_dir() / "zuv-fake-ffmpeg", link);
        return link;
    }
    std::vector<fs::path> files() {
        // The folder's names are returned as paths, so a test can compare what is left with an
        // exact list.
        const auto names = zuv_test::names_in(dir.path());
        return {names.begin(), names.end()};
    }

  private:
    static inline Media* media_ = nullptr;
};

// The pid a stand-in wrote to `file`, once it is there.
pid_t pid_from(const fs::path& file) {
    EXPECT_TRUE(zuv_test::wait_for([&] { return !zuv_test::read_file(file).empty(); })) << file;
    const std::string text = zuv_test::read_file(file);
    return text.empty() ? -1 : std::stoi(text);
}

TEST(MuxPlans, ChooseContainersFormatsAndOptions) {
    struct Join {
        fs::path out;
        std::string container;
        bool faststart;
    };
    // join_plan picks the container from the extension, lowercased: ".M4V" gives m4v and ".MKV"
    // gives mkv. An unknown extension such as .avi, no extension, or a name such as ".mkv" that
    // has none falls back to mp4. Only mp4, m4v and mov add "+faststart".
    const Join joins[] = {
        {"/d/c.mp4", "mp4", true},     {"/d/c.M4V", "m4v", true},    {"/d/c.mov", "mov", true},
        {"/d/clip.MKV", "mkv", false}, {"/d/c.webm", "webm", false}, {"/d/c.ts", "ts", false},
        {"/d/c.flv", "flv", false},    {"/d/c.avi", "mp4", true},    {"/d/clip", "mp4", true},
        {"/d/.mkv", "mp4", true},
    };
    for (const Join& j : joins) {
        const mux::JoinPlan plan = mux::join_plan(j.out);
        EXPECT_EQ(plan.container, j.container) << j.out;
        // A join copies the first video stream of input 0 and the first audio stream of input 1,
        // without re-encoding.
        std::vector<std::string> args = {"-map", "0:v:0", "-map", "1:a:0", "-c", "copy"};
        if (j.faststart) args.insert(args.end(), {"-movflags", "+faststart"});
        EXPECT_EQ(plan.args, args) << j.out;
    }

    struct Extract {
        fs::path out;
        std::vector<std::string> args;  // empty: refused
        std::string refusal;
    };
    const std::vector<std::string> head = {"-map", "0:a:0", "-vn"};
    auto with = [&](std::vector<std::string> codec) {
        std::vector<std::string> all = head;
        all.insert(all.end(), codec.begin(), codec.end());
        return all;
    };
    // audio_plan knows only lowercase mp3, m4a and opus. Unlike join_plan, it refuses "MP3", and
    // the refusal quotes the extension with any '"' inside it escaped.
    const Extract extracts[] = {
        {"/d/s.mp3", with({"-c:a", "libmp3lame", "-b:a", "192k"}), ""},
        {"/d/s.m4a", with({"-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"}), ""},
        {"/d/s.opus", with({"-c:a", "libopus", "-b:a", "128k"}), ""},
        {"/d/song.MP3", {}, "invalid request: no audio format \"MP3\""},
        {"/d/song", {}, "invalid request: no audio format \"\""},
        {"/d/s.wa\"v", {}, "invalid request: no audio format \"wa\\\"v\""},
    };
    for (const Extract& e : extracts) {
        auto plan = mux::audio_plan(e.out);
        EXPECT_EQ(plan.has_value(), !e.args.empty()) << e.out;
        if (!plan) {
            EXPECT_EQ(plan.error().text(), e.refusal) << e.out;
        } else {
            EXPECT_EQ(plan->args, e.args) << e.out;
        }
    }
}

TEST(MuxCommand, IsExactAndPassesEveryPathAsAFile) {
    // The command starts with a fixed prefix and asks for progress on standard output every 0.5 s.
    // Each input and the output are prefixed with "file:", so "-v.mp4.part" is not taken as an
    // option and "a:b" is not taken as a protocol.
    EXPECT_EQ(mux::command("/usr/bin/ffmpeg", {"/d/-v.mp4.part", "/d/a:b.audio.part"},
                           mux::join_plan("/d/-v.mp4").args, "/d/-v.mp4.part.muxing.mp4"),
              (std::vector<std::string>{"/usr/bin/ffmpeg",
                                        "-nostdin",
                                        "-hide_banner",
                                        "-loglevel",
                                        "error",
                                        "-progress",
                                        "pipe:1",
                                        "-stats_period",
                                        "0.5",
                                        "-y",
                                        "-i",
                                        "file:/d/-v.mp4.part",
                                        "-i",
                                        "file:/d/a:b.audio.part",
                                        "-map",
                                        "0:v:0",
                                        "-map",
                                        "1:a:0",
                                        "-c",
                                        "copy",
                                        "-movflags",
                                        "+faststart",
                                        "file:/d/-v.mp4.part.muxing.mp4"}));
}

TEST(MuxErrorTail, KeepsTheLastThreeLines) {
    struct Case {
        std::string err;
        std::string tail;
    };
    // error_tail keeps the last three lines, joined with " | ", and handles CRLF line ends. An
    // empty line inside the text stays an empty entry. A final line feed does not add a line, so
    // "x\n\n" gives "x | ". A byte that is not valid UTF-8 becomes U+FFFD.
    const Case cases[] = {
        {"a\nb\nc\nd\ne\n", "c | d | e"},
        {"a\r\nb\r\n", "a | b"},
        {"a\n\nb\n", "a |  | b"},
        {"", ""},
        {"only", "only"},
        {"x\n\n", "x | "},
        {"bad \xFF byte\n", "bad \uFFFD byte"},
    };
    for (const Case& c : cases) EXPECT_EQ(mux::error_tail(c.err), c.tail) << c.err;
}

TEST_F(Mux, JoinsIntoEachContainer) {
    struct Case {
        std::string out;
        std::string video;
        std::string audio;
        std::string format;  // as ffprobe names it
        std::string vcodec;
        std::string acodec;
    };
    const Case cases[] = {
        {"clip.mp4", "video.mp4", "audio.m4a", "mov,mp4,m4a,3gp,3g2,mj2", "h264", "aac"},
        {"clip.MKV", "video.mp4", "audio.m4a", "matroska,webm", "h264", "aac"},
        {"clip.mov", "video.mp4", "audio.m4a", "mov,mp4,m4a,3gp,3g2,mj2", "h264", "aac"},
        {"clip.ts", "video.mp4", "audio.m4a", "mpegts", "h264", "aac"},
        {"clip.flv", "video.mp4", "audio.m4a", "flv", "h264", "aac"},
        {"clip.webm", "video.webm", "audio.webm", "matroska,webm", "vp8", "opus"},
        {"clip", "video.mp4", "audio.m4a", "mov,mp4,m4a,3gp,3g2,mj2", "h264", "aac"},
    };
    for (const Case& c : cases) {
        const fs::path video = part(c.video, c.out + ".part");
        const fs::path audio = part(c.audio, c.out + ".audio.part");
        // Two parts copied from the generated media are joined and published as dir/c.out. The
        // probe then checks the container and both codecs. The output with no extension, "clip",
        // comes out as MP4.
        auto published = mux::mux(kFfmpeg, video, audio, dir / c.out, token);
        EXPECT_TRUE(published) << c.out << ": " << published.error().text();
        if (!published) continue;
        EXPECT_EQ(*published, dir / c.out);
        const Probe p = probe(*published);
        EXPECT_EQ(p.format, c.format) << c.out;
        EXPECT_EQ(p.streams,
                  (std::multimap<std::string, std::string>{{"audio", c.acodec}, {"video", c.vcodec}}))
            << c.out;
        EXPECT_TRUE(fs::exists(video) && fs::exists(audio))
            << c.out << ": the parts are the driver's to remove";
        // The intermediate file is named "<out>.part.muxing.<container>", and it must be gone once
        // the output is published.
        EXPECT_FALSE(fs::exists(dir / (c.out + ".part.muxing." + mux::join_plan(c.out).container))) << c.out;
    }
}

TEST_F(Mux, ExtractsEachAudioFormat) {
    struct Case {
        std::string out;
        std::string codec;
    };
    // Each extraction reads both.mp4, which has both streams, and must publish a file holding only
    // the audio, in the codec of its extension.
    for (const Case& c : {Case{"song.mp3", "mp3"}, Case{"song.m4a", "aac"}, Case{"song.opus", "opus"}}) {
        const fs::path media_part = part("both.mp4", c.out + ".part");
        auto published = mux::extract_audio(kFfmpeg, media_part, dir / c.out, token);
        EXPECT_TRUE(published) << c.out << ": " << published.error().text();
        if (published) {
            EXPECT_EQ(probe(*published).streams,
                      (std::multimap<std::string, std::string>{{"audio", c.codec}}))
                << c.out;
        }
    }
}

TEST_F(Mux, PublishesUnderTheFirstFreeName) {
    zuv_test::write_file(dir / "clip.mp4", "taken");
    zuv_test::write_file(dir / "clip (1).mp4", "taken too");
    // An existing file is never overwritten. The output takes the first name, counting " (1)", "
    // (2)" and so on before the extension, that is still free.
    auto published = mux::mux(kFfmpeg, part("video.mp4", "clip.mp4.part"),
                              part("audio.m4a", "clip.mp4.audio.part"), dir / "clip.mp4", token);
    ASSERT_TRUE(published) << published.error().text();
    EXPECT_EQ(*published, dir / "clip (2).mp4");
    EXPECT_EQ(zuv_test::read_file(dir / "clip.mp4"), "taken");
}

TEST_F(Mux, FfmpegFailureQuotesItsLastLines) {
    // H.264 and AAC cannot go into WebM: real ffmpeg refuses and may leave a partial file.
    auto failed = mux::mux(kFfmpeg, part("video.mp4", "c.webm.part"), part("audio.m4a", "c.webm.audio.part"),
                           dir / "c.webm", token);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("could not process the media: ffmpeg exit status: 1: "))
        << failed.error().text();
    EXPECT_NE(failed.error().text().find("Could not write header"), std::string::npos)
        << failed.error().text();
    // Only the two parts remain: the partial output ffmpeg may have left has been removed.
    EXPECT_EQ(files(), (std::vector<fs::path>{"c.webm.audio.part", "c.webm.part"}));

    auto five = mux::convert(fake("five-lines"), {dir / "c.webm.part"}, {}, dir / "x.muxing.mp4", token);
    ASSERT_FALSE(five);
    EXPECT_EQ(five.error().text(), "could not process the media: ffmpeg exit status: 1: line 3 |  | line 5");

    // The failure names the signal by number and name, followed by the tail of the error output.
    auto killed = mux::convert(fake("signal"), {dir / "c.webm.part"}, {}, dir / "x.muxing.mp4", token);
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().text(),
              "could not process the media: ffmpeg signal: 15 (SIGTERM): about to die");
}

TEST_F(Mux, ChecksWhatFfmpegWrote) {
    const fs::path input = part("video.mp4", "c.mp4.part");
    struct Case {
        std::string mode;
        std::string text;
    };
    for (const Case& c : {Case{"no-file", "could not process the media: ffmpeg wrote no file"},
                          Case{"empty-file", "could not process the media: ffmpeg wrote an empty file"}}) {
        // A leftover of a crashed run must not pass for ffmpeg's output.
        zuv_test::write_file(dir / "c.mp4.part.muxing.mp4", "stale");
        auto result =
            mux::run(fake(c.mode), {input}, {}, dir / "c.mp4.part.muxing.mp4", dir / "c.mp4", token);
        EXPECT_FALSE(result) << c.mode;
        if (!result) {
            EXPECT_EQ(result.error().text(), c.text) << c.mode;
        }
        EXPECT_FALSE(fs::exists(dir / "c.mp4.part.muxing.mp4")) << c.mode;
        EXPECT_FALSE(fs::exists(dir / "c.mp4")) << c.mode;
    }
}

TEST_F(Mux, ZeroExitAfterAFailedWriteOfTheOutputIsAFailure) {
    const fs::path input = part("video.mp4", "c.mp4.part");
    const fs::path intermediate = dir / "c.mp4.part.muxing.mp4";
    auto failed = mux::run(fake("disk-full"), {input}, {}, intermediate, dir / "c.mp4", token);
    ASSERT_FALSE(failed) << "published " << *failed;
    const std::string name = mux::file_arg(intermediate);
    EXPECT_EQ(failed.error().text(),
              "could not process the media: ffmpeg exit status: 0: Error writing trailer of " + name +
                  ": No space left on device | Error closing file " + name + ": No space left on device");
    EXPECT_FALSE(fs::exists(intermediate));
    EXPECT_FALSE(fs::exists(dir / "c.mp4"));
    EXPECT_TRUE(fs::exists(input));

    // Error lines about anything else do not fail a run that ends with success.
    auto noisy = mux::run(fake("noisy"), {input}, {}, intermediate, dir / "c.mp4", token);
    ASSERT_TRUE(noisy) << noisy.error().text();
    EXPECT_EQ(zuv_test::read_file(*noisy), "converted");
}

TEST_F(Mux, AFullDiskFailsTheJoinAndTheExtraction) {
    const zuv_test::SmallDisk disk(dir / "disk");
    // The test needs a small tmpfs mount, which not every machine allows, so it is skipped where
    // the mount fails.
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
    struct Case {
        std::string out;
        std::string media;
        bool join;
    };
    for (const Case& c : {Case{"clip.mp4", "video.mp4", true}, Case{"song.mp3", "both.mp4", false}}) {
        SCOPED_TRACE(c.out);
        const fs::path media_part = disk.path() / (c.out + ".part");
        const fs::path audio_part = disk.path() / (c.out + ".audio.part");
        fs::copy_file(media()[c.media], media_part);
        if (c.join) fs::copy_file(media()["audio.m4a"], audio_part);
        // Room for the start of the output, not for all of it.
        disk.fill_but(8192);
        const auto result = c.join ? mux::mux(kFfmpeg, media_part, audio_part, disk.path() / c.out, token)
                                   : mux::extract_audio(kFfmpeg, media_part, disk.path() / c.out, token);
        // The intermediate is the media part's name plus ".muxing." and the container: mp4 for the
        // join to clip.mp4, mp3 for the extraction to song.mp3.
        const fs::path intermediate = media_part.native() + ".muxing." + (c.join ? "mp4" : "mp3");
        EXPECT_FALSE(result) << "published " << *result;
        if (!result) {
            const std::string name = mux::file_arg(intermediate);
            EXPECT_EQ(result.error().text(),
                      "could not process the media: ffmpeg exit status: 0: Error writing trailer of " + name +
                          ": No space left on device | Error closing file " + name +
                          ": No space left on device");
        }
        EXPECT_TRUE(fs::exists(media_part));
        EXPECT_FALSE(fs::exists(intermediate));
        EXPECT_FALSE(fs::exists(disk.path() / c.out));
        // The disk is emptied so the next case starts with all its space free.
        disk.empty();
    }
}

TEST_F(Mux, RunsTheProgramWithTheFileArguments) {
    const fs::path input = part("video.mp4", "-c.mp4.part");
    auto published = mux::extract_audio(fake("record"), input, dir / "-c.m4a", token);
    ASSERT_TRUE(published) << published.error().text();
    EXPECT_EQ(zuv_test::read_file(*published), "converted");
    EXPECT_EQ(
        zuv_test::read_file(dir / "-c.mp4.part.muxing.m4a.args"),
        "-nostdin\n-hide_banner\n-loglevel\nerror\n-progress\npipe:1\n-stats_period\n0.5\n-y\n-i\nfile:" +
            input.string() + "\n-map\n0:a:0\n-vn\n-c:a\naac\n-b:a\n192k\n-movflags\n+faststart\nfile:" +
            (dir / "-c.mp4.part.muxing.m4a").string() + "\n");
}

TEST_F(Mux, MissingProgramOrFormatFailsBeforeAnythingRuns) {
    // A program that cannot be run fails with the system error text for its path.
    auto missing = mux::mux(dir / "no-ffmpeg", dir / "v.part", dir / "a.part", dir / "c.mp4", token);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "could not process the media: cannot run " +
                                          (dir / "no-ffmpeg").string() + ": No such file or directory");
    auto refused = mux::extract_audio(fake("record"), dir / "v.part", dir / "song.MP3", token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "invalid request: no audio format \"MP3\"");
    EXPECT_FALSE(fs::exists(dir / "v.part.muxing.MP3.args"));
}

TEST_F(Mux, CancellationKillsFfmpegAndLeavesNoIntermediate) {
    const fs::path input = part("video.mp4", "c.mp4.part");
    const fs::path intermediate = dir / "c.mp4.part.muxing.mp4";
    std::optional<std::expected<fs::path, Error>> result;
    std::jthread runner(
        [&] { result = mux::run(fake("hang"), {input}, {}, intermediate, dir / "c.mp4", token); });
    const pid_t pid = pid_from(dir / "c.mp4.part.muxing.mp4.pid");
    token.cancel();
    runner.join();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().text(), "cancelled");
    EXPECT_FALSE(fs::exists(intermediate));
    EXPECT_TRUE(fs::exists(input));
    // kill with signal 0 fails once the process no longer exists: the run did not return while
    // ffmpeg was still alive.
    EXPECT_EQ(::kill(pid, 0), -1) << "ffmpeg outlived the call";

    // A token that has fired before ffmpeg starts: nothing runs.
    auto early = mux::run(fake("record"), {input}, {}, intermediate, dir / "c.mp4", token);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().text(), "cancelled");
    EXPECT_FALSE(fs::exists(intermediate));
    EXPECT_FALSE(fs::exists(intermediate.native() + ".args"));
}

TEST_F(Mux, AStopThatComesWithTheEndOfFfmpegLosesToIt) {
    const fs::path input = part("video.mp4", "c.mp4.part");
    const fs::path intermediate = dir / "c.mp4.part.muxing.mp4";
    const fs::path release = intermediate.native() + ".release";
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    std::optional<std::expected<fs::path, Error>> result;
    std::jthread runner(
        [&] { result = mux::run(fake("linger"), {input}, {}, intermediate, dir / "c.mp4", token); });
    // The stand-in's error output stays open past its exit (this test holds a copy, as a process of its
    // own would if it did not go with it), so the stop is seen while that output is still open, with
    // ffmpeg's exit already there: its keeper, this process's one child, has ended (nothing is reaped
    // here).
    const pid_t pid = pid_from(intermediate.native() + ".pid");
    zuv_base::UniqueFd held(::open(("/proc/" + std::to_string(pid) + "/fd/2").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(held) << std::strerror(errno);
    zuv_test::write_file(release, "go\n");
    siginfo_t info{};
    // WNOWAIT waits until a child has exited but leaves it unreaped for run. The cancel below
    // therefore comes strictly after the end.
    ASSERT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT), 0);
    token.cancel();
    // Closing the held copy lets run finish reading the error output. The end came first, so the
    // result is the published file.
    held.reset();
    runner.join();
    ASSERT_TRUE(result && *result) << result->error().text();
    EXPECT_EQ(zuv_test::read_file(**result), "converted");
}

TEST_F(Mux, WithSigchldIgnoredTheJoinStillGetsFfmpegsStatus) {
    // With SIGCHLD ignored the system reaps ffmpeg's keeper by itself; the keeper has reported ffmpeg's
    // end before, so the join still fails with ffmpeg's own status.
    const zuv_test::IgnoredSigchld ignored;
    const fs::path program = fake("hang");
    std::optional<std::expected<fs::path, Error>> result;
    std::jthread runner([&] {
        result = mux::run(program, {part("video.mp4", "c.mp4.part")}, {}, dir / "c.mp4.part.muxing.mp4",
                          dir / "c.mp4", token);
    });
    const pid_t pid = pid_from(dir / "c.mp4.part.muxing.mp4.pid");
    ASSERT_TRUE(zuv_test::wait_for([&] { return zuv_test::watched(pid); }));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    runner.join();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().text(), "could not process the media: ffmpeg signal: 9 (SIGKILL): ");
    EXPECT_FALSE(fs::exists(dir / "c.mp4.part.muxing.mp4"));
}

// ffmpeg's keeper killed or stopped by someone else during a join, with a child of ffmpeg's holding its
// error output: the join ends (failed at the kill, or at the stop), and nothing of the family is left.
TEST_F(Mux, AKilledOrStoppedKeeperEndsTheJoinAndLeavesNothing) {
    struct Case {
        const char* name;
        int keeper_signal;
        bool stop;  // then the token ends the join
        const char* error;
    };
    const Case cases[] = {
        {.name = "killed",
         .keeper_signal = SIGKILL,
         .stop = false,
         .error = "could not process the media: ffmpeg signal: 9 (SIGKILL): "},
        {.name = "stopped", .keeper_signal = SIGSTOP, .stop = true, .error = "cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zuv_base::CancelToken stop;
        const fs::path intermediate = dir / "c.mp4.part.muxing.mp4";
        // A 50 ms drain_limit is set on the run's timings.
        Timings timings;
        timings.drain_limit = 50ms;
        std::optional<std::expected<fs::path, Error>> result;
        std::jthread runner([&] {
            result = mux::run(fake("family"), {part("video.mp4", "c.mp4.part")}, {}, intermediate,
                              dir / "c.mp4", stop, timings);
        });
        const fs::path pids = intermediate.native() + ".pids";
        ASSERT_TRUE(
            zuv_test::wait_for([&] { return zuv_test::lines_of(zuv_test::read_file(pids)).size() == 2; }));
        const auto lines = zuv_test::lines_of(zuv_test::read_file(pids));
        const pid_t helper = std::stoi(lines[0]);
        const pid_t ffmpeg = std::stoi(lines[1]);
        const pid_t keeper = zuv_test::parent_of(ffmpeg);
        ASSERT_NE(keeper, getpid());
        ASSERT_EQ(::kill(keeper, c.keeper_signal), 0);
        // A stopped keeper never ends by itself, so the token ends the join and the result is
        // "cancelled".
        if (c.stop) stop.cancel();
        runner.join();
        ASSERT_TRUE(result && !*result);
        EXPECT_EQ(result->error().text(), c.error);
        for (const pid_t pid : {helper, ffmpeg, keeper})
            EXPECT_TRUE(zuv_test::wait_for([&] { return !zuv_test::running(pid); })) << pid;
        EXPECT_FALSE(fs::exists(intermediate));
        // The pids file is removed so the next case's wait sees only its own two lines.
        fs::remove(pids);
    }
}

// Real ffmpeg stuck on its input (a FIFO nobody writes, as a hung folder leaves it) shows no sign of life:
// killed once the stall limit has passed on the clock, a join and an extraction alike. One that reads a
// slowly fed input all along is never killed, however long it takes.
TEST_F(Mux, AStuckJoinOrExtractionEndsAtTheStallLimitAndASlowOneSurvives) {
    struct Case {
        const char* name;
        bool join;
        bool fed;  // the FIFO gets the input bit by bit, else nothing
    };
    const Case cases[] = {
        {.name = "stuck join", .join = true, .fed = false},
        {.name = "stuck extraction", .join = false, .fed = false},
        {.name = "slow extraction", .join = false, .fed = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zuv_base::ManualClock clock;
        Timings timings;
        // Each run gets its own manual clock, a 10 s stall limit and 1 s checks, so only the
        // test's advances move time. The FIFO is made fresh for each case. In the stuck cases
        // nobody opens it for writing, so ffmpeg gets no input.
        timings.ffmpeg_stall = 10s;
        timings.ffmpeg_check = 1s;
        timings.clock = clock.clock();
        const fs::path fifo = dir / "in.webm.part";
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::optional<std::expected<fs::path, Error>> result;
        std::atomic<bool> done = false;
        std::jthread runner([&] {
            result = c.join ? mux::mux(kFfmpeg, fifo, part("audio.m4a", "a.part"), dir / "out.webm", token,
                                       timings)
                            : mux::extract_audio(kFfmpeg, fifo, dir / "out.opus", token, timings);
            done = true;
        });
        std::vector<pid_t> running;
        // ffmpeg, not its keeper (this process's child, whose command line holds ffmpeg's).
        ASSERT_TRUE(zuv_test::wait_for([&] {
            running = zuv_test::processes_naming(mux::file_arg(fifo));
            // processes_naming also finds the keeper, this process's own child, whose command line
            // holds ffmpeg's arguments. Dropping this process's children leaves ffmpeg alone.
            std::erase_if(running, [](pid_t pid) { return zuv_test::parent_of(pid) == getpid(); });
            return running.size() == 1;
        }));
        const pid_t ffmpeg = running[0];
        std::chrono::milliseconds moved{0};
        // The clock onto the run's next deadline, once it waits for one (looking at `done` now and then).
        auto step = [&] {
            while (!done) {
                // When the run has a deadline pending, the clock is advanced exactly onto it and
                // the distance is added to moved. Otherwise the loop checks done again, so a
                // finished run does not leave it waiting.
                if (const auto next = clock.next_deadline(100ms)) {
                    clock.advance(*next);
                    moved += *next;
                    return;
                }
            }
        };
        if (c.fed) {
            // A piece at a time, each read by ffmpeg before the clock moves on by three checks.
            const std::string bytes = zuv_test::read_file(media()["audio.webm"]);
            zuv_base::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_TRUE(writer);
            // /proc/<pid>/io holds the process's I/O counters, so its text changes once ffmpeg has
            // read more input.
            auto read_so_far = [&] { return zuv_test::read_file("/proc/" + std::to_string(ffmpeg) + "/io"); };
            constexpr std::size_t kPiece = 512;
            for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
                const std::string before = read_so_far();
                ASSERT_TRUE(zuv_base::write_all(writer.get(), std::string_view(bytes).substr(at, kPiece)));
                ASSERT_TRUE(zuv_test::wait_for([&] { return read_so_far() != before; }));
                // Each 512-byte piece is read before the clock moves by three checks, 3 s.
                // Progress is therefore seen well within the 10 s limit, while the run's total
                // time on the clock exceeds it.
                for (int i = 0; i < 3; ++i) step();
            }
            writer.reset();
            runner.join();
            EXPECT_GT(moved, timings.ffmpeg_stall) << "the run took longer than the stall limit";
            ASSERT_TRUE(result && *result) << result->error().text();
            continue;
        }
        while (!done) step();
        runner.join();
        EXPECT_GE(moved, timings.ffmpeg_stall);
        ASSERT_TRUE(result && !*result);
        // The message gives the stall limit in seconds: 10 s from timings.ffmpeg_stall.
        EXPECT_EQ(result->error().text(), "could not process the media: ffmpeg made no progress for 10 s");
        EXPECT_TRUE(zuv_test::wait_for([&] { return !zuv_test::running(ffmpeg); }));
    }
}

}  // namespace
}  // namespace zuv_fetch::testing
