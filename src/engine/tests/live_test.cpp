// Live items end to end: the fake service's live endpoint, the real recorder and real ffmpeg recording
// paced loopback FLV streams, and an engine on a real store. Durations are shrunk; nothing waits for a
// real time-out.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "routes.hpp"
#include "zuv/test/fake_service.hpp"
#include "zuv/test/live_source.hpp"
#include "zuv/test/processes.hpp"
#include "zuv/test/sockets.hpp"

namespace zuv_engine_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using zuv_test::FakeService;
using Endpoint = FakeService::Endpoint;

const fs::path kFfmpeg = ZUV_TEST_FFMPEG;
constexpr std::string_view kChannel = "https://live.site.test/channel/7";

engine::Options recording_options() {
    engine::Options options;
    // The back-off is shrunk; the stall time-out and the grace after "q" are not, since no row stalls a
    // source and a loaded machine can keep ffmpeg from its first bytes for seconds.
    options.recording.retry_base = 5ms;
    options.recording.retry_max = 20ms;
    options.recording.timings = {.lookup_timeout = 30s,
                                 .check_interval = 50ms,
                                 .long_span = 300ms,
                                 .stall_quit_cap = 1s,
                                 .rw_timeout = 10s};
    options.shutdown_limit = 60s;
    return options;
}

// The service's answer that the channel is live on one FLV stream.
json live_on(const std::string& url, const std::string& nickname = "Night Owl") {
    return {{"is_live", true},
            {"title", "Late show"},
            {"nickname", nickname},
            {"streams", json::array({{{"url", url}, {"type", "flv"}, {"headers", json::object()}}})}};
}

zuv_test::SourceOpts source(double seconds, std::string size = "160x120") {
    return zuv_test::SourceOpts{.ffmpeg = kFfmpeg, .seconds = seconds, .fps = 50, .size = std::move(size)};
}

// An engine on a real store whose service is the fake (or, with `base`, an address of the caller's).
class LiveWorld {
  public:
    explicit LiveWorld(std::optional<std::string> base = std::nullopt, fs::path ffmpeg = kFfmpeg,
                       engine::Options options = recording_options())
        : downloads(dir / "downloads") {
        fs::create_directories(dir / "data");
        auto store = zuv_store::Store::open(dir / "data" / "zuv.db");
        if (!store) throw std::runtime_error(zuv_store::text(store.error()));
        auto api = zuv_desktop::api::Api::create(base.value_or(service.base()));
        if (!api) throw std::runtime_error(api.error());
        engine::Env env{std::move(*api),
                        std::move(ffmpeg),
                        dir / "data",
                        downloads,
                        "",
                        "",
                        events.emitter(),
                        std::move(*store),
                        {}};
        engine = engine::Engine::create(std::move(env), std::move(options));
    }
    ~LiveWorld() {
        zuv_test::wait_for([&] { return engine.use_count() == 1; });
        engine.reset();
    }
    LiveWorld(const LiveWorld&) = delete;
    LiveWorld& operator=(const LiveWorld&) = delete;

    Item start() { return start_item(*engine, std::string(kChannel), Kind::Live, "live", "Late show"); }

    // A paced FLV stream of this length, served once; its address.
    std::string flv(double seconds, std::string size = "160x120") {
        sources.push_back(std::make_unique<zuv_test::FlvSource>(source(seconds, std::move(size))));
        return sources.back()->url();
    }

    bool wait_end(const std::string& id) const {
        return zuv_test::wait_for([&] {
            for (const std::string& status : events.statuses(id)) {
                if (status == "done" || status == "failed" || status == "canceled") return true;
            }
            return false;
        });
    }

    // The labels of the item's progress reports, in order, without repeats in a row.
    std::vector<std::string> labels(const std::string& id) const {
        std::vector<std::string> out;
        for (const auto& event : events.all()) {
            if (event["item"]["id"] != id || event["progress"].is_null()) continue;
            const std::string phase = event["progress"]["phase"];
            if (out.empty() || out.back() != phase) out.push_back(phase);
        }
        return out;
    }

    // Waits until the item's reports tell of more than a few kilobytes recorded.
    bool wait_recorded(const std::string& id) const {
        return zuv_test::wait_for([&] {
            for (const auto& event : events.all()) {
                if (event["item"]["id"] == id && !event["progress"].is_null() &&
                    event["progress"]["downloaded"].get<std::uint64_t>() > 4096)
                    return true;
            }
            return false;
        });
    }

    bool wait_label(const std::string& id, const std::string& label) const {
        return zuv_test::wait_for([&] {
            const auto seen = labels(id);
            return std::ranges::find(seen, label) != seen.end();
        });
    }

    // The names in the download folder (none when it does not exist).
    std::vector<std::string> download_names() const {
        return fs::exists(downloads) ? zuv_test::names_in(downloads) : std::vector<std::string>{};
    }

    zuv_test::TempDir dir{"zuv-live"};
    std::vector<std::unique_ptr<zuv_test::FlvSource>> sources;  // outlive the engine's recordings
    FakeService service;
    Events events;
    const fs::path downloads;
    std::shared_ptr<engine::Engine> engine;
};

struct Scenario {
    const char* id;  // the ctest name of the row
    const char* name;
    std::function<void(LiveWorld&)> arrange;
    std::function<void(LiveWorld&, const Item&)> during = {};
    std::string status;                       // the final status
    std::optional<std::string> error = {};    // the stored error text ({dir}: the download folder)
    std::optional<std::string> file = {};     // the stored path, relative to the download folder
    std::vector<std::string> left = {};       // what the download folder holds at the end
    std::optional<std::size_t> lookups = {};  // how many lookups the service saw, when exact
    std::vector<std::string> labels = {};     // labels that must appear among the reports, in order
    bool unreachable = false;                 // the service's address is one nothing listens on
    bool failing_concat = false;              // the engine's ffmpeg fails every concatenation
};

// A service address on `refusing`, a port bound without listening: the service cannot be reached.
std::string unreachable_base(const zuv_test::LoopbackSocket& refusing) {
    return "http://127.0.0.1:" + std::to_string(refusing.port) + "/api/v1";
}

// An ffmpeg that records, and runs the shell commands `concat` in place of every concatenation.
fs::path ffmpeg_on_concat(const fs::path& dir, const std::string& concat) {
    const fs::path script = dir / "ffmpeg";
    zuv_test::write_file(script,
                         "#!/bin/sh\n"
                         "for a in \"$@\"; do [ \"$a\" = concat ] && {\n" +
                             concat +
                             "\n}; done\n"
                             "exec '" +
                             kFfmpeg.native() + "' \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

// An ffmpeg that records but fails every concatenation, so the merge fails with the segments kept.
fs::path ffmpeg_failing_concat(const fs::path& dir) {
    return ffmpeg_on_concat(dir, "echo 'concat refused' >&2; exit 1");
}

// An ffmpeg that records but whose concatenation sticks: it writes its pid to `pid_file` and then makes no
// progress, its pipes open, until it is killed.
fs::path ffmpeg_stuck_concat(const fs::path& dir, const fs::path& pid_file) {
    const std::string pid = "'" + pid_file.native() + "'";
    return ffmpeg_on_concat(dir,
                            "echo $$ > " + pid + ".new && mv " + pid + ".new " + pid + "\nexec sleep 3600");
}

// Rows print as their description in test listings.
void PrintTo(const Scenario& row, std::ostream* out) {
    *out << row.name;
}

// Each row runs in a world of its own and checks the stored row, the download folder, the requests the
// service saw and the events with their labels.
class LiveJob : public ::testing::TestWithParam<Scenario> {};

TEST_P(LiveJob, EndsAsTheRecordingDid) {
    const Scenario& c = GetParam();
    SCOPED_TRACE(c.name);
    const zuv_test::TempDir scripts{"zuv-live-scripts"};
    // Held while the row runs, so that no other test takes the port meanwhile.
    const zuv_test::LoopbackSocket refusing = zuv_test::bind_loopback();
    ASSERT_TRUE(refusing.fd);
    LiveWorld w(c.unreachable ? std::optional(unreachable_base(refusing)) : std::nullopt,
                c.failing_concat ? ffmpeg_failing_concat(scripts.path()) : kFfmpeg);
    c.arrange(w);
    const Item item = w.start();
    if (c.during) c.during(w, item);
    ASSERT_TRUE(w.wait_end(item.id)) << "the item never reached a final state";
    {
        const auto stored = w.engine->item(item.id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(zuv_store::to_string(stored->status), c.status);
        std::optional<std::string> error = c.error;
        if (error) error = replaced(*error, "{dir}", w.downloads.native());
        EXPECT_EQ(stored->error, error);
        if (c.file) {
            EXPECT_EQ(stored->file_path, (w.downloads / *c.file).native());
        } else {
            EXPECT_EQ(stored->file_path, std::nullopt);
        }
        EXPECT_EQ(w.download_names(), c.left);
        if (c.status == "done") {
            std::uintmax_t total = 0;  // every saved file counts
            for (const auto& name : c.left) total += fs::file_size(w.downloads / name);
            EXPECT_EQ(stored->size_bytes, static_cast<std::int64_t>(total));
        }

        // Every lookup asked about the item's own link.
        const auto bodies = w.service.bodies(Endpoint::Live);
        if (c.lookups) {
            EXPECT_EQ(bodies.size(), *c.lookups);
        }
        for (const json& body : bodies) EXPECT_EQ(body, json({{"url", kChannel}}));

        EXPECT_EQ(w.events.statuses(item.id), (std::vector<std::string>{"queued", "running", c.status}));
        const auto labels = w.labels(item.id);
        // A job that ends at its first lookup can end before its first report was forwarded: the result
        // wins over reports still waiting, so such a row may show none.
        if (!c.labels.empty()) {
            ASSERT_FALSE(labels.empty());
        }
        if (!labels.empty()) {
            EXPECT_EQ(labels.front(), "connecting");
        }
        std::size_t at = 0;
        for (const std::string& label : c.labels) {
            while (at < labels.size() && labels[at] != label) ++at;
            EXPECT_LT(at, labels.size()) << "no \"" << label << "\" in order among the reports";
        }
        for (const auto& event : w.events.all()) {
            if (event["item"]["id"] != item.id || event["progress"].is_null()) continue;
            EXPECT_TRUE(event["progress"]["elapsed_secs"].is_number_unsigned()) << event.dump();
            EXPECT_TRUE(event["progress"]["total"].is_null()) << event.dump();
        }
    }
}

zuv_test::Reply refused(int status, const char* message) {
    return FakeService::answer(status, {{"message", message}});
}
zuv_test::Reply gone() {
    return FakeService::answer(404, json::object());
}

std::vector<Scenario> scenarios() {
    return {
        {.id = "RefusalFirst",
         .name = "a refusal first ends it with exactly the service's message",
         .arrange = [](LiveWorld& w) { w.service.live({refused(403, "This channel is private.")}); },
         .status = "failed",
         .error = "This channel is private.",
         .lookups = 1},
        {.id = "TooManyRequestsFirst",
         .name = "too many requests first only backs off",
         .arrange =
             [](LiveWorld& w) {
                 w.service.live({refused(429, "Slow down."), gone(), gone(), gone()});
             },
         .status = "failed",
         .error = "the channel is not live",
         .lookups = 4,
         .labels = {"connecting", "reconnecting"}},
        {.id = "RefusalAfterSuccess",
         .name = "a refusal after a success is one failed lookup and the recording goes on",
         .arrange =
             [](LiveWorld& w) {
                 w.service.live(
                     {FakeService::ok(live_on(w.flv(1.5))), refused(403, "No."), gone(), gone(), gone()});
             },
         .status = "done",
         .file = "Night Owl.mp4",
         .left = {"Night Owl.mp4"},
         .lookups = 5,
         .labels = {"connecting", "recording", "reconnecting", "processing"}},
        {.id = "NotLiveThreeTimes",
         .name = "three answers that the channel is not live",
         .arrange = [](LiveWorld& w) { w.service.live({gone()}); },
         .status = "failed",
         .error = "the channel is not live",
         .lookups = 3},
        {.id = "Unreachable",
         .name = "the service cannot be reached at any lookup",
         .arrange = [](LiveWorld&) {},
         .status = "failed",
         .error = "cannot get the stream link: Cannot reach the server. Check your internet connection.",
         .unreachable = true},
        {.id = "OneFile",
         .name = "one file without a warning leaves no note",
         .arrange =
             [](LiveWorld& w) {
                 w.service.live({FakeService::ok(live_on(w.flv(1.5))), gone()});
             },
         .status = "done",
         .file = "Night Owl.mp4",
         .left = {"Night Owl.mp4"},
         .lookups = 4},
        {.id = "ThreeFiles",
         .name = "a picture that changes size twice is saved as three files",
         .arrange =
             [](LiveWorld& w) {
                 w.service.live({FakeService::ok(live_on(w.flv(1.5))),
                                 FakeService::ok(live_on(w.flv(1.5, "320x240"))),
                                 FakeService::ok(live_on(w.flv(1.5))), gone()});
             },
         .status = "done",
         .error = "also saved: Night Owl_part2.mp4, Night Owl_part3.mp4",
         .file = "Night Owl.mp4",
         .left = {"Night Owl.mp4", "Night Owl_part2.mp4", "Night Owl_part3.mp4"},
         .lookups = 6},
        {.id = "StopAfterSegments",
         .name = "a stop after segments were recorded ends done with the file",
         .arrange = [](LiveWorld& w) { w.service.live({FakeService::ok(live_on(w.flv(60)))}); },
         .during =
             [](LiveWorld& w, const Item& item) {
                 ASSERT_TRUE(w.wait_label(item.id, "recording"));
                 ASSERT_TRUE(w.wait_recorded(item.id));
                 w.engine->stop(item.id);
             },
         .status = "done",
         .file = "Night Owl.mp4",
         .left = {"Night Owl.mp4"},
         .lookups = 1,
         .labels = {"connecting", "recording", "processing"}},
        {.id = "MergeFails",
         .name = "a failed merge keeps the folder with the segments as the item's path",
         .arrange =
             [](LiveWorld& w) {
                 w.service.live({FakeService::ok(live_on(w.flv(1.5))), gone()});
             },
         .status = "failed",
         .error = "cannot create the MP4: ffmpeg failed (exit status 1): concat refused (recorded segments "
                  "kept in "
                  "{dir}/Night Owl.recording)",
         .file = "Night Owl.recording",
         .left = {"Night Owl.recording"},
         .lookups = 4,
         .failing_concat = true},
        {.id = "Shutdown",
         .name = "a shutdown during a recording merges what was recorded",
         .arrange = [](LiveWorld& w) { w.service.live({FakeService::ok(live_on(w.flv(60)))}); },
         .during =
             [](LiveWorld& w, const Item& item) {
                 ASSERT_TRUE(w.wait_label(item.id, "recording"));
                 w.engine->shutdown();
             },
         .status = "done",
         .file = "Night Owl.mp4",
         .left = {"Night Owl.mp4"},
         .lookups = 1},
    };
}

INSTANTIATE_TEST_SUITE_P(Rows, LiveJob, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& row) {
                             return std::string(row.param.id);
                         });

// A stopped recording whose merge sticks (its join makes no progress, and the stall limit is a day away)
// ends at once at a second stop or at the shutdown: failed as a stopped merge, the segments kept. The first
// stop only asks for the merge.
TEST(LiveJob, ASecondStopOrTheShutdownEndsTheMergeOfAStoppedRecordingAtOnce) {
    struct Case {
        const char* name;
        std::function<void(engine::Engine&, const std::string& id)> end;
    };
    const Case cases[] = {
        {"a second stop", [](engine::Engine& e, const std::string& id) { e.stop(id); }},
        {"the shutdown", [](engine::Engine& e, const std::string&) { e.shutdown(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const zuv_test::TempDir scripts{"zuv-live-scripts"};
        const fs::path pid_file = scripts / "concat.pid";
        engine::Options options = recording_options();
        options.recording.timings.merge_stall = 24h;
        LiveWorld w(std::nullopt, ffmpeg_stuck_concat(scripts.path(), pid_file), std::move(options));
        w.service.live({FakeService::ok(live_on(w.flv(60)))});
        const Item item = w.start();
        ASSERT_TRUE(w.wait_recorded(item.id));
        w.engine->stop(item.id);
        ASSERT_TRUE(zuv_test::wait_for([&] { return fs::exists(pid_file); })) << "no join started";
        const pid_t stuck = std::stoi(zuv_test::read_file(pid_file));
        // Ends the stuck join should the merge not end it, so that the world can close.
        const std::shared_ptr<void> reap(nullptr, [stuck](void*) {
            if (zuv_test::running(stuck)) ::kill(stuck, SIGKILL);
        });
        EXPECT_TRUE(w.wait_label(item.id, "processing"));
        EXPECT_TRUE(zuv_test::running(stuck));

        c.end(*w.engine, item.id);
        ASSERT_TRUE(w.wait_end(item.id)) << "the merge did not end";
        EXPECT_FALSE(zuv_test::running(stuck));
        const auto stored = w.engine->item(item.id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(zuv_store::to_string(stored->status), "failed");
        const fs::path kept = w.downloads / "Night Owl.recording";
        EXPECT_EQ(stored->error, "cannot create the MP4: the merge was stopped (recorded segments kept in " +
                                     kept.native() + ")");
        EXPECT_EQ(stored->file_path, kept.native());
        EXPECT_EQ(w.events.statuses(item.id), (std::vector<std::string>{"queued", "running", "failed"}));
        EXPECT_EQ(w.download_names(), std::vector<std::string>{"Night Owl.recording"});
        const auto segments = zuv_test::names_in(kept);
        EXPECT_FALSE(segments.empty());
        for (const auto& name : segments)
            EXPECT_TRUE(name.starts_with("seg_") && name.ends_with(".ts")) << name;
    }
}

TEST(LiveJob, ALookupTheRecorderGaveUpOnHasNoEffect) {
    using LiveAnswer = std::expected<zuv_record::Live, zuv_desktop::api::Error>;
    const zuv_desktop::api::Error not_found{"Not found.", 404, false};
    const zuv_desktop::api::Error private_channel{"This channel is private.", 403, false};
    struct Case {
        const char* name;
        LiveAnswer late;  // the first lookup's answer, which comes after the recorder's time limit
        LiveAnswer next;  // every later lookup's
        std::string error;
    };
    const Case cases[] = {
        // The late refusal neither ends the recording nor becomes its failure.
        {"a late refusal", std::unexpected(private_channel), std::unexpected(not_found),
         "the channel is not live"},
        // The late success does not count, so the next refusal is still the first before any success.
        {"a late success", zuv_record::Live{}, std::unexpected(private_channel), "This channel is private."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const zuv_test::TempDir dir{"zuv-live-late"};
        zuv_base::ManualClock clock;
        const zuv_base::CancelToken job;
        const zuv_base::CancelToken recording = job.child();
        int asked = 0;
        std::optional<std::chrono::milliseconds> limit;
        engine::LiveLookups lookups(
            [&](const zuv_base::CancelToken& lookup) -> LiveAnswer {
                if (asked++ > 0) return c.next;
                limit = clock.advance_to_next();
                lookup.wait();  // given up on: its answer arrives only now
                return c.late;
            },
            recording);
        zuv_record::RecordOpts opts;
        opts.out_dir = dir / "downloads";
        opts.ffmpeg = kFfmpeg;
        opts.retry_base = opts.retry_max = zuv_record::Duration::zero();
        opts.max_not_live = 1;
        opts.max_failures = 5;
        opts.clock = clock.clock();
        const auto recorded = zuv_record::record(std::move(opts), std::ref(lookups), {}, recording);
        EXPECT_EQ(limit, std::optional<std::chrono::milliseconds>(60s));
        const engine::Outcome outcome = engine::recording_outcome(recorded, lookups.refusal());
        const auto* failed = std::get_if<engine::outcome::Failed>(&outcome);
        ASSERT_NE(failed, nullptr) << "the recording did not fail";
        EXPECT_EQ(failed->failure.message, c.error);
        EXPECT_EQ(failed->failure.path, std::nullopt);
        EXPECT_EQ(asked, 2);
    }
}

TEST(LiveJob, NotesAndOutcomesOfARecording) {
    using zuv_record::Error;
    const zuv_record::Saved three{.path = "/d/a.mp4",
                                  .files = {"/d/a.mp4", "/d/b.mp4", "/d/c\xff.mp4"},
                                  .size = 30,
                                  .warning = std::nullopt,
                                  .merged = 9};
    zuv_record::Saved warned = three;
    warned.warning = "2 segments could not be merged";
    zuv_record::Saved single{
        .path = "/d/a.mp4", .files = {"/d/a.mp4"}, .size = 10, .warning = std::nullopt, .merged = 3};
    zuv_record::Saved single_warned = single;
    single_warned.warning = "1 segment could not be merged";

    EXPECT_EQ(engine::recording_note(three), "also saved: b.mp4, c\xef\xbf\xbd.mp4");
    EXPECT_EQ(engine::recording_note(warned),
              "2 segments could not be merged; also saved: b.mp4, c\xef\xbf\xbd.mp4");
    EXPECT_EQ(engine::recording_note(single), std::nullopt);
    EXPECT_EQ(engine::recording_note(single_warned), "1 segment could not be merged");

    using engine::Failure;
    using engine::Outcome;
    namespace outcome = engine::outcome;
    struct Case {
        const char* name;
        std::expected<zuv_record::Saved, Error> recorded;
        std::optional<std::string> refusal;
        Outcome expected;
    };
    const Case cases[] = {
        {"saved", three, std::nullopt, outcome::Done{"/d/a.mp4", 30, "also saved: b.mp4, c\xef\xbf\xbd.mp4"}},
        {"stopped with a refusal", std::unexpected(Error::Stopped{}), "Private.",
         outcome::Failed{Failure::of("Private.")}},
        {"stopped", std::unexpected(Error::Stopped{}), std::nullopt, outcome::Canceled{}},
        {"not live", std::unexpected(Error::NotLive{}), std::nullopt,
         outcome::Failed{Failure::of("the channel is not live")}},
        {"mp4", std::unexpected(Error::Mp4{"bad", "/d/x.recording"}), std::nullopt,
         outcome::Failed{
             Failure{Error(Error::Mp4{"bad", "/d/x.recording"}).text(), fs::path("/d/x.recording")}}},
        {"write without a folder", std::unexpected(Error::Write{"full", std::nullopt}), std::nullopt,
         outcome::Failed{Failure{Error(Error::Write{"full", std::nullopt}).text(), std::nullopt}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine::recording_outcome(c.recorded, c.refusal), c.expected) << c.name;
}

}  // namespace
}  // namespace zuv_engine_test
