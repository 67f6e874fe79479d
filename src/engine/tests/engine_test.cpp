// Admission, the queue and its limit, the job lifecycle, stop/remove/retry, progress and shutdown, with
// workers the tests steer and a real store.

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "fixture.hpp"
#include "zuv/base/utf8.hpp"

namespace zuv_engine_test {
namespace {

using namespace std::chrono_literals;
using engine::Outcome;
namespace outcome = engine::outcome;

// Builds an admission request with a fixed title "T" and platform "P", so each test only varies
// the link, the kind and the quality word.
engine::NewItem request(std::string url, Kind kind, std::string quality) {
    engine::NewItem r;
    r.url = std::move(url);
    r.kind = kind;
    r.quality = std::move(quality);
    r.title = "T";
    r.platform = "P";
    return r;
}

// A done outcome with size 42 and no note, for tests that only need a job to end done and free its
// slot.
Outcome done_file(const std::string& name) {
    return outcome::Done{name, 42, std::nullopt};
}

// Each case is either admitted, or refused with its exact text. Video takes bare words ("1080"
// passes, "1080p" and "mp3" do not), audio takes lower-case format words ("opus" passes, "MP3"
// does not), and a live item takes any quality. A blank, scheme-less or ftp link gets the same
// refusal.
TEST(Admission, StartChecksTheLinkAndTheQuality) {
    struct Case {
        const char* name;
        engine::NewItem request;
        std::string refusal;  // empty: admitted
    };
    const Case cases[] = {
        {.name = "blanks around the link",
         .request = request(" \thttps://site.test/v/1 \n", Kind::Video, "1080"),
         .refusal = ""},
        {.name = "ftp",
         .request = request("ftp://site.test/v", Kind::Video, "max"),
         .refusal = "Enter a link that starts with http:// or https://"},
        {.name = "no scheme",
         .request = request("site.test/v", Kind::Video, "max"),
         .refusal = "Enter a link that starts with http:// or https://"},
        {.name = "empty",
         .request = request("  ", Kind::Video, "max"),
         .refusal = "Enter a link that starts with http:// or https://"},
        {.name = "video 1080p",
         .request = request("http://site.test/v", Kind::Video, "1080p"),
         .refusal = "Unknown quality or format: 1080p"},
        {.name = "video with a format word",
         .request = request("http://site.test/v", Kind::Video, "mp3"),
         .refusal = "Unknown quality or format: mp3"},
        {.name = "audio MP3",
         .request = request("http://site.test/v", Kind::Audio, "MP3"),
         .refusal = "Unknown quality or format: MP3"},
        {.name = "audio opus", .request = request("http://site.test/v", Kind::Audio, "opus"), .refusal = ""},
        {.name = "live with any quality",
         .request = request("https://site.test/live", Kind::Live, "whatever"),
         .refusal = ""},
    };
    Rig rig;
    for (const Case& c : cases) {
        // Counts are taken per case because items admitted earlier keep running and announcing.
        // Comparing against totals from before this start isolates what this request alone caused.
        const std::size_t events_before = rig.events.all().size();
        const std::size_t started_before = rig.workers.started().size();
        // A refusal must leave no trace: no event and no started worker, checked right below.
        auto admitted = rig.engine->start(c.request);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(admitted) << c.name;
            EXPECT_EQ(admitted.error(), c.refusal) << c.name;
            EXPECT_EQ(rig.events.all().size(), events_before) << c.name << ": nothing announced";
            EXPECT_EQ(rig.workers.started().size(), started_before) << c.name;
            continue;
        }
        ASSERT_TRUE(admitted) << c.name << ": " << admitted.error();
        EXPECT_EQ(admitted->source_url, zuv_base::utf8::trim(c.request.url)) << c.name;
        EXPECT_EQ(admitted->status, Status::Queued) << c.name;
        // The creation time comes from the rig's clock. The returned item's updated_at stays 0,
        // while its first announcement carries the announcement's time (checked below).
        EXPECT_EQ(admitted->created_at, 1'700'000'000'000) << c.name;
        EXPECT_EQ(admitted->updated_at, 0) << c.name;
        const auto stored = rig.stored(admitted->id);
        ASSERT_TRUE(stored) << c.name;
        EXPECT_EQ(stored->source_url, admitted->source_url) << c.name;
        // The quality is stored as given, including "whatever" for the live item, since live
        // admission does not read it.
        EXPECT_EQ(stored->quality, c.request.quality) << c.name;
        // The first announcement of the item (earlier items' jobs announce theirs meanwhile).
        const auto events = rig.events.all();
        // Events arrive in announcement order, so the first one naming this id is its queued
        // announcement, with no progress yet.
        const auto first =
            *std::ranges::find_if(events, [&](const auto& e) { return e["item"]["id"] == admitted->id; });
        EXPECT_EQ(first["item"]["status"], "queued") << c.name;
        EXPECT_EQ(first["item"]["updated_at"], 1'700'000'000'000)
            << c.name << ": the time of the announcement";
        EXPECT_TRUE(first["progress"].is_null()) << c.name;
        // Let its job announce itself before the next case counts events.
        ASSERT_TRUE(rig.events.wait_status(admitted->id, "running")) << c.name;
        ASSERT_TRUE(rig.workers.wait_started(admitted->id)) << c.name;
    }
}

// Ids are the clock's milliseconds in lower-case hex, but never below the last id plus one. At
// 0x1000 the ids are "1000" then "1001". At 0x2000 the id is "2000". When the clock goes back to
// 0x10, or to -5, the counter continues with "2001" and "2002".
TEST(Ids, IncreaseWithinAMillisecondAndWhenTheClockGoesBack) {
    Rig rig;
    rig.clock.set_unix_ms(0x1000);
    EXPECT_EQ(rig.start("a").id, "1000");
    EXPECT_EQ(rig.start("b").id, "1001");
    rig.clock.set_unix_ms(0x2000);
    EXPECT_EQ(rig.start("c").id, "2000");
    rig.clock.set_unix_ms(0x10);
    EXPECT_EQ(rig.start("d").id, "2001");
    rig.clock.set_unix_ms(-5);
    EXPECT_EQ(rig.start("e").id, "2002");
}

TEST(Ids, NeverMeetAStoredIdAfterTheClockWentBack) {
    zuv_test::TempDir dir;
    Events events;
    Workers workers;
    {
        auto env = make_env(dir.path(), events);
        // Only "18c0000000f" has the engine's id form. "ZZZZ" is not hex, "0ffffffffffff" has a
        // leading zero, and the run of f's is too long, so none of these three may raise the
        // counter.
        for (const char* id : {"18c0000000f", "ZZZZ", "0ffffffffffff", "fffffffffffffffffffffffffffffffff"}) {
            Item item;
            item.id = id;
            item.source_url = "https://x";
            item.status = Status::Done;
            ASSERT_TRUE(env.store.upsert_item(item));
        }
    }
    // The clock reads 0x100, far below the stored id, so the new id must come from the stored one.
    zuv_base::ManualClock clock(0x100);
    engine::Options options;
    options.download_worker = workers.worker();
    options.clock = clock.clock();
    // A new engine over the same directory, so the only source of the earlier ids is the stored
    // history.
    auto engine = engine::Engine::create(make_env(dir.path(), events), std::move(options));
    // Only ids of the engine's own form count: no leading zero, lower-case hex, at most 32 digits.
    EXPECT_EQ(start_item(*engine, "https://site.test/watch", Kind::Video, "max", "a").id, "18c00000010");
    // Finishing the job and shutting down before the test ends lets the engine go.
    workers.finish_all();
    engine->shutdown();
    // Waits until the test's pointer is the only one left, so the engine is destroyed here rather
    // than by a job still holding it.
    EXPECT_TRUE(zuv_test::wait_for([&] { return engine.use_count() == 1; }));
}

// With a limit of 2, two of three items start and the third stays queued. It starts only after the
// first item's final state is announced.
TEST(Queue, LimitTwoWithThreeItems) {
    Rig rig;
    rig.set_limit(2);
    const Item a = rig.start("a"), b = rig.start("b"), c = rig.start("c");
    ASSERT_TRUE(rig.workers.wait_started(a.id));
    ASSERT_TRUE(rig.workers.wait_started(b.id));
    ASSERT_TRUE(rig.events.wait_status(b.id, "running"));
    // Exactly two workers: the limit holds while both run.
    EXPECT_EQ(rig.workers.started().size(), 2u);
    EXPECT_EQ(rig.stored(c.id)->status, Status::Queued);

    rig.workers.finish(a.id, done_file("/out/a.mp4"));
    ASSERT_TRUE(rig.workers.wait_started(c.id));
    ASSERT_TRUE(rig.events.wait_status(c.id, "running"));
    EXPECT_LT(rig.events.first(a.id, "done"), rig.events.first(c.id, "running"))
        << "the next item starts only once the ended one is stored";
    EXPECT_EQ(rig.events.statuses(a.id), (std::vector<std::string>{"queued", "running", "done"}));
}

// A live item starts even when the limit is reached and takes no download slot. Its end therefore
// starts nothing queued; only the video item's end lets b start.
TEST(Queue, LiveItemsStartAtOnceAndDoNotCount) {
    Rig rig;
    rig.set_limit(1);
    // busy() is false with no items, true while any item runs, and false again once every job has
    // left.
    EXPECT_FALSE(rig.engine->busy());
    const Item a = rig.start("a");
    ASSERT_TRUE(rig.workers.wait_started(a.id));
    const Item live = rig.start("live", Kind::Live, "best");
    ASSERT_TRUE(rig.workers.wait_started(live.id)) << "the limit is reached, the live item starts anyway";
    const Item b = rig.start("b");
    rig.workers.finish(live.id, done_file("/out/live.mp4"));
    ASSERT_TRUE(rig.events.wait_status(live.id, "done"));
    EXPECT_EQ(rig.stored(b.id)->status, Status::Queued) << "a live job leaving frees no download slot";

    rig.workers.finish(a.id, done_file("/out/a.mp4"));
    EXPECT_TRUE(rig.workers.wait_started(b.id));
    EXPECT_TRUE(rig.engine->busy()) << "a running item";
    rig.workers.finish(b.id, done_file("/out/b.mp4"));
    EXPECT_TRUE(zuv_test::wait_for([&] { return !rig.engine->busy(); }));
}

// Raising the limit to 3 starts both queued items at once, without waiting for the running one.
TEST(Queue, RaisingTheLimitStartsQueuedItems) {
    Rig rig;
    rig.set_limit(1);
    const Item a = rig.start("a"), b = rig.start("b"), c = rig.start("c");
    ASSERT_TRUE(rig.workers.wait_started(a.id));
    // The settings are the download folder and the job limit.
    auto settings = rig.engine->set_settings({(rig.dir / "out").string(), 3});
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_TRUE(rig.workers.wait_started(b.id));
    EXPECT_TRUE(rig.workers.wait_started(c.id));

    // A lower limit stops nothing that runs.
    ASSERT_TRUE(rig.engine->set_settings({(rig.dir / "out").string(), 1}));
    // All three workers are still running after the limit drops to 1.
    EXPECT_EQ(rig.workers.running(), 3u);
}

// Stopping a queued item cancels it in place: one canceled event, a canceled row, and no worker.
// The remaining queue keeps its order, so c follows a.
TEST(Stop, QueuedItemLeavesWithOneCanceledEventAndTheOrderKept) {
    Rig rig;
    rig.set_limit(1);
    const Item a = rig.start("a"), b = rig.start("b"), c = rig.start("c");
    ASSERT_TRUE(rig.workers.wait_started(a.id));
    rig.engine->stop(b.id);
    EXPECT_EQ(rig.events.statuses(b.id), (std::vector<std::string>{"queued", "canceled"}));
    EXPECT_EQ(rig.stored(b.id)->status, Status::Canceled);

    rig.engine->stop("no-such-id");  // does nothing
    rig.workers.finish(a.id, done_file("/out/a.mp4"));
    ASSERT_TRUE(rig.workers.wait_started(c.id));
    // b never reaches a worker, so the started list holds only a and c, in that order.
    EXPECT_EQ(rig.workers.started(), (std::vector<std::string>{a.id, c.id}));
    EXPECT_EQ(rig.events.statuses(b.id).size(), 2u) << "no further event for the stopped item";
}

// A queued row from an earlier run is admitted again by resume(). Stopping its job stores canceled
// without clearing the error and file path the row already had.
TEST(Stop, RunningJobEndsCanceledKeepingItsEarlierFields) {
    Rig rig;
    Item item;
    item.id = "a1";
    item.source_url = "https://site.test/a";
    item.error = "earlier";
    item.file_path = "/old";
    item.status = Status::Queued;
    // Left queued by an earlier run, and admitted again as it was.
    ASSERT_TRUE(rig.engine->env().store.upsert_item(item));
    ASSERT_TRUE(rig.engine->resume());
    ASSERT_TRUE(rig.workers.wait_started(item.id));
    rig.engine->stop(item.id);
    ASSERT_TRUE(rig.events.wait_status(item.id, "canceled"));
    const auto stored = rig.stored(item.id);
    EXPECT_EQ(stored->error, "earlier");
    EXPECT_EQ(stored->file_path, "/old");
}

TEST(Remove, RunningItemReturnsOnlyAfterItsFinalStateIsStored) {
    // Ignore makes the worker go on after seeing the cancel, so the job ends only when the test
    // finishes it.
    Rig rig(Workers::OnCancel::Ignore);
    const Item item = rig.start("a");
    ASSERT_TRUE(rig.workers.wait_started(item.id));
    std::atomic<bool> returned = false;
    auto removal = std::async(std::launch::async, [&] {
        // remove blocks on a running item until its job has stored its final state, and only then
        // deletes the row.
        auto result = rig.engine->remove(item.id);
        returned = true;
        return result;
    });
    // Once the worker has seen the cancel, remove is provably waiting: it has not returned and the
    // row still exists.
    ASSERT_TRUE(rig.workers.wait_cancel_seen(item.id));
    EXPECT_FALSE(returned) << "the job is still working";
    EXPECT_TRUE(rig.stored(item.id));

    rig.workers.finish(item.id, Outcome(outcome::Canceled{}));
    ASSERT_TRUE(removal.get());
    // A removed running job still announces canceled as its final state before the row is deleted.
    EXPECT_EQ(rig.events.statuses(item.id), (std::vector<std::string>{"queued", "running", "canceled"}));
    EXPECT_FALSE(rig.stored(item.id)) << "deleted after the final state";
}

TEST(Remove, QueuedAndUnknownItems) {
    Rig rig;
    rig.set_limit(1);
    const Item a = rig.start("a"), b = rig.start("b");
    // A queued item is canceled (announced) and deleted at once.
    ASSERT_TRUE(rig.engine->remove(b.id));
    EXPECT_EQ(rig.events.statuses(b.id), (std::vector<std::string>{"queued", "canceled"}));
    EXPECT_FALSE(rig.stored(b.id));
    // Removing an unknown id counts as success, while reading it reports that it is gone.
    EXPECT_TRUE(rig.engine->remove("no-such-id"));
    EXPECT_EQ(rig.engine->item("no-such-id").error(), "This item is no longer in the list.");
}

// Retrying a done item makes a new row: a new id, the current time (1'700'000'000'000 plus 1000 ms
// gives 1'700'000'001'000), and no path, size or error. The done row stays. A failed item is
// retried in its own row, keeping its id and creation time.
TEST(Retry, DoneItemGetsANewRowFailedItemKeepsItsOwn) {
    Rig rig;
    const Item a = rig.start("a");
    rig.workers.finish(a.id, outcome::Done{"/out/a.mp4", 7, "a note"});
    ASSERT_TRUE(rig.events.wait_status(a.id, "done"));

    rig.clock.advance(1000ms);
    auto again = rig.engine->retry(a.id);
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(again->id, a.id);
    EXPECT_EQ(again->created_at, 1'700'000'001'000);
    EXPECT_EQ(again->file_path, std::nullopt);
    EXPECT_EQ(again->size_bytes, std::nullopt);
    EXPECT_EQ(again->error, std::nullopt);
    EXPECT_EQ(rig.stored(a.id)->status, Status::Done) << "the old row stays in the history";

    const Item b = rig.start("b");
    rig.workers.finish(b.id, Outcome(outcome::Failed{engine::Failure::of("boom")}));
    ASSERT_TRUE(rig.events.wait_status(b.id, "failed"));
    // The job leaves the engine just after announcing its final state.
    std::expected<Item, std::string> b_again;
    // Retry is refused while the job is still in the engine, so the call is repeated until it is
    // accepted.
    zuv_test::wait_for([&] { return (b_again = rig.engine->retry(b.id)).has_value(); });
    ASSERT_TRUE(b_again) << b_again.error();
    EXPECT_EQ(b_again->id, b.id);
    EXPECT_EQ(b_again->created_at, b.created_at);
    EXPECT_EQ(b_again->error, std::nullopt);
    ASSERT_TRUE(rig.workers.wait_started(b.id));

    // The retried item runs again, so a second retry is refused.
    EXPECT_EQ(rig.engine->retry(b.id).error(), "This item is already running.");
    EXPECT_EQ(rig.engine->retry("no-such-id").error(), "This item is no longer in the list.");
}

// Retry repairs an old stored quality. For video, trailing p's are cut ("720pp" gives "720"), and
// anything else unknown, "pp" included, becomes "max". Audio "MP3" becomes "mp3". Live quality is
// left alone. The repaired word is written back to the row.
TEST(Retry, RepairsTheStoredQuality) {
    struct Case {
        const char* name;
        Kind kind;
        std::string stored;
        std::string retried;
    };
    const Case cases[] = {
        {.name = "video word", .kind = Kind::Video, .stored = "480", .retried = "480"},
        {.name = "video with p", .kind = Kind::Video, .stored = "1080p", .retried = "1080"},
        {.name = "video with pp", .kind = Kind::Video, .stored = "720pp", .retried = "720"},
        {.name = "video unknown", .kind = Kind::Video, .stored = "hd", .retried = "max"},
        {.name = "video only p", .kind = Kind::Video, .stored = "pp", .retried = "max"},
        {.name = "audio word", .kind = Kind::Audio, .stored = "m4a", .retried = "m4a"},
        {.name = "audio unknown", .kind = Kind::Audio, .stored = "MP3", .retried = "mp3"},
        {.name = "live", .kind = Kind::Live, .stored = "1080p", .retried = "1080p"},
    };
    Rig rig;
    int n = 0;
    for (const Case& c : cases) {
        Item item;
        item.id = "old" + std::to_string(n++);
        item.source_url = "https://site.test/x";
        item.kind = c.kind;
        item.quality = c.stored;
        item.status = Status::Failed;
        ASSERT_TRUE(rig.engine->env().store.upsert_item(item)) << c.name;
        auto again = rig.engine->retry(item.id);
        ASSERT_TRUE(again) << c.name << ": " << again.error();
        EXPECT_EQ(again->quality, c.retried) << c.name;
        EXPECT_EQ(rig.stored(item.id)->quality, c.retried) << c.name;
    }
}

// Each outcome's final event and row. An invalid path byte becomes U+FFFD in JSON, a size too
// large for the field becomes null, and a done note goes in the error field. A failure can keep a
// folder as the path. A cancel clears all three fields.
TEST(Jobs, OutcomesBecomeTheFinalState) {
    struct Case {
        const char* name;
        Outcome outcome;
        std::string status;
        nlohmann::json file_path, size_bytes, error;
    };
    const Case cases[] = {
        {.name = "done with note",
         .outcome = outcome::Done{"/out/a \xff.mp4", 42, "also saved: b.mp4"},
         .status = "done",
         .file_path = "/out/a \xEF\xBF\xBD.mp4",
         .size_bytes = 42,
         .error = "also saved: b.mp4"},
        {.name = "done too large for the size",
         .outcome = outcome::Done{"/out/big", std::numeric_limits<std::uint64_t>::max(), std::nullopt},
         .status = "done",
         .file_path = "/out/big",
         .size_bytes = nullptr,
         .error = nullptr},
        {.name = "failed keeping a folder",
         .outcome = outcome::Failed{{"cannot merge", "/out/x.recording"}},
         .status = "failed",
         .file_path = "/out/x.recording",
         .size_bytes = nullptr,
         .error = "cannot merge"},
        {.name = "failed",
         .outcome = outcome::Failed{engine::Failure::of("boom")},
         .status = "failed",
         .file_path = nullptr,
         .size_bytes = nullptr,
         .error = "boom"},
        {.name = "canceled",
         .outcome = outcome::Canceled{},
         .status = "canceled",
         .file_path = nullptr,
         .size_bytes = nullptr,
         .error = nullptr},
    };
    Rig rig;
    for (const Case& c : cases) {
        const Item item = rig.start(c.name);
        rig.workers.finish(item.id, c.outcome);
        ASSERT_TRUE(rig.events.wait_status(item.id, c.status)) << c.name;
        // The final state must be the last event, with no progress event after it.
        const auto last = rig.events.all().back();
        EXPECT_EQ(last["item"]["id"], item.id) << c.name << ": the final state is the job's last event";
        EXPECT_EQ(last["item"]["file_path"], c.file_path) << c.name;
        EXPECT_EQ(last["item"]["size_bytes"], c.size_bytes) << c.name;
        EXPECT_EQ(last["item"]["error"], c.error) << c.name;
        EXPECT_EQ(zuv_store::item_json(*rig.stored(item.id))["file_path"], c.file_path) << c.name;
    }
}

// A report is announced with the item as stored. Its updated_at is set to the announcement time,
// and the progress is in the page's JSON form, with elapsed_secs null when unset.
TEST(Jobs, ReportsBecomeEventsAndNeverFollowTheFinalState) {
    Rig rig;
    const Item item = rig.start("a");
    ASSERT_TRUE(rig.workers.wait_started(item.id));
    engine::Progress report;
    report.phase = engine::Phase::Audio;
    report.downloaded = 10;
    report.total = 100;
    report.speed_bps = 5;
    ASSERT_TRUE(rig.workers.report(item.id, report));
    ASSERT_TRUE(zuv_test::wait_for([&] { return !rig.events.all().back()["progress"].is_null(); }));
    Item running = *rig.stored(item.id);
    // The row keeps its own updated_at, so the expected event takes the announcement time instead.
    running.updated_at = 1'700'000'000'000;  // the time of the announcement
    EXPECT_EQ(
        rig.events.all().back().dump(),
        R"({"item":)" + zuv_store::item_json(running).dump() +
            R"(,"progress":{"phase":"audio","downloaded":10,"total":100,"speed_bps":5,"elapsed_secs":null}})");

    // A burst of reports then the result: whatever is still waiting is dropped.
    for (int i = 0; i < 8; ++i) rig.workers.report(item.id, report);
    rig.workers.finish(item.id, done_file("/out/a.mp4"));
    ASSERT_TRUE(rig.events.wait_status(item.id, "done"));
    const auto events = rig.events.all();
    EXPECT_EQ(events.back()["item"]["status"], "done");
    EXPECT_TRUE(events.back()["progress"].is_null());
}

// With a 100 ms shutdown limit and a limit of 2, "waits" stays queued. "ends" is canceled by the
// shutdown and stored failed "interrupted". The live job ends done with its data. "hangs" ignores
// the cancel and is left running once the limit passes.
TEST(Shutdown, WaitsForJobsUpToItsLimit) {
    Rig rig(Workers::OnCancel::Ignore, 100ms);
    rig.set_limit(2);
    const Item ends = rig.start("ends"), hangs = rig.start("hangs"), waits = rig.start("waits");
    const Item live = rig.start("live", Kind::Live, "best");
    ASSERT_TRUE(rig.workers.wait_started(ends.id));
    ASSERT_TRUE(rig.workers.wait_started(hangs.id));
    ASSERT_TRUE(rig.workers.wait_started(live.id));
    ASSERT_TRUE(rig.events.wait_status(hangs.id, "running"));

    std::thread ender([&] {
        rig.workers.wait_cancel_seen(ends.id);
        rig.workers.finish(ends.id, Outcome(outcome::Canceled{}));
        rig.workers.wait_cancel_seen(live.id);
        rig.workers.finish(live.id, outcome::Done{"/out/live.mp4", 9, std::nullopt});
        // Once only the hanging job is left, its wait ends at the limit counted from the start of the
        // shutdown.
        EXPECT_TRUE(rig.events.wait_status(ends.id, "failed"));
        EXPECT_TRUE(rig.events.wait_status(live.id, "done"));
        // The clock has not moved, so the only pending wait, the shutdown's deadline, lies 100 ms
        // ahead. Advancing to it lets shutdown() return while "hangs" still runs.
        EXPECT_EQ(rig.clock.advance_to_next(), 100ms);
    });
    rig.engine->shutdown();
    ender.join();
    ASSERT_TRUE(rig.events.wait_status(ends.id, "failed"));
    ASSERT_TRUE(rig.events.wait_status(live.id, "done"));

    EXPECT_EQ(rig.stored(ends.id)->error, "interrupted");
    EXPECT_EQ(rig.stored(ends.id)->status, Status::Failed);
    EXPECT_EQ(rig.stored(live.id)->status, Status::Done) << "a recording with data ends done";
    EXPECT_EQ(rig.stored(hangs.id)->status, Status::Running) << "left behind after the limit";
    EXPECT_EQ(rig.stored(waits.id)->status, Status::Queued) << "the queue is kept for the next start";
    // Three workers: the queued "waits" was never started by the shutdown freeing slots.
    EXPECT_EQ(rig.workers.started().size(), 3u) << "nothing started after the shutdown began";

    // After shutdown, both admission and retry are refused with the closing text.
    EXPECT_EQ(rig.engine->start(request("https://x.test", Kind::Video, "max")).error(),
              "The app is closing.");
    EXPECT_EQ(rig.engine->retry(ends.id).error(), "The app is closing.");
}

// The store closes only once every job has stored its final state: not before the shutdown, not while a
// job runs past the shutdown's limit. Closed, the database file alone (copied without its log) holds the
// history, and what still needs the store fails.
TEST(Shutdown, TheStoreClosesOnceEveryJobHasStoredItsFinalState) {
    Rig rig(Workers::OnCancel::Ignore, 100ms);
    const Item hangs = rig.start("hangs");
    ASSERT_TRUE(rig.workers.wait_started(hangs.id));
    ASSERT_TRUE(rig.events.wait_status(hangs.id, "running"));
    // The store cannot close while any job runs, whether before the shutdown or after its limit.
    EXPECT_EQ(rig.engine->close_store().error(), engine::kJobsStillRun) << "before the shutdown";

    std::thread limit([&] {
        rig.workers.wait_cancel_seen(hangs.id);
        // Releases shutdown() at its deadline while "hangs" still works.
        EXPECT_EQ(rig.clock.advance_to_next(), 100ms);
    });
    rig.engine->shutdown();
    limit.join();
    EXPECT_EQ(rig.engine->close_store().error(), engine::kJobsStillRun) << "a job past the limit";

    rig.workers.finish(hangs.id, Outcome(outcome::Canceled{}));
    // A cancel finished during shutdown is stored as failed (with error "interrupted", seen
    // below), not as canceled.
    ASSERT_TRUE(rig.events.wait_status(hangs.id, "failed"));
    // Closing waits for busy() to clear, since the job leaves just after announcing.
    ASSERT_TRUE(zuv_test::wait_for([&] { return !rig.engine->busy(); }));
    ASSERT_TRUE(rig.engine->close_store());
    EXPECT_FALSE(rig.engine->item(hangs.id)) << "the store is closed";

    const zuv_test::TempDir copy{"zuv-engine-copy"};
    std::filesystem::copy_file(rig.dir / "zuv.db", copy / "zuv.db");
    auto alone = zuv_store::Store::open(copy / "zuv.db");
    ASSERT_TRUE(alone);
    const auto items = alone->list(10, 0, std::nullopt);
    ASSERT_TRUE(items);
    // The copy holds the single item in its final failed state, so that state reached the database
    // file itself.
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->front().status, Status::Failed);
    EXPECT_EQ(items->front().error, "interrupted");
}

TEST(Shutdown, WithoutJobsReturnsAtOnce) {
    // The clock never moves, so returning at all shows that shutdown waits for no deadline when no
    // job runs. A live request is refused after it too.
    Rig rig(Workers::OnCancel::End, 60s);
    rig.engine->shutdown();  // the clock never moves: a wait would never end
    EXPECT_EQ(rig.engine->start(request("https://x.test", Kind::Live, "")).error(), "The app is closing.");
}

}  // namespace
}  // namespace zuv_engine_test
