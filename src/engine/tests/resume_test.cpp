// The start-up resumption (clean-up and re-admission), settings and the legacy import.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixture.hpp"

namespace zuv_engine_test {
namespace {

namespace fs = std::filesystem;

// A side file counts as the engine's own only when it starts with exactly this text, newline
// included; "zuv-fetch 2" and "zuv-fetch 1" without the newline both keep their files.
constexpr std::string_view kMarker = "zuv-fetch 1\n";

// A finished outcome handed to the rig's workers so that the item's slot frees up.
engine::Outcome outcome_done() {
    return engine::outcome::Done{"/out/file.mp4", 1, std::nullopt};
}

void touch(const fs::path& path, std::string_view data = "x") {
    zuv_test::write_file(path, data);
}

// The folder's names, sorted.
constexpr auto& names = zuv_test::names_in;

// Only the top level of the download folder is scanned. A marked meta file takes its stem along
// with the stem's .muxing.mkv and .muxing.mp3 companions, and each folder named .zuv-ytdlp- plus
// at least one more character is removed whole.
TEST(Resume, CleansLeftoversAndNothingElse) {
    Rig rig;
    const fs::path out = rig.dir / "downloads";
    const fs::path outside = rig.dir / "outside";
    fs::create_directories(out / "sub");
    fs::create_directories(outside);
    touch(outside / "keep.txt");

    // A partial download with its side file and two ffmpeg intermediates: all four go.
    touch(out / "a.mp4.part.meta", std::string(kMarker) + "etag...");
    touch(out / "a.mp4.part");
    touch(out / "a.mp4.part.muxing.mkv");
    touch(out / "a.mp4.part.muxing.mp3");
    // A side file of another maker, or too short, keeps everything.
    touch(out / "b.mp4.part.meta", "zuv-fetch 2\n");
    touch(out / "b.mp4.part");
    touch(out / "c.part.meta", "zuv-fetch 1");
    touch(out / "c.part");
    // Names that only look alike.
    touch(out / ".part.meta", kMarker);  // stem ".part" is exactly five bytes: it counts
    touch(out / "x.meta", kMarker);
    // Only the .mkv and .mp3 muxing leftovers are removed, so this .mp4 one stays.
    touch(out / "d.mp4.part.muxing.mp4");
    // The video tool's temporary folders go with their contents; other entries of that name stay.
    fs::create_directories(out / ".zuv-ytdlp-1-2-3" / "deep");
    touch(out / ".zuv-ytdlp-1-2-3" / "deep" / "f.part");
    // A name with nothing after the prefix, a name without the leading dot, and a plain file all
    // stay.
    fs::create_directories(out / ".zuv-ytdlp-");
    fs::create_directories(out / "zuv-ytdlp-1");
    touch(out / ".zuv-ytdlp-file");
    // Links are never followed: a link inside a tool folder is removed as a link, a link named like a
    // tool folder stays, a side file that is a link is not read.
    fs::create_directories(out / ".zuv-ytdlp-9");
    // The link itself is removed, not its target, which is what keeps outside/keep.txt alive.
    fs::create_symlink(outside, out / ".zuv-ytdlp-9" / "link");
    fs::create_directory_symlink(outside, out / ".zuv-ytdlp-link");
    touch(outside / "e.part.meta", kMarker);
    fs::create_symlink(outside / "e.part.meta", out / "e.part.meta");
    touch(out / "e.part");
    // Subfolders are not cleaned.
    touch(out / "sub" / "f.part.meta", kMarker);
    touch(out / "sub" / "f.part");

    ASSERT_TRUE(rig.engine->resume());
    EXPECT_EQ(names(out),
              (std::vector<std::string>{".zuv-ytdlp-file", ".zuv-ytdlp-link", "b.mp4.part", "b.mp4.part.meta",
                                        "c.part", "c.part.meta", "d.mp4.part.muxing.mp4", "e.part",
                                        "e.part.meta", "sub", "x.meta", "zuv-ytdlp-1"}));
    // Both outside files survive: the linked side file is neither read nor removed, and nothing is
    // reached through a link.
    EXPECT_EQ(names(outside), (std::vector<std::string>{"e.part.meta", "keep.txt"}));
    EXPECT_EQ(names(out / "sub"), (std::vector<std::string>{"f.part", "f.part.meta"}));
}

// The clean-up finding no download folder does not stop queued items from being re-admitted.
TEST(Resume, WithoutADownloadFolderStillReadmits) {
    Rig rig;
    Item item;
    item.id = "q1";
    item.source_url = "https://site.test/q";
    ASSERT_TRUE(rig.engine->env().store.upsert_item(item));
    ASSERT_TRUE(rig.engine->resume());  // the default download folder does not exist
    EXPECT_TRUE(rig.workers.wait_started("q1"));
}

TEST(Resume, ReadmitsQueuedItemsOldestFirst) {
    Rig rig;
    // A limit of one makes the start order visible, with one download running at a time.
    rig.set_limit(1);
    auto& store = rig.engine->env().store;
    // Inserted as c, a, b so that the run order a, b, c cannot come from insertion order.
    for (const auto& [id, created, status, kind] :
         {std::tuple{"c", 3, Status::Queued, Kind::Video}, std::tuple{"a", 1, Status::Queued, Kind::Video},
          std::tuple{"b", 2, Status::Queued, Kind::Video}, std::tuple{"done", 0, Status::Done, Kind::Video},
          std::tuple{"live", 4, Status::Queued, Kind::Live}}) {
        Item item;
        item.id = id;
        item.source_url = "https://site.test/x";
        item.created_at = 1000 + created;
        item.status = status;
        item.kind = kind;
        ASSERT_TRUE(store.upsert_item(item));
    }
    ASSERT_TRUE(rig.engine->resume());
    ASSERT_TRUE(rig.workers.wait_started("a"));
    ASSERT_TRUE(rig.workers.wait_started("live")) << "a live item starts at once";
    EXPECT_EQ(rig.stored("b")->status, Status::Queued);
    EXPECT_LT(rig.events.first("a", "queued"), rig.events.first("b", "queued"));
    EXPECT_LT(rig.events.first("b", "queued"), rig.events.first("c", "queued"));
    EXPECT_FALSE(rig.events.first("done", "done")) << "finished items are not touched";

    // Finishing the running download frees the single slot, so the next oldest queued item starts.
    rig.workers.finish("a", outcome_done());
    ASSERT_TRUE(rig.workers.wait_started("b"));
    rig.workers.finish("b", outcome_done());
    ASSERT_TRUE(rig.workers.wait_started("c"));
    auto order = rig.workers.started();
    std::erase(order, "live");  // runs beside the downloads, started at the same time as "a"
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(SettingsOfTheStore, StoredValuesReadByTheRules) {
    struct Case {
        const char* name;
        std::optional<nlohmann::json> dir;
        std::optional<nlohmann::json> limit;
        std::string output_dir;  // empty: the default folder
        std::uint64_t max_concurrent;
    };
    // A stored limit that is a non-negative whole number is clamped into 1 to 10, so 0 gives 1 and
    // 11 gives 10. A negative, fractional or text limit falls back to 3. A folder that is not a
    // non-empty absolute path string falls back to the rig's downloads folder.
    const Case cases[] = {
        {.name = "nothing stored",
         .dir = std::nullopt,
         .limit = std::nullopt,
         .output_dir = "",
         .max_concurrent = 3},
        {.name = "stored",
         .dir = "/media/videos",
         .limit = 5,
         .output_dir = "/media/videos",
         .max_concurrent = 5},
        {.name = "zero", .dir = std::nullopt, .limit = 0, .output_dir = "", .max_concurrent = 1},
        {.name = "eleven", .dir = std::nullopt, .limit = 11, .output_dir = "", .max_concurrent = 10},
        {.name = "negative", .dir = std::nullopt, .limit = -2, .output_dir = "", .max_concurrent = 3},
        {.name = "fraction", .dir = std::nullopt, .limit = 2.5, .output_dir = "", .max_concurrent = 3},
        {.name = "number as text", .dir = std::nullopt, .limit = "4", .output_dir = "", .max_concurrent = 3},
        {.name = "folder as number", .dir = 5, .limit = std::nullopt, .output_dir = "", .max_concurrent = 3},
        {.name = "relative folder",
         .dir = "videos",
         .limit = std::nullopt,
         .output_dir = "",
         .max_concurrent = 3},
        {.name = "empty folder", .dir = "", .limit = std::nullopt, .output_dir = "", .max_concurrent = 3},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh rig so that values stored in one case never carry into the next.
        Rig rig;
        auto& store = rig.engine->env().store;
        if (c.dir) {
            ASSERT_TRUE(store.set_setting(zuv_store::kOutputDirKey, *c.dir)) << c.name;
        }
        if (c.limit) {
            ASSERT_TRUE(store.set_setting(zuv_store::kMaxConcurrentKey, *c.limit)) << c.name;
        }
        auto settings = rig.engine->settings();
        ASSERT_TRUE(settings) << c.name << ": " << settings.error();
        EXPECT_EQ(settings->output_dir,
                  c.output_dir.empty() ? (rig.dir / "downloads").string() : c.output_dir)
            << c.name;
        EXPECT_EQ(settings->max_concurrent, c.max_concurrent) << c.name;
    }
}

TEST(SettingsOfTheStore, SetSettingsChecksCreatesAndClamps) {
    Rig rig;
    const fs::path fresh = rig.dir / "new" / "deep";
    // The limit 0 is clamped up to 1, and the missing folder is created together with its missing
    // parent.
    auto set = rig.engine->set_settings({fresh.string(), 0});
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(*set, (engine::Settings{fresh.string(), 1}));
    EXPECT_TRUE(fs::is_directory(fresh));
    // The limit 50 is clamped down to 10.
    EXPECT_EQ(rig.engine->set_settings({fresh.string(), 50})->max_concurrent, 10u);

    EXPECT_EQ(rig.engine->set_settings({"relative/dir", 2}).error(), "Choose a full folder path.");
    EXPECT_EQ(rig.engine->set_settings({"", 2}).error(), "Choose a full folder path.");
    touch(rig.dir / "file");
    // A path below a regular file fails while the folder is being created, and the message carries
    // the system's error text.
    EXPECT_EQ(rig.engine->set_settings({(rig.dir / "file" / "x").string(), 2}).error(),
              "Cannot use this folder: " + std::make_error_code(std::errc::not_a_directory).message());
    // Refused changes leave the last accepted values: the folder from the first call and the limit
    // 10 from the second.
    EXPECT_EQ(rig.engine->settings()->output_dir, fresh.string()) << "a refused change stores nothing";
    EXPECT_EQ(rig.engine->settings()->max_concurrent, 10u);
}

// The import is settled once per database. After a well-formed run, later calls still report true
// but import nothing; after text that fails to parse, later calls report false even for good
// input.
TEST(LegacyImport, RunsOncePerDatabase) {
    const std::string wellformed =
        R"({"zuv_download_history":[{"id":"old1","url":"https://site.test/1","completedAt":5}]})";
    {
        Rig rig;
        EXPECT_EQ(rig.engine->import_legacy(wellformed), true);
        EXPECT_TRUE(rig.stored("old1"));
        // Removing the item shows that the second call skips the import rather than finding the
        // item already there.
        ASSERT_TRUE(rig.engine->env().store.remove("old1"));
        EXPECT_EQ(rig.engine->import_legacy(wellformed), true);
        EXPECT_FALSE(rig.stored("old1")) << "the second call imports nothing";
    }
    {
        Rig rig;
        EXPECT_EQ(rig.engine->import_legacy("not json"), false);
        EXPECT_EQ(rig.engine->import_legacy(wellformed), false) << "refused for good";
        EXPECT_FALSE(rig.stored("old1"));
    }
}

}  // namespace
}  // namespace zuv_engine_test
