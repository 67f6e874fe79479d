// The recording loop against a scripted live lookup and scripted captures, on a manual clock: the
// counters, the back-off schedule, the lookup's time limit, stops, the working folder and the finish of a
// recording that kept nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "recorder.hpp"
#include "zuv/base/channel.hpp"
#include "zuv/base/clock.hpp"
#include "zuv/test/support.hpp"

using namespace std::chrono_literals;
using zuv_base::CancelToken;
using zuv_record::Capture;
using zuv_record::CaptureResult;
using zuv_record::End;
using zuv_record::Error;
using zuv_record::Live;
using zuv_record::Phase;
using zuv_record::Progress;
using zuv_record::Stream;
using ms = std::chrono::milliseconds;
using Answer = std::expected<Live, Error>;

namespace zuv_record {
// gtest prints a failing End with this. The array is indexed by the kind's integer value, so its
// three names must follow the enum's order.
void PrintTo(const End& end, std::ostream* os) {
    const char* kinds[] = {"Offline", "Cancelled", "Failed"};
    *os << kinds[static_cast<int>(end.kind)] << (end.error ? ": " + end.error->text() : "");
}
// A value prints as its End; an error prints its text after "fatal: ".
void PrintTo(const std::expected<End, Error>& r, std::ostream* os) {
    if (r) {
        PrintTo(*r, os);
    } else {
        *os << "fatal: " << r.error().text();
    }
}
}  // namespace zuv_record

namespace {

// Longer than any back-off of these tests, so a step below it is always a back-off wait.
constexpr auto kLookupLimit = 1000h;

// Every scripted stream is Flv with no headers; only the URL tells streams apart in captured().
Stream stream(std::string url) {
    return Stream{.url = std::move(url), .type = zuv_record::StreamKind::Flv, .headers = {}};
}

// With no argument the answer is live with one stream. live({}) is live with no streams, which the
// loop ends as "no stream links".
Answer live(std::vector<Stream> streams = {stream("http://h/a")}) {
    Live answer;
    answer.is_live = true;
    answer.streams = std::move(streams);
    return answer;
}
// A default Live is not live, so it counts towards max_not_live.
Answer offline() {
    return Live{};
}
// A failed lookup; it counts towards max_failures, and its text becomes the end's error when it is
// the last one.
Answer link_error(std::string text) {
    return std::unexpected(Error::Link{std::move(text)});
}

// Long and short mark whether a capture ran long enough to forgive earlier failures; short ones
// count as failures themselves.
CaptureResult long_capture() {
    return Capture::of(Capture::Kind::Long);
}
CaptureResult short_capture() {
    return Capture::of(Capture::Kind::Short);
}
CaptureResult failed_capture(std::string reason) {
    return Capture::failed(std::move(reason));
}

// One recorder run on a thread of its own, with a scripted lookup and scripted captures.
class Loop {
  public:
    // The member initializers run in declaration order, so dir_ and clock_ exist before options()
    // reads them and channel_ exists before the ProgressSender is made. capture_fn replaces the
    // real ffmpeg capture: each call logs the URL and hands out the next scripted result. When
    // none is left it returns a failed capture.
    explicit Loop(std::size_t channel_capacity = 1000)
        : channel_(std::make_shared<zuv_base::Channel<Progress>>(channel_capacity)),
          recorder_(options(dir_.path(), clock_), zuv_record::ProgressSender(channel_)) {
        recorder_.capture_fn = [this](zuv_record::Recorder& r, const Stream& s, const CancelToken&) {
            std::lock_guard lock(mutex_);
            captured_.push_back(s.url);
            if (captures_.empty()) return failed_capture("unscripted capture");
            auto next = std::move(captures_.front());
            captures_.pop_front();
            // Only a value whose kind is not Failed counts as kept data: one "seg" and 1000 bytes,
            // which the Reconnecting report later shows as downloaded. Errors and failed captures
            // add nothing.
            if (next && next->kind != Capture::Kind::Failed) {
                r.segments.push_back("seg");
                r.total += 1000;
            }
            return next;
        };
        // Answers are popped while more than one is left, so the last one repeats for every
        // further lookup. An empty script answers with a link error.
        live_info_ = [this](const CancelToken&) {
            std::lock_guard lock(mutex_);
            ++lookups_;
            if (answers_.size() > 1) {
                auto next = std::move(answers_.front());
                answers_.pop_front();
                return next;
            }
            return answers_.empty() ? link_error("unscripted lookup") : answers_.front();
        };
    }
    // Cancelling first lets a recorder still running on thread_ end; thread_ is the last member,
    // so it is destroyed and joined first, after this body runs.
    ~Loop() { token.cancel(); }

    // The lookup time-out is set to kLookupLimit so drive() can tell back-off waits from the limit
    // that stays pending during each lookup. The "ffmpeg" path is never run, since capture_fn
    // stands in for the capture.
    static zuv_record::RecordOpts options(const std::filesystem::path& dir,
                                          const zuv_base::ManualClock& clock) {
        zuv_record::RecordOpts opts;
        opts.out_dir = dir / "out";
        opts.ffmpeg = "ffmpeg";
        opts.timings.lookup_timeout = kLookupLimit;
        opts.clock = clock.clock();
        return opts;
    }

    // The answers in order, the last one repeated; the captures in order.
    void script(std::vector<Answer> answers, std::vector<CaptureResult> captures = {}) {
        // Both queues are replaced; call this before start(), because the lambdas read them on the
        // recorder's thread.
        answers_.assign(answers.begin(), answers.end());
        captures_.assign(captures.begin(), captures.end());
    }

    // result_ is written before the atomic finished_ is set, so a reader that sees finished_ also
    // sees the result.
    void start() {
        thread_ = std::jthread([this] {
            result_ = recorder_.run(live_info_, token);
            finished_ = true;
        });
    }

    // Moves the clock onto every back-off wait until the loop ends; gives the waits.
    std::vector<ms> drive() {
        std::vector<ms> steps;
        for (;;) {
            std::optional<ms> step;
            // Polls for up to 60 s until the run ends or a pending clock wait shorter than
            // kLookupLimit appears. The first such wait in pending() order is taken as the
            // back-off.
            const bool woke = zuv_test::wait_for(
                [&] {
                    if (finished_) return true;
                    for (auto p : clock_.pending()) {
                        if (p < kLookupLimit) {
                            step = p;
                            return true;
                        }
                    }
                    return false;
                },
                60s);
            // With no step, either the run ended (woke is true) or nothing happened within 60 s,
            // which fails the test; both stop driving.
            if (!step) {
                EXPECT_TRUE(woke) << "the loop neither waited nor ended";
                break;
            }
            steps.push_back(*step);
            // Advancing by exactly the wait releases it. The "not live" case, for example, records
            // 2 s and then 4 s before the run ends.
            clock_.advance(*step);
        }
        // Joining before returning makes result_ set by the time run_to_end reads it.
        thread_.join();
        return steps;
    }

    std::expected<End, Error> run_to_end(std::vector<ms>* steps = nullptr) {
        start();
        auto waits = drive();
        if (steps != nullptr) *steps = waits;
        // result_ holds a value here because the thread has been joined.
        return *result_;
    }

    // Drains the channel without blocking, so it returns only what was sent up to now.
    std::vector<Progress> reports() {
        std::vector<Progress> out;
        while (auto p = channel_->try_recv()) out.push_back(*p);
        return out;
    }

    zuv_record::Recorder& recorder() { return recorder_; }
    zuv_base::ManualClock& clock() { return clock_; }
    zuv_record::LiveInfo& live_info() { return live_info_; }
    void join() { thread_.join(); }
    [[nodiscard]] bool finished() const { return finished_; }
    [[nodiscard]] const std::optional<std::expected<End, Error>>& result() const { return result_; }
    // Locked because the lookup and capture lambdas update these on the recorder's thread.
    int lookups() {
        std::lock_guard lock(mutex_);
        return lookups_;
    }
    std::vector<std::string> captured() {
        std::lock_guard lock(mutex_);
        return captured_;
    }
    const std::filesystem::path& dir() const { return dir_.path(); }

    CancelToken token;

  private:
    // Declaration order is the construction order the constructor relies on: dir_ and clock_ come
    // before recorder_, and thread_ comes last so it is joined before the rest are destroyed.
    zuv_test::TempDir dir_{"zuv-record-loop"};
    zuv_base::ManualClock clock_;
    std::shared_ptr<zuv_base::Channel<Progress>> channel_;
    zuv_record::Recorder recorder_;
    zuv_record::LiveInfo live_info_;
    std::mutex mutex_;
    std::deque<Answer> answers_;
    std::deque<CaptureResult> captures_;
    std::vector<std::string> captured_;
    int lookups_ = 0;
    // Atomic because drive() reads it from the test thread while the run sets it.
    std::atomic<bool> finished_{false};
    std::optional<std::expected<End, Error>> result_;
    std::jthread thread_;
};

End failed_end(Error error) {
    return End{End::Kind::Failed, std::move(error)};
}
const End kOffline{End::Kind::Offline, std::nullopt};
const End kCancelled{End::Kind::Cancelled, std::nullopt};

// Turns whole seconds into the milliseconds that drive() records, so expected waits can be written
// as plain numbers.
std::vector<ms> seconds(std::initializer_list<int> values) {
    std::vector<ms> out;
    for (int v : values) out.push_back(std::chrono::seconds(v));
    return out;
}

}  // namespace

// Under the default options the expected waits start at 2 s, double per count and stop at 30 s;
// the larger of the failure and not-live counts picks the wait. Take the long-capture case:
// failures a, b, c wait 2, 4 and 8 s. Then a long capture clears them and waits 2 s. Then d, e, f
// wait 2, 4 and 8 s, and g is the fourth failure, so the run ends with max_failures 4 and g's
// error.
TEST(RecordingLoop, CountersAndBackOffSchedule) {
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        std::vector<CaptureResult> captures;
        std::uint32_t max_failures;
        std::vector<ms> waits;
        End end;
    };
    std::vector<Answer> twenty_errors;
    for (int i = 1; i <= 20; ++i) twenty_errors.push_back(link_error("e" + std::to_string(i)));
    // Twenty failed lookups with max_failures 20 give 19 waits: 2, 4, 8 and 16 s, then fifteen at
    // the 30 s cap. The twentieth error ends the run.
    std::vector<ms> nineteen_waits = seconds({2, 4, 8, 16});
    nineteen_waits.resize(19, 30s);
    const Case cases[] = {
        {"offline after three answers that it is not live", {offline()}, {}, 20, seconds({2, 4}), kOffline},
        {"NotLive errors count as not live",
         {std::unexpected(Error::NotLive{})},
         {},
         20,
         seconds({2, 4}),
         kOffline},
        {"a live answer restarts the not-live count",
         {offline(), live(), offline()},
         {failed_capture("x")},
         20,
         seconds({2, 2, 2, 4}),
         kOffline},
        {"failed lookups double the wait up to the maximum and end at the limit with the last error",
         twenty_errors,
         {},
         20,
         nineteen_waits,
         failed_end(Error::Link{"e20"})},
        {"a live answer does not forgive earlier failures",
         {link_error("a"), link_error("b"), live()},
         {failed_capture("refused")},
         3,
         seconds({2, 4}),
         failed_end(Error::Record{"refused"})},
        {"a long capture resets the failures; the next lookup follows retry_base later",
         {link_error("a"), link_error("b"), link_error("c"), live(), link_error("d"), link_error("e"),
          link_error("f"), link_error("g")},
         {long_capture()},
         4,
         seconds({2, 4, 8, 2, 2, 4, 8}),
         failed_end(Error::Link{"g"})},
        {"short captures count as failures that keep dropping",
         {live()},
         {short_capture(), short_capture()},
         2,
         seconds({2}),
         failed_end(Error::Record{"the stream keeps dropping"})},
        {"an answer without streams fails with no stream links",
         {live({})},
         {},
         1,
         {},
         failed_end(Error::Record{"no stream links"})},
        {"the larger of the two counts sets the wait",
         {link_error("a"), link_error("b"), link_error("c"), offline(), offline(), offline()},
         {},
         20,
         seconds({2, 4, 8, 8, 8}),
         kOffline},
    };
    // Each case gets a fresh Loop, so no clock, folder or script carries over, and its waits must
    // match exactly, in order.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop;
        loop.recorder().opts.max_failures = c.max_failures;
        loop.script(c.answers, c.captures);
        std::vector<ms> waits;
        const auto end = loop.run_to_end(&waits);
        ASSERT_TRUE(end.has_value()) << end.error().text();
        EXPECT_EQ(*end, c.end) << (end->error ? end->error->text() : "");
        EXPECT_EQ(waits, c.waits);
    }
}

// The round's first stream moves by the number of short captures: after "a" and "b" both capture
// short, the next round starts at "c" and wraps to "a" and "b". When every stream fails, the last
// capture's reason becomes the error.
TEST(RecordingLoop, StreamsRotateByTheShortCount) {
    Loop loop;
    loop.recorder().opts.max_failures = 3;
    loop.script({live({stream("a"), stream("b"), stream("c")})},
                {short_capture(), short_capture(), failed_capture("c down"), failed_capture("a down"),
                 failed_capture("b down")});
    const auto end = loop.run_to_end();
    ASSERT_TRUE(end.has_value());
    // After two short captures the third stream comes first; all failing, the last one's reason counts.
    EXPECT_EQ(loop.captured(), (std::vector<std::string>{"a", "b", "c", "a", "b"}));
    EXPECT_EQ(*end, failed_end(Error::Record{"b down"}));
}

// The second failure reaches max_failures 2 and ends the run with no back-off, so only two reports
// come out. The first is Connecting at zero time and bytes; the second is Reconnecting before the
// one back-off.
TEST(RecordingLoop, ReportsPhasesWithElapsedTime) {
    Loop loop;
    loop.recorder().opts.max_failures = 2;
    loop.script({live()}, {short_capture(), failed_capture("gone")});
    ASSERT_TRUE(loop.run_to_end().has_value());
    const auto reports = loop.reports();
    ASSERT_EQ(reports.size(), 2U);
    EXPECT_EQ(reports[0].phase, Phase::Connecting);
    EXPECT_EQ(reports[0].downloaded, 0U);
    EXPECT_EQ(reports[0].elapsed, zuv_record::Duration::zero());
    // Before the back-off: the kept bytes, no speed, no total.
    EXPECT_EQ(reports[1].phase, Phase::Reconnecting);
    // 1000 is the byte count capture_fn adds for the one short capture.
    EXPECT_EQ(reports[1].downloaded, 1000U);
    EXPECT_EQ(reports[1].speed_bps, 0U);
    EXPECT_FALSE(reports[1].total.has_value());
}

// With room for one report, the Connecting report fills the channel. Later reports are dropped
// instead of blocking, and the run still ends Offline.
TEST(RecordingLoop, AFullChannelDropsReports) {
    Loop loop(1);
    loop.script({offline()});
    EXPECT_EQ(loop.run_to_end(), kOffline);
    const auto reports = loop.reports();
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_EQ(reports[0].phase, Phase::Connecting);
}

// A token cancelled before start() ends the run before any lookup, with only the Connecting report
// sent.
TEST(RecordingLoop, StopsBeforeTheFirstLookupAndDuringABackOff) {
    {
        Loop loop;
        loop.token.cancel();
        loop.script({live()});
        EXPECT_EQ(loop.run_to_end(), kCancelled);
        EXPECT_EQ(loop.lookups(), 0);
        ASSERT_EQ(loop.reports().size(), 1U);  // Connecting only
    }
    {
        Loop loop;
        loop.script({offline()});
        loop.start();
        ASSERT_TRUE(
            zuv_test::wait_for([&] { return std::ranges::count(loop.clock().pending(), 2s) > 0; }, 30s));
        loop.token.cancel();
        loop.join();
        EXPECT_EQ(*loop.result(), kCancelled);
        EXPECT_EQ(loop.lookups(), 1);
    }
    {
        // A stop during a capture ends the loop without a back-off.
        Loop loop;
        // A capture that reports Cancelled ends the run at once, with no wait left for drive() to
        // release.
        loop.script({live()}, {Capture::of(Capture::Kind::Cancelled)});
        EXPECT_EQ(loop.run_to_end(), kCancelled);
    }
}

// A write error from a capture is fatal: run() returns it as an error with no back-off and no
// retry.
TEST(RecordingLoop, FatalErrorsEndAtOnce) {
    Loop loop;
    loop.script({live()}, {std::unexpected(Error::Write{"No space left on device", std::nullopt})});
    std::vector<ms> waits;
    const auto end = loop.run_to_end(&waits);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error(), (Error::Write{"No space left on device", std::nullopt}));
    EXPECT_TRUE(waits.empty());
}

TEST(RecordingLoop, ALookupThatCancelsTheRecordingEndsIt) {
    // The engine's lookup cancels the recording after an early refusal: the token wins over the answer.
    Loop loop;
    auto& token = loop.token;
    // The lookup cancels the recording's own token and returns a link error; the run reports
    // Cancelled, not the failure.
    loop.live_info() = [&token](const CancelToken&) -> Answer {
        token.cancel();
        return link_error("Forbidden");
    };
    EXPECT_EQ(loop.run_to_end(), kCancelled);
}

// Each lookup hangs until its token fires when the 60 s limit passes. The steps are the first
// limit, a 2 s back-off and the second limit, and the second time-out reaches max_failures 2. most
// == 1 shows no two lookups ever ran at once, and active == 0 shows the run waited for the
// abandoned lookup to return.
TEST(RecordingLoop, AHangingLookupTimesOutAndNeverOverlapsTheNext) {
    Loop loop;
    loop.recorder().opts.timings.lookup_timeout = 60s;
    loop.recorder().opts.max_failures = 2;
    std::atomic<int> active{0};
    std::atomic<int> most{0};
    std::atomic<int> abandoned{0};
    loop.live_info() = [&](const CancelToken& lookup) -> Answer {
        most = std::max(most.load(), ++active);
        lookup.wait();  // hangs until the recorder gives up on it
        ++abandoned;
        // A request that takes a moment to wind down must still not overlap the next lookup.
        std::this_thread::sleep_for(20ms);
        --active;
        return live();
    };
    loop.start();
    std::vector<ms> steps;
    for (int i = 0; i < 3; ++i) {
        // Each step moves the clock to the earliest pending deadline and gives its length.
        auto step = loop.clock().advance_to_next();
        ASSERT_TRUE(step.has_value());
        steps.push_back(*step);
    }
    loop.join();
    EXPECT_EQ(steps, seconds({60, 2, 60}));
    EXPECT_EQ(*loop.result(), failed_end(Error::Link{"timed out"}));
    EXPECT_EQ(abandoned.load(), 2);
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(active.load(), 0);  // the loop does not end before its lookup has
}

// A lookup that claims its answer before the limit passes has that answer used: offline with
// max_not_live 1 ends Offline. A claim made after the recorder gave up returns false, and the run
// fails with "timed out" at max_failures 1.
TEST(RecordingLoop, AClaimedAnswerCountsPastTheTimeLimitAndALateClaimFails) {
    struct Case {
        const char* name;
        bool claim_first;  // the function claims its answer before the time limit passes, else after
        End end;
    };
    const Case cases[] = {
        {"claimed in time", true, kOffline},
        {"claimed too late", false, failed_end(Error::Link{"timed out"})},
    };
    for (const Case& c : cases) {
        Loop loop;
        loop.recorder().opts.timings.lookup_timeout = 60s;
        loop.recorder().opts.max_not_live = 1;
        loop.recorder().opts.max_failures = 1;
        std::optional<bool> claimed;
        std::optional<ms> waited;
        loop.live_info() = [&](const CancelToken& lookup) -> Answer {
            if (c.claim_first) claimed = zuv_record::claim(lookup);
            // Inside the lookup the only pending deadline is the recorder's 60 s limit, so this
            // passes it.
            waited = loop.clock().advance_to_next();  // the recorder's time limit passes
            if (!c.claim_first) {
                lookup.wait();  // the recorder gives the lookup up
                claimed = zuv_record::claim(lookup);
            }
            return offline();
        };
        loop.start();
        loop.join();
        EXPECT_EQ(*loop.result(), c.end) << c.name;
        EXPECT_EQ(claimed, c.claim_first) << c.name;
        EXPECT_EQ(waited, std::optional<ms>(60s)) << c.name;
    }
}

// A stop while a lookup is running fires the lookup's token so the fake can return. The run then
// ends Cancelled even though that answer is live.
TEST(RecordingLoop, AStopDuringALookupFiresTheLookupsToken) {
    Loop loop;
    loop.recorder().opts.timings.lookup_timeout = 60s;
    std::atomic<bool> stopped{false};
    loop.live_info() = [&](const CancelToken& lookup) -> Answer {
        lookup.wait();
        stopped = true;
        return live();
    };
    loop.start();
    // A 60 s next deadline shows the lookup and its limit are already pending when the stop comes.
    ASSERT_EQ(loop.clock().next_deadline(), 60s);
    loop.token.cancel();
    loop.join();
    EXPECT_EQ(*loop.result(), kCancelled);
    EXPECT_TRUE(stopped.load());
}

TEST(WorkingFolder, BaseNameAndNumberedFolders) {
    auto answer = [](std::optional<std::string> nickname, std::optional<std::string> title) {
        Live l;
        l.is_live = true;
        l.nickname = std::move(nickname);
        l.title = std::move(title);
        return l;
    };
    struct Case {
        std::optional<std::string> name;
        Live live;
        const char* want;
    };
    const Case cases[] = {
        {std::nullopt, answer("two/words", "t"), "two words"},
        {std::nullopt, answer("...", "con"), "_con"},
        {std::nullopt, answer(std::nullopt, std::nullopt), "live"},
        {"Chosen", answer("nick", "t"), "Chosen"},
        {"???", answer(std::nullopt, "Title"), "Title"},
    };
    for (const auto& c : cases) {
        Loop loop;
        loop.recorder().opts.name = c.name;
        ASSERT_TRUE(loop.recorder().prepare_dir(c.live).has_value());
        EXPECT_EQ(loop.recorder().name, c.want);
        EXPECT_EQ(loop.recorder().dir(), loop.dir() / "out" / (std::string(c.want) + ".recording"));
        EXPECT_TRUE(std::filesystem::is_directory(loop.recorder().dir()));
    }

    // Taken names are numbered; once chosen, name and folder stay.
    Loop loop;
    // Both a directory and a plain file count as taking a name, so "live" and "live (1)" are taken
    // and "live (2)" is used.
    std::filesystem::create_directories(loop.dir() / "out" / "live.recording");
    zuv_test::write_file(loop.dir() / "out" / "live (1).recording", "a file takes the name too");
    ASSERT_TRUE(loop.recorder().prepare_dir(answer(std::nullopt, std::nullopt)).has_value());
    EXPECT_EQ(loop.recorder().dir(), loop.dir() / "out" / "live (2).recording");
    // A later call with another nickname keeps the name and folder already chosen.
    ASSERT_TRUE(loop.recorder().prepare_dir(answer("other", std::nullopt)).has_value());
    EXPECT_EQ(loop.recorder().name, "live");
    EXPECT_EQ(loop.recorder().dir(), loop.dir() / "out" / "live (2).recording");

    // A download folder that cannot be made is a fatal write error.
    Loop blocked;
    // A file at the output path stops the folder from being made; the result is a Write error with
    // no kept folder to name.
    zuv_test::write_file(blocked.dir() / "out", "not a folder");
    const auto made = blocked.recorder().prepare_dir(answer("n", std::nullopt));
    ASSERT_FALSE(made.has_value());
    EXPECT_TRUE(made.error().is<Error::Write>());
    EXPECT_FALSE(made.error().kept().has_value());
}

// finish() with no segments maps the end to an error: Offline becomes NotLive, Cancelled becomes
// Stopped, a Failed end gives its own error, and a fatal error passes through. In each case it
// removes the empty working folder.
TEST(Finish, WithoutSegments) {
    struct Case {
        std::expected<End, Error> ended;
        Error want;
    };
    const Case cases[] = {
        {kOffline, Error::NotLive{}},
        {kCancelled, Error::Stopped{}},
        {failed_end(Error::Link{"timed out"}), Error::Link{"timed out"}},
        {std::unexpected(Error::Ffmpeg{"No such file or directory", std::nullopt}),
         Error::Ffmpeg{"No such file or directory", std::nullopt}},
    };
    for (const auto& c : cases) {
        Loop loop;
        ASSERT_TRUE(loop.recorder().prepare_dir(Live{}).has_value());
        const auto folder = loop.recorder().dir();
        const auto got = loop.recorder().finish(c.ended);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.want) << got.error().text();
        EXPECT_FALSE(std::filesystem::exists(folder)) << "the empty working folder is removed";
    }
    // A Link error's text puts "cannot get the stream link: " before its detail.
    EXPECT_EQ(Error(Error::Link{"timed out"}).text(), "cannot get the stream link: timed out");
}
