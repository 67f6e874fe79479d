// The recorder's entry: the ffmpeg check, the download folder, and how a recording that kept nothing ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "recorder.hpp"
#include "zuv/test/env.hpp"
#include "zuv/test/support.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zuv_base::CancelToken;
using zuv_record::Error;
using zuv_record::Live;
using Answer = std::expected<Live, Error>;

namespace {

// Each test gets its own temporary folder whose "bin" holds two links to zuv-record-fake-ffmpeg;
// that program acts by the name it is started under, so "broken" fails "-version" with exit code 1
// while "zuv-standin-ffmpeg" answers it.
class Entry : public ::testing::Test {
  protected:
    void SetUp() override {
        // With SIGPIPE ignored, a "q" written to an ffmpeg that has already ended fails quietly
        // instead of killing the test process.
        signal(SIGPIPE, SIG_IGN);
        fs::create_directory(bin());
        fs::create_symlink(zuv_test::exe_dir() / "zuv-record-fake-ffmpeg", bin() / "zuv-standin-ffmpeg");
        fs::create_symlink(zuv_test::exe_dir() / "zuv-record-fake-ffmpeg", bin() / "broken");
    }

    fs::path bin() const { return dir_.path() / "bin"; }
    fs::path out() const { return dir_.path() / "out"; }

    zuv_record::RecordOpts opts() const {
        zuv_record::RecordOpts o;
        o.out_dir = out();
        o.ffmpeg = bin() / "zuv-standin-ffmpeg";
        // A back-off of 1 ms, capped at 2 ms, keeps the loop's repeated lookups in the ending
        // cases short.
        o.retry_base = 1ms;
        o.retry_max = 2ms;
        return o;
    }

    zuv_test::TempDir dir_{"zuv-record-entry"};
};

// Sets the working folder for one scope.
struct InFolder {
    // Changes the process-wide working folder, so relative paths resolve against `dir`; the old
    // folder comes back when the scope ends, even after a failed expectation.
    explicit InFolder(const fs::path& dir) : old(fs::current_path()) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(old); }
    fs::path old;
};

}  // namespace

TEST_F(Entry, CheckFfmpeg) {
    {
        // A bare name is run from the search path and given back unchanged.
        const zuv_test::ScopedEnv path("PATH", bin().string() + ":" + std::getenv("PATH"));
        EXPECT_EQ(zuv_record::check_ffmpeg("zuv-standin-ffmpeg"), fs::path("zuv-standin-ffmpeg"));
    }
    {
        // A relative path with a folder becomes absolute.
        InFolder here(dir_.path());
        // The path is made absolute lexically: the "." component goes, and no link is resolved.
        EXPECT_EQ(zuv_record::check_ffmpeg("bin/./zuv-standin-ffmpeg"),
                  dir_.path() / "bin/zuv-standin-ffmpeg");
    }
    EXPECT_EQ(
        zuv_record::check_ffmpeg(bin() / "broken"),
        std::unexpected(Error(Error::Ffmpeg{"`ffmpeg -version` failed (exit status 1)", std::nullopt})));
    EXPECT_EQ(zuv_record::check_ffmpeg(bin() / "none"),
              std::unexpected(Error(Error::Ffmpeg{"No such file or directory", std::nullopt})));
    // An empty path cannot be started, so the error is EINVAL's text.
    EXPECT_EQ(zuv_record::check_ffmpeg(""),
              std::unexpected(Error(Error::Ffmpeg{"Invalid argument", std::nullopt})));
}

// Both refusals happen before the output folder is made, which the last check proves by the
// absence of out().
TEST_F(Entry, RefusalsBeforeAnythingIsMade) {
    // Live{} does not set is_live, so every lookup reports the channel as not live.
    auto never_live = [](const CancelToken&) -> Answer { return Live{}; };
    auto broken = opts();
    broken.ffmpeg = bin() / "broken";
    EXPECT_EQ(zuv_record::record(broken, never_live, {}, CancelToken()).error().text(),
              "cannot run ffmpeg: `ffmpeg -version` failed (exit status 1)");
    auto empty = opts();
    empty.out_dir = "";
    EXPECT_EQ(zuv_record::record(empty, never_live, {}, CancelToken()).error(),
              (Error::Write{"cannot make an empty path absolute", std::nullopt}));
    EXPECT_FALSE(fs::exists(out()));
}

TEST_F(Entry, RecordingsThatKeptNothing) {
    Live hanging;
    hanging.is_live = true;
    hanging.streams = {zuv_record::Stream{
        .url = "http://127.0.0.1:9/x?hang=1&q=1", .type = zuv_record::StreamKind::Flv, .headers = {}}};
    struct Case {
        const char* name;
        std::vector<Answer> answers;  // the last one repeated
        Error want;
    };
    // The first two cases end in the loop by their limits; the hanging capture never ends by
    // itself, so only a stop ends the third.
    const Case cases[] = {
        {"three answers that it is not live", {Live{}}, Error::NotLive{}},
        {"lookups that keep failing",
         {std::unexpected(Error::Link{"Cannot reach the server."})},
         Error::Link{"Cannot reach the server."}},
        {"captures that fail", {hanging}, Error::Stopped{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CancelToken stop;
        std::size_t calls = 0;
        auto live_info = [&](const CancelToken&) {
            // std::min pins the index at the last answer; with a single answer, every call gets
            // answers[0].
            const auto& answer = c.answers.at(std::min(calls++, c.answers.size() - 1));
            return answer;
        };
        std::optional<std::expected<zuv_record::Saved, Error>> got;
        std::jthread recording([&] { got = zuv_record::record(opts(), live_info, {}, stop); });
        // "live.recording" appears only after a live answer, so cancelling then stops an ffmpeg
        // that has recorded nothing.
        if (c.want.is<Error::Stopped>()) {
            // Stop once the working folder is there: ffmpeg starts or runs and has recorded nothing.
            ASSERT_TRUE(zuv_test::wait_for([&] { return fs::exists(out() / "live.recording"); }, 30s));
            stop.cancel();
        }
        // Joining makes `got` safe to read here, because the recording thread assigned it.
        recording.join();
        ASSERT_FALSE(got->has_value());
        EXPECT_EQ(got->error(), c.want) << got->error().text();
        // None of the cases kept a segment, so the working folder is gone once record returns.
        EXPECT_FALSE(fs::exists(out() / "live.recording"));
    }
}
