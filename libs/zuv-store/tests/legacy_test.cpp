/*
 * Tests Store::import_legacy, which reads a JSON wrapper whose kHistory member lists download
 * entries and whose kSettings member holds settings, and legacy::payload, which extracts one
 * member. Stores come from the StoreTest fixture and are read back through list, get_setting or
 * scalar SQL. The cases pin which wrapper shapes are accepted, how entry members map onto finished
 * Items, and which entries and settings are skipped. They also check that existing rows are never
 * overwritten and that a failure partway leaves both tables untouched. Imported compares as items
 * added, settings added and a flag.
 */
#include "zuv/store/legacy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "store_fixture.hpp"
#include "zuv/store/store.hpp"

namespace zuv_store::testing {
namespace {

using legacy::Imported;
using nlohmann::json;
using ::testing::HasSubstr;

// The largest limit, so list returns every row.
constexpr std::uint32_t kAll = std::numeric_limits<std::uint32_t>::max();
// Wrapper member holding the history list.
constexpr const char* kHistory = "zuv_download_history";
// Wrapper member holding the settings object.
constexpr const char* kSettings = "zuv_desktop_settings";

json entry(const std::string& id, json extra = json::object()) {
    extra["id"] = id;
    extra["url"] = "https://example.com/" + id;
    return extra;
}

// emplace keeps the first item when ids repeat.
std::map<std::string, Item> by_id(const std::vector<Item>& items) {
    std::map<std::string, Item> map;
    for (const auto& item : items) map.emplace(item.id, item);
    return map;
}

class LegacyImportTest : public StoreTest {
  protected:
    Imported import_text(Store& store, std::string_view text) {
        return must(store.import_legacy(text), "import");
    }
    // The wrapper is serialized with dump, so a case written as a json value reaches the importer
    // as text.
    Imported import(Store& store, const json& wrapper) { return import_text(store, wrapper.dump()); }
    // Every stored item, with no status filter.
    std::vector<Item> items(Store& store) { return must(store.list(kAll, 0, std::nullopt), "list"); }
};

// payload gives null when the wrapper is not an object and when the member is missing or null. A
// string member is parsed when it is JSON ("5" becomes 5) and returned unchanged when it is not
// ("[{" stays a string). Any other member is returned as it is.
TEST(LegacyPayload, ParsesStringMembersAndPassesOthersOn) {
    struct Case {
        const char* name;
        json wrapper{};
        json expected{};
    };
    const Case cases[] = {
        {.name = "no object", .wrapper = json::array({1}), .expected = nullptr},
        {.name = "missing", .wrapper = {{"other", 1}}, .expected = nullptr},
        {.name = "JSON in a string",
         .wrapper = {{"k", R"([{"id":"a"}])"}},
         .expected = json::parse(R"([{"id":"a"}])")},
        {.name = "number in a string", .wrapper = {{"k", "5"}}, .expected = 5},
        {.name = "string not JSON", .wrapper = {{"k", "[{"}}, .expected = "[{"},
        {.name = "other member", .wrapper = {{"k", {{"a", true}}}}, .expected = {{"a", true}}},
        {.name = "null member", .wrapper = {{"k", nullptr}}, .expected = nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(legacy::payload(c.wrapper, "k"), c.expected) << c.name;
}

// Each case gets a fresh database file named after it. An empty object or explicit nulls leave the
// flag clear, while null, unparsable or empty text and an array wrapper raise it. A history string
// is parsed first, so "history in a string" adds 2. A history that is not JSON, holds a string, or
// is one object raises the flag and adds nothing. Settings given as a number still let the history
// through. 200,000 nested brackets must return with nothing added and no flag.
TEST_F(LegacyImportTest, WrapperShapesDecideMalformedButUsablePartsAreImported) {
    // Two entries serialized to text, for the case where the history arrives as a JSON string.
    const std::string two_entries = json::array({entry("e1"), entry("e2")}).dump();
    struct Case {
        const char* name;
        std::string text{};
        Imported result{};
    };
    const Case cases[] = {
        {.name = "empty object", .text = "{}", .result = {0, 0, false}},
        {.name = "null", .text = "null", .result = {0, 0, true}},
        {.name = "not JSON", .text = "{oops", .result = {0, 0, true}},
        {.name = "empty text", .text = "", .result = {0, 0, true}},
        {.name = "array wrapper", .text = "[]", .result = {0, 0, true}},
        {.name = "explicit nulls",
         .text = json{{kHistory, nullptr}, {kSettings, nullptr}}.dump(),
         .result = {0, 0, false}},
        {.name = "history in a string",
         .text = json{{kHistory, two_entries}}.dump(),
         .result = {2, 0, false}},
        {.name = "history string not JSON",
         .text = json{{kHistory, "[{"}, {kSettings, {{"autoStartDownloads", true}}}}.dump(),
         .result = {0, 1, true}},
        {.name = "history string holding a string",
         .text = json{{kHistory, "\"x\""}}.dump(),
         .result = {0, 0, true}},
        {.name = "history an object", .text = json{{kHistory, entry("e1")}}.dump(), .result = {0, 0, true}},
        {.name = "settings a number",
         .text = json{{kHistory, json::array({entry("e1")})}, {kSettings, 5}}.dump(),
         .result = {1, 0, true}},
        {.name = "deeply nested history",
         .text = std::string(R"({"zuv_download_history":)") + std::string(200'000, '[') +
                 std::string(200'000, ']') + "}",
         .result = {0, 0, false}},
        {.name = "settings in a string",
         .text = json{{kSettings, R"({"notifyOnCompletion":false})"}}.dump(),
         .result = {0, 1, false}},
    };
    for (const auto& c : cases) {
        auto store = open(dir / (std::string(c.name) + ".db"));
        EXPECT_EQ(import_text(store, c.text), c.result) << c.name;
        // The listed rows must match the reported count, so the count cannot run ahead of what was
        // stored.
        EXPECT_EQ(items(store).size(), c.result.items_added) << c.name;
    }
}

// All cases go into one history in one store, each entry keyed by its case name. The Case defaults
// describe a bare entry: kind video, no file path, no size, both times equal to kStart, an empty
// title, and status done.
TEST_F(LegacyImportTest, EntriesBecomeFinishedItemsByTheMappingRules) {
    const std::int64_t now = kStart;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        const char* extra;  // the entry's members besides id and url, as JSON text
        Kind kind = Kind::Video;
        std::optional<std::string> file_path{};
        std::optional<std::int64_t> size_bytes{};
        std::int64_t time = now;
        std::string title{};
    };
    // isLive true wins over mode "audio", mode must be exactly "audio", and isLive must be a JSON
    // boolean. An empty outputPath is dropped. fileSize is kept only as a positive integer within
    // int64 written without fraction or exponent, and the value of the "unknown marker" case is
    // dropped too. completedAt follows the same integer rules and otherwise falls back to now.
    const Case cases[] = {
        {.name = "bare", .extra = "{}"},
        {.name = "live wins over audio", .extra = R"({"isLive":true,"mode":"audio"})", .kind = Kind::Live},
        {.name = "audio", .extra = R"({"mode":"audio"})", .kind = Kind::Audio},
        {.name = "audio capitalised", .extra = R"({"mode":"Audio"})"},
        {.name = "isLive not a boolean", .extra = R"({"isLive":"true","mode":"audio"})", .kind = Kind::Audio},
        {.name = "isLive false", .extra = R"({"isLive":false})"},
        {.name = "output path", .extra = R"({"outputPath":"/v/a.mp4"})", .file_path = "/v/a.mp4"},
        {.name = "output path empty", .extra = R"({"outputPath":""})"},
        {.name = "size", .extra = R"({"fileSize":52428801})", .size_bytes = 52428801},
        {.name = "size one", .extra = R"({"fileSize":1})", .size_bytes = 1},
        {.name = "size largest", .extra = R"({"fileSize":9223372036854775807})", .size_bytes = kMax},
        {.name = "size unknown marker", .extra = R"({"fileSize":52428800})"},
        {.name = "size zero", .extra = R"({"fileSize":0})"},
        {.name = "size negative", .extra = R"({"fileSize":-1})"},
        {.name = "size fraction", .extra = R"({"fileSize":1.5})"},
        {.name = "size written as real", .extra = R"({"fileSize":100.0})"},
        {.name = "size exponent", .extra = R"({"fileSize":1e3})"},
        {.name = "size too large", .extra = R"({"fileSize":9223372036854775808})"},
        {.name = "size a string", .extra = R"({"fileSize":"100"})"},
        {.name = "completed", .extra = R"({"completedAt":1})", .time = 1},
        {.name = "completed largest", .extra = R"({"completedAt":9223372036854775807})", .time = kMax},
        {.name = "completed zero", .extra = R"({"completedAt":0})"},
        {.name = "completed negative", .extra = R"({"completedAt":-5})"},
        {.name = "completed fraction", .extra = R"({"completedAt":1.5})"},
        {.name = "completed too large", .extra = R"({"completedAt":18446744073709551615})"},
        {.name = "title", .extra = R"({"title":"T"})", .title = "T"},
        {.name = "title not a string", .extra = R"({"title":5})"},
    };
    json history = json::array();
    for (const auto& c : cases) history.push_back(entry(c.name, json::parse(c.extra)));
    auto store = open();
    const Imported result = import(store, json{{kHistory, history}});
    // Every entry has an id and url and every name is distinct, so all are added.
    EXPECT_EQ(result, (Imported{std::size(cases), 0, false}));

    const auto stored = by_id(items(store));
    for (const auto& c : cases) {
        const auto found = stored.find(c.name);
        ASSERT_NE(found, stored.end()) << c.name;
        // Fields a case does not set, such as author, thumbnail, platform and quality, must come
        // back empty; created_at and updated_at both take the entry's time.
        const Item expected{.id = c.name,
                            .source_url = std::string("https://example.com/") + c.name,
                            .title = c.title,
                            .kind = c.kind,
                            .status = Status::Done,
                            .file_path = c.file_path,
                            .size_bytes = c.size_bytes,
                            .created_at = c.time,
                            .updated_at = c.time};
        EXPECT_EQ(found->second, expected) << c.name;
    }
}

// Text members are copied unchanged, an unknown member is ignored, and completedAt 77 becomes both
// times.
TEST_F(LegacyImportTest, TextMembersAreCopiedAsGiven) {
    auto store = open();
    const json full = entry("full", {{"title", "A title"},
                                     {"author", "Someone"},
                                     {"thumbnail", "https://i.example/t.jpg"},
                                     {"platform", "Example"},
                                     {"quality", "1080p"},
                                     {"completedAt", 77},
                                     {"unknown", "ignored"}});
    EXPECT_EQ(import(store, json{{kHistory, json::array({full})}}).items_added, 1u);
    const Item expected{.id = "full",
                        .source_url = "https://example.com/full",
                        .title = "A title",
                        .author = "Someone",
                        .thumbnail = "https://i.example/t.jpg",
                        .platform = "Example",
                        .kind = Kind::Video,
                        .quality = "1080p",
                        .status = Status::Done,
                        .created_at = 77,
                        .updated_at = 77};
    EXPECT_EQ(items(store), std::vector<Item>{expected});
}

// Non-object entries are skipped, as are entries whose id is missing, empty or not a string and
// entries whose url is missing or empty; only "kept" is added.
TEST_F(LegacyImportTest, EntriesWithoutIdOrUrlAreSkipped) {
    auto store = open();
    const json history = json::array({5, "text", nullptr, json{{"url", "https://example.com/x"}},
                                      json{{"id", ""}, {"url", "https://example.com/x"}},
                                      json{{"id", "no-url"}}, json{{"id", "empty-url"}, {"url", ""}},
                                      json{{"id", 12}, {"url", "https://example.com/x"}}, entry("kept")});
    EXPECT_EQ(import(store, json{{kHistory, history}}), (Imported{1, 0, false}));
    EXPECT_EQ(ids_of(items(store)), std::vector<std::string>{"kept"});
}

// All entries carry completedAt 10. Going from the end, "b" and the later "dup" are inserted,
// "old" and the earlier "dup" meet existing ids and are left out, and "a" goes in, giving 3 items
// plus the 1 setting.
TEST_F(LegacyImportTest, LaterEntriesWinAndStoredItemsAreNeverChanged) {
    auto store = open();
    Item mine = sample_item("old", Status::Failed, 5);
    must(store.upsert_item(mine), "upsert");
    const json history = json::array(
        {entry("dup", {{"title", "earlier"}, {"completedAt", 10}}), entry("a", {{"completedAt", 10}}),
         entry("old", {{"title", "theirs"}, {"completedAt", 10}}),
         entry("dup", {{"title", "later"}, {"completedAt", 10}}), entry("b", {{"completedAt", 10}})});
    const json settings = {{"notifyOnCompletion", true}};
    EXPECT_EQ(import(store, json{{kHistory, history}, {kSettings, settings}}), (Imported{3, 1, false}));

    // Sorting by created_at and then rowid, both descending, puts the three rows at time 10 first,
    // newest rowid first, and "old", created earlier, last.
    const auto stored = items(store);
    // Inserted last to first, so among equal times the winning entries come back in the old list's order.
    EXPECT_EQ(ids_of(stored), (std::vector<std::string>{"a", "dup", "b", "old"}));
    EXPECT_EQ(stored[1].title, "later");
    // upsert_item set updated_at from the store clock, which reads kStart here, so the expected
    // copy is adjusted before comparing.
    mine.updated_at = kStart;
    EXPECT_EQ(stored[3], mine);

    // The same data again adds nothing.
    EXPECT_EQ(import(store, json{{kHistory, history}, {kSettings, settings}}), (Imported{0, 0, false}));
    // Every id and key now exists and conflicts are ignored, so nothing changes.
    EXPECT_EQ(items(store), stored);
}

// Each case assigns path before open, giving it its own database. The settings row holds compact
// JSON text, so a string keeps its quotes. A folder must be a non-empty string: "~/Videos" is
// refused, while a tilde inside or a relative path is kept. The limit must be a positive integer
// up to 18446744073709551615 with no fraction or exponent. Both flags must be JSON booleans, and
// unknown keys are ignored.
TEST_F(LegacyImportTest, OldSettingsAreCopiedOnlyWhenUsable) {
    struct Case {
        const char* name;
        const char* key;
        const char* value;                    // the old value as JSON text
        std::optional<std::string> stored{};  // what the settings row then holds
    };
    const Case cases[] = {
        {.name = "folder",
         .key = "defaultOutputDir",
         .value = R"("/home/u/Videos")",
         .stored = R"("/home/u/Videos")"},
        {.name = "folder tilde inside",
         .key = "defaultOutputDir",
         .value = R"("/a~b")",
         .stored = R"("/a~b")"},
        {.name = "folder relative",
         .key = "defaultOutputDir",
         .value = R"("videos")",
         .stored = R"("videos")"},
        {.name = "folder tilde", .key = "defaultOutputDir", .value = R"("~/Videos")"},
        {.name = "folder empty", .key = "defaultOutputDir", .value = R"("")"},
        {.name = "folder number", .key = "defaultOutputDir", .value = "5"},
        {.name = "limit", .key = "maxConcurrentDownloads", .value = "50", .stored = "50"},
        {.name = "limit one", .key = "maxConcurrentDownloads", .value = "1", .stored = "1"},
        {.name = "limit largest",
         .key = "maxConcurrentDownloads",
         .value = "18446744073709551615",
         .stored = "18446744073709551615"},
        {.name = "limit zero", .key = "maxConcurrentDownloads", .value = "0"},
        {.name = "limit negative", .key = "maxConcurrentDownloads", .value = "-2"},
        {.name = "limit fraction", .key = "maxConcurrentDownloads", .value = "2.5"},
        {.name = "limit exponent", .key = "maxConcurrentDownloads", .value = "1e1"},
        {.name = "limit too large", .key = "maxConcurrentDownloads", .value = "18446744073709551616"},
        {.name = "limit string", .key = "maxConcurrentDownloads", .value = R"("3")"},
        {.name = "auto start", .key = "autoStartDownloads", .value = "true", .stored = "true"},
        {.name = "auto start off", .key = "autoStartDownloads", .value = "false", .stored = "false"},
        {.name = "auto start string", .key = "autoStartDownloads", .value = R"("true")"},
        {.name = "auto start number", .key = "autoStartDownloads", .value = "1"},
        {.name = "notify", .key = "notifyOnCompletion", .value = "false", .stored = "false"},
        {.name = "notify null", .key = "notifyOnCompletion", .value = "null"},
        {.name = "unknown key", .key = "theme", .value = R"("dark")"},
    };
    for (const auto& c : cases) {
        path = dir / (std::string(c.name) + ".db");
        auto store = open();
        const json settings = {{c.key, json::parse(c.value)}};
        // The settings count is 1 exactly when the row is expected to exist.
        EXPECT_EQ(import(store, json{{kSettings, settings}}), (Imported{0, c.stored ? 1u : 0u, false}))
            << c.name;
        EXPECT_EQ(scalar(std::string("SELECT value FROM settings WHERE key = '") + c.key + "'"), c.stored)
            << c.name;
    }
}

// The stored 3 is kept and not counted; only autoStartDownloads is added, giving (0, 1).
TEST_F(LegacyImportTest, SettingAlreadyStoredKeepsItsValue) {
    auto store = open();
    must(store.set_setting("maxConcurrentDownloads", 3), "set");
    const json settings = {{"maxConcurrentDownloads", 7}, {"autoStartDownloads", true}};
    EXPECT_EQ(import(store, json{{kSettings, settings}}), (Imported{0, 1, false}));
    EXPECT_EQ(must(store.get_setting("maxConcurrentDownloads"), "get"), json(3));
    EXPECT_EQ(must(store.get_setting("autoStartDownloads"), "get"), json(true));
}

TEST_F(LegacyImportTest, FailureInTheMiddleLeavesNothingBehind) {
    // Entries go in last to first, so "e2" is the third entry inserted; "autoStartDownloads" is the third
    // setting looked at, after every entry and two settings went in.
    struct Case {
        const char* name;
        const char* trigger;
    };
    // Each trigger aborts one insert partway through the import: one among the items, one among
    // the settings.
    const Case cases[] = {
        {.name = "third entry",
         .trigger = "CREATE TRIGGER refuse BEFORE INSERT ON items WHEN NEW.id = 'e2' "
                    "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"},
        {.name = "third setting",
         .trigger = "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'autoStartDownloads' "
                    "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"},
    };
    const json wrapper = {{kHistory, json::array({entry("e1"), entry("e2"), entry("e3"), entry("e4")})},
                          {kSettings,
                           {{"defaultOutputDir", "/v"},
                            {"maxConcurrentDownloads", 2},
                            {"autoStartDownloads", true},
                            {"notifyOnCompletion", true}}}};
    for (const auto& c : cases) {
        // Assigning path before open gives each case its own file.
        path = dir / (std::string(c.name) + ".db");
        auto store = open();
        exec(c.trigger);

        // The error must be a SQLite error that carries the trigger's message.
        auto failed = store.import_legacy(wrapper.dump());
        ASSERT_FALSE(failed) << c.name;
        EXPECT_EQ(failed.error().kind, ErrorKind::Sqlite) << c.name;
        EXPECT_THAT(text(failed.error()), HasSubstr("refused by the test")) << c.name;
        // Both counts are 0, so the rows inserted before the refusal were rolled back with it.
        EXPECT_EQ(scalar("SELECT count(*) FROM items"), "0") << c.name;
        EXPECT_EQ(scalar("SELECT count(*) FROM settings"), "0") << c.name;

        // No transaction is left open: the store goes on, and the import succeeds once the cause is gone.
        must(store.upsert_item(sample_item("after")), c.name);
        // With the trigger gone, the same wrapper adds all 4 entries and all 4 settings; "after"
        // shares no id with e1 to e4, so the count is unaffected.
        exec("DROP TRIGGER refuse");
        EXPECT_EQ(import(store, wrapper), (Imported{4, 4, false})) << c.name;
    }
}

}  // namespace
}  // namespace zuv_store::testing
