/*
 * Tests for the store, first through its free functions (kind and status words, item JSON, error
 * texts, schema text), then through StoreTest against a real SQLite file in a temporary folder.
 * Fixture tests arrange and inspect the file through a second raw connection, and read timestamps
 * off a ManualClock. That makes every stamp an exact sum such as kStart plus the advanced
 * milliseconds. Several tests close a Store in an inner scope and reopen it, because the schema
 * check and the rewriting of running items happen when a store is opened.
 */
#include "zuv/store/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "statements.hpp"
#include "store_fixture.hpp"

namespace zuv_store::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Used as a limit it lets every row through. Used as an offset it lies past any row count, which
// checks that paging does not wrap or fail at the top of the range.
constexpr std::uint32_t kAll = std::numeric_limits<std::uint32_t>::max();

// Each word must parse back to the same value. Parsing is exact: a different case, the spelling
// "cancelled", an empty string or a trailing space are all rejected by both parsers.
TEST(StoreWords, KindAndStatusWordsRoundTripExactly) {
    for (Kind kind : {Kind::Video, Kind::Audio, Kind::Live}) {
        EXPECT_EQ(parse_kind(to_string(kind)), kind) << to_string(kind);
    }
    for (Status status : {Status::Queued, Status::Running, Status::Done, Status::Failed, Status::Canceled}) {
        EXPECT_EQ(parse_status(to_string(status)), status) << to_string(status);
    }
    EXPECT_EQ(to_string(Status::Canceled), "canceled");
    // Each word here is refused by both parse_kind and parse_status.
    for (std::string_view word : {"Video", "AUDIO", "", "cancelled", "video "}) {
        EXPECT_FALSE(parse_kind(word)) << word;
        EXPECT_FALSE(parse_status(word)) << word;
    }
}

// A string gives an error that quotes the unknown word before listing the accepted ones. A number
// or null gives only the list. HasSubstr lets the full message carry more text around these parts.
TEST(StoreWords, KindFromJsonAcceptsOnlyTheThreeWords) {
    const std::string accepted = "expected one of `video`, `audio`, `live`";
    struct Case {
        const char* name;
        nlohmann::json value{};
        std::optional<Kind> kind{};
        std::string error{};
    };
    const Case cases[] = {
        {.name = "video", .value = "video", .kind = Kind::Video},
        {.name = "audio", .value = "audio", .kind = Kind::Audio},
        {.name = "live", .value = "live", .kind = Kind::Live},
        {.name = "capital", .value = "Video", .error = "unknown variant `Video`, " + accepted},
        {.name = "other word", .value = "x", .error = "unknown variant `x`, " + accepted},
        {.name = "number", .value = 1, .error = accepted},
        {.name = "null", .value = nullptr, .error = accepted},
    };
    for (const auto& c : cases) {
        auto kind = kind_from_json(c.value);
        if (c.kind) {
            ASSERT_TRUE(kind) << c.name;
            EXPECT_EQ(*kind, *c.kind) << c.name;
        } else {
            ASSERT_FALSE(kind) << c.name;
            EXPECT_THAT(kind.error(), HasSubstr(c.error)) << c.name;
        }
    }
}

// Keys appear in declaration order, and absent optionals are written as null rather than left out.
// sample_item leaves updated_at at 0, so it appears as 0. The size 9'007'199'254'740'993 is 2^53 +
// 1, which a double cannot hold, so the exact digits show the value is written as an integer.
TEST(ItemJson, WritesEveryFieldAsAKeyInOrderWithNullsAndWords) {
    struct Case {
        const char* name;
        Item item{};
        std::string json{};
    };
    Item full = sample_item("ab12", Status::Canceled, 5);
    full.kind = Kind::Live;
    full.file_path = "/home/u/Videos/a \"b\".mp4";
    full.size_bytes = 9'007'199'254'740'993;
    full.error = "note";
    full.updated_at = 6;
    const Case cases[] = {
        {.name = "optionals absent",
         .item = sample_item("1f", Status::Queued, 1),
         .json = R"({"id":"1f","source_url":"https://example.com/watch/1f","title":"title 1f",)"
                 R"("author":"author","thumbnail":"https://example.com/t.jpg","platform":"example",)"
                 R"("kind":"video","quality":"best","status":"queued","file_path":null,"size_bytes":null,)"
                 R"("error":null,"created_at":1,"updated_at":0})"},
        {.name = "optionals present",
         .item = full,
         .json =
             R"({"id":"ab12","source_url":"https://example.com/watch/ab12","title":"title ab12",)"
             R"("author":"author","thumbnail":"https://example.com/t.jpg","platform":"example",)"
             R"("kind":"live","quality":"best","status":"canceled","file_path":"/home/u/Videos/a \"b\".mp4",)"
             R"("size_bytes":9007199254740993,"error":"note","created_at":5,"updated_at":6})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(item_json(c.item).dump(), c.json) << c.name;
        // Assigning an Item to ordered_json goes through its JSON conversion, which must give the
        // same object as item_json, key order included.
        nlohmann::ordered_json converted = c.item;
        EXPECT_EQ(converted, item_json(c.item)) << c.name;
    }
}

// The largest 32-bit version prints as 4294967295, so the number is formatted unsigned and does
// not wrap to a negative.
TEST(StoreErrors, TextsCarryTheirDetail) {
    EXPECT_EQ(text(Error::sqlite("disk I/O error")), "database error: disk I/O error");
    EXPECT_EQ(text(Error::json("bad token")), "invalid stored JSON: bad token");
    EXPECT_EQ(text(Error::schema_too_new(3)), "database schema 3 is newer than this app");
    EXPECT_EQ(text(Error::schema_too_new(4'294'967'295u)),
              "database schema 4294967295 is newer than this app");
}

// The schema text is pinned by its length and its ends, so any edit to the migration fails here.
// with_columns puts the fourteen item columns, in Item field order, where {} stands.
TEST(StoreSchema, BatchIsTheExactMigrationText) {
    EXPECT_EQ(statements::kSchemaV1.size(), 689u);
    EXPECT_EQ(statements::kSchemaV1.front(), '\n');
    EXPECT_TRUE(statements::kSchemaV1.ends_with(");\n"));
    EXPECT_EQ(statements::with_columns("SELECT {} FROM items"),
              "SELECT id, source_url, title, author, thumbnail, platform, kind, quality, status, file_path, "
              "size_bytes, error, created_at, updated_at FROM items");
}

// The inner scope closes the store before the raw connection reads the file. The two
// sqlite_autoindex entries come from key constraints on the items and settings tables.
TEST_F(StoreTest, NewFileGetsBothTablesVersionOneAndWal) {
    { auto store = open(); }
    EXPECT_EQ(scalar("PRAGMA user_version"), "1");
    EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master ORDER BY name)"),
              "items,settings,sqlite_autoindex_items_1,sqlite_autoindex_settings_1");
}

// The first store writes one item and one setting and is closed. The second open must see version
// 1, skip the schema batch, and keep both rows.
TEST_F(StoreTest, ReopeningVersionOneKeepsEveryRow) {
    {
        auto store = open();
        must(store.upsert_item(sample_item("a1")), "upsert");
        must(store.set_setting("maxConcurrentDownloads", 4), "set");
    }
    // Running the schema batch again would fail on the existing tables.
    auto store = open();
    EXPECT_EQ(ids_of(must(store.list(kAll, 0, std::nullopt), "list")), std::vector<std::string>{"a1"});
    EXPECT_EQ(must(store.get_setting("maxConcurrentDownloads"), "get"), nlohmann::json(4));
    EXPECT_EQ(scalar("PRAGMA user_version"), "1");
}

// The raw connection builds a file whose version is 3 and which has none of the store's tables.
// Opening it twice gives the same error both times, and afterwards the version, the foreign
// table's rows and the absence of items and settings show that a refused open leaves the file
// untouched.
TEST_F(StoreTest, NewerSchemaIsRefusedAndLeftAsItWas) {
    exec("CREATE TABLE future (x INTEGER); INSERT INTO future VALUES (1), (2); PRAGMA user_version = 3;");
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto store = try_open(path);
        ASSERT_FALSE(store) << attempt;
        EXPECT_EQ(store.error(), Error::schema_too_new(3)) << attempt;
        EXPECT_EQ(text(store.error()), "database schema 3 is newer than this app");
    }
    EXPECT_EQ(scalar("PRAGMA user_version"), "3");
    EXPECT_EQ(scalar("SELECT group_concat(x) FROM future"), "1,2");
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('items', 'settings')"), "0");
}

// The NUL ends the name that SQLite sees, so the error must come from SQLite and no file named "a"
// may appear.
TEST_F(StoreTest, OpenFailsOnPathsAndFilesItCannotUse) {
    const std::string with_nul("a\0b.db", 6);
    auto nul = try_open(dir.path() / with_nul);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind, ErrorKind::Sqlite);
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));

    // 4096 bytes of 'x' are not a database header, so the open fails while the file is being read,
    // not while it is being created.
    zuv_test::write_file(path, std::string(4096, 'x'));
    auto garbage = try_open(path);
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().kind, ErrorKind::Sqlite);
    EXPECT_THAT(text(garbage.error()), StartsWith("database error: "));

    // Only the file may be created; a missing parent folder is an error, not something that gets
    // made.
    auto missing_folder = try_open(dir / "no-such-folder" / "zuv.db");
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error().kind, ErrorKind::Sqlite);
}

// Creation times 100 to 104 give each status its own place, so the listings before and after line
// up index by index. The Done item carries an error note too, which shows that only the status
// decides which rows are rewritten.
TEST_F(StoreTest, OpenFailsOnlyRunningItemsAsInterrupted) {
    std::vector<Item> before;
    {
        auto store = open();
        std::int64_t created = 100;
        for (Status status :
             {Status::Queued, Status::Running, Status::Done, Status::Failed, Status::Canceled}) {
            Item item = sample_item(std::string(to_string(status)), status, created++);
            if (status == Status::Done)
                item.file_path = "/v/done.mp4", item.size_bytes = 10, item.error = "note";
            must(store.upsert_item(item), "upsert");
        }
        before = must(store.list(kAll, 0, std::nullopt), "list");
    }
    // The reopen happens three minutes later, so a rewritten row must carry kStart + 180'000 as
    // its updated_at.
    clock.advance(std::chrono::minutes(3));
    auto store = open();
    const auto after = must(store.list(kAll, 0, std::nullopt), "list");
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        Item expected = before[i];
        // The running row is the only one to change: it becomes Failed with the error
        // "interrupted", stamped with the reopen time. Every other row must compare equal to its
        // earlier state.
        if (expected.status == Status::Running) {
            expected.status = Status::Failed;
            expected.error = "interrupted";
            expected.updated_at = kStart + 180'000;
        }
        EXPECT_EQ(after[i], expected) << before[i].id;
    }
}

// A new id takes the clock time as both its creation and update stamps, whatever the caller
// passed. A later upsert of the same id replaces every other field but keeps the first creation
// time.
TEST_F(StoreTest, UpsertKeepsTheFirstCreationTimeAndStampsEveryChange) {
    auto store = open();
    Item first = sample_item("c0ffee", Status::Queued, 0);
    first.updated_at = 42;  // never used
    must(store.upsert_item(first), "first");
    EXPECT_EQ(first.created_at, 0) << "the caller's item is not changed";

    auto stored = must(store.list(kAll, 0, std::nullopt), "list");
    ASSERT_EQ(stored.size(), 1u);
    // The caller passed 0 and 42, yet both stamps read kStart.
    EXPECT_EQ(stored[0].created_at, kStart);
    EXPECT_EQ(stored[0].updated_at, kStart);

    clock.advance(std::chrono::seconds(7));
    const Item second{.id = "c0ffee",
                      .source_url = "https://other.example/x",
                      .title = "new title",
                      .author = "new author",
                      .thumbnail = "",
                      .platform = "other",
                      .kind = Kind::Audio,
                      .quality = "mp3",
                      .status = Status::Done,
                      .file_path = "/home/u/Music/x.mp3",
                      .size_bytes = 1234,
                      .error = "note",
                      .created_at = 999,
                      .updated_at = 1};
    // The caller's 999 and 1 are ignored. The creation time stays kStart and the update stamp is
    // kStart + 7000, seven seconds after the first write.
    must(store.upsert_item(second), "second");
    Item expected = second;
    expected.created_at = kStart;
    expected.updated_at = kStart + 7000;
    EXPECT_EQ(must(store.list(kAll, 0, std::nullopt), "list"), std::vector<Item>{expected});

    // Clearing the optional fields stores NULL again.
    clock.advance(std::chrono::seconds(1));
    Item third = second;
    third.file_path.reset(), third.size_bytes.reset(), third.error.reset();
    must(store.upsert_item(third), "third");
    expected = third;
    expected.created_at = kStart;
    // Seven and then one more second give kStart + 8000.
    expected.updated_at = kStart + 8000;
    EXPECT_EQ(must(store.list(kAll, 0, std::nullopt), "list"), std::vector<Item>{expected});
}

// Rows come newest creation first. The filter is applied before limit and offset count rows.
TEST_F(StoreTest, ListsNewestFirstWithPagingAndFilter) {
    auto store = open();
    // b and c share a creation time: c, inserted later, comes first.
    must(store.upsert_item(sample_item("a", Status::Queued, 100)), "a");
    must(store.upsert_item(sample_item("b", Status::Done, 200)), "b");
    must(store.upsert_item(sample_item("c", Status::Queued, 200)), "c");
    must(store.upsert_item(sample_item("d", Status::Failed, 50)), "d");
    using Ids = std::vector<std::string>;
    struct Case {
        const char* name;
        std::uint32_t limit{};
        std::uint32_t offset = 0;
        std::optional<Status> filter{};
        Ids ids{};
    };
    // With the order c, b, a, d: limit 2 at offset 1 skips c and gives b and a. Offset 4 equals
    // the row count and gives nothing, as does an offset of kAll.
    const Case cases[] = {
        {.name = "everything", .limit = kAll, .ids = {"c", "b", "a", "d"}},
        {.name = "limit 0", .limit = 0, .ids = {}},
        {.name = "a page", .limit = 2, .offset = 1, .ids = {"b", "a"}},
        {.name = "offset at the end", .limit = 10, .offset = 4, .ids = {}},
        {.name = "offset beyond", .limit = 10, .offset = kAll, .ids = {}},
        {.name = "queued only", .limit = kAll, .filter = Status::Queued, .ids = {"c", "a"}},
        {.name = "no running", .limit = kAll, .filter = Status::Running, .ids = {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids_of(must(store.list(c.limit, c.offset, c.filter), c.name)), c.ids) << c.name;
    }
}

// clear deletes only Done, Failed and Canceled rows and returns their ids in no set order. With
// only active rows it returns an empty list. The Queued and Running rows then remain in
// newest-first order: r (2) before q (1).
TEST_F(StoreTest, ClearRemovesOnlyFinishedItemsAndNamesThem) {
    auto store = open();
    must(store.upsert_item(sample_item("q", Status::Queued, 1)), "q");
    must(store.upsert_item(sample_item("r", Status::Running, 2)), "r");
    EXPECT_EQ(must(store.clear(), "clear active"), std::vector<std::string>{});
    for (Status status : {Status::Done, Status::Failed, Status::Canceled}) {
        must(store.upsert_item(sample_item(std::string(to_string(status)), status, 3)), "finished");
    }
    EXPECT_THAT(must(store.clear(), "clear mix"),
                ::testing::UnorderedElementsAre("done", "failed", "canceled"));
    EXPECT_EQ(ids_of(must(store.list(kAll, 0, std::nullopt), "list")), (std::vector<std::string>{"r", "q"}));
}

// remove reports whether a row was deleted, so a missing id and a second removal of the same id
// both return false rather than failing.
TEST_F(StoreTest, RemoveTellsWhetherARowWentAway) {
    auto store = open();
    must(store.upsert_item(sample_item("keep")), "keep");
    must(store.upsert_item(sample_item("drop")), "drop");
    EXPECT_FALSE(must(store.remove("missing"), "missing"));
    EXPECT_TRUE(must(store.remove("drop"), "drop"));
    EXPECT_FALSE(must(store.remove("drop"), "again"));
    EXPECT_EQ(ids_of(must(store.list(kAll, 0, std::nullopt), "list")), std::vector<std::string>{"keep"});
}

// A missing key reads as an empty optional, not as an error. Each case writes the same key, so the
// table ends with one row. The stored text is compact JSON, with é left as UTF-8 and not escaped.
TEST_F(StoreTest, SettingsAreStoredAsCompactJsonText) {
    auto store = open();
    EXPECT_EQ(must(store.get_setting("defaultOutputDir"), "absent"), std::nullopt);

    struct Case {
        const char* name;
        nlohmann::json value{};
        std::string stored{};
    };
    const Case cases[] = {
        {.name = "string", .value = "a", .stored = R"("a")"},
        {.name = "escapes", .value = "tab\t \"q\" é", .stored = "\"tab\\t \\\"q\\\" é\""},
        {.name = "number", .value = 10, .stored = "10"},
        {.name = "boolean", .value = false, .stored = "false"},
        {.name = "nested",
         .value = {{"k", {1, 2, nullptr}}, {"s", "x"}},
         .stored = R"({"k":[1,2,null],"s":"x"})"},
    };
    for (const auto& c : cases) {
        must(store.set_setting("key", c.value), c.name);
        EXPECT_EQ(scalar("SELECT value FROM settings WHERE key = 'key'"), c.stored) << c.name;
        EXPECT_EQ(must(store.get_setting("key"), c.name), c.value) << c.name;
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM settings"), "1");
}

// Text that does not parse as JSON, the empty string included, is a Json error. A blob fails
// earlier, as a Sqlite error, while the value is read as text. After each failure the raw row
// still holds what was inserted, and the store can still write and read another key.
TEST_F(StoreTest, UnreadableStoredSettingFailsAndLeavesStoreUsable) {
    auto store = open();
    struct Case {
        const char* name;
        const char* value_sql;
        ErrorKind kind{};
        const char* prefix;
    };
    const Case cases[] = {
        {.name = "not JSON",
         .value_sql = "'not json'",
         .kind = ErrorKind::Json,
         .prefix = "invalid stored JSON: "},
        {.name = "empty", .value_sql = "''", .kind = ErrorKind::Json, .prefix = "invalid stored JSON: "},
        {.name = "blob", .value_sql = "X'2261'", .kind = ErrorKind::Sqlite, .prefix = "database error: "},
    };
    for (const auto& c : cases) {
        exec(std::string("INSERT OR REPLACE INTO settings VALUES ('bad', ") + c.value_sql + ")");
        auto value = store.get_setting("bad");
        ASSERT_FALSE(value) << c.name;
        EXPECT_EQ(value.error().kind, c.kind) << c.name;
        EXPECT_THAT(text(value.error()), StartsWith(c.prefix)) << c.name;
        EXPECT_EQ(scalar(std::string("SELECT value = ") + c.value_sql + " FROM settings WHERE key = 'bad'"),
                  "1")
            << c.name;
        must(store.set_setting("good", c.name), c.name);
        EXPECT_EQ(must(store.get_setting("good"), c.name), nlohmann::json(c.name)) << c.name;
    }
}

TEST_F(StoreTest, RowThatCannotBeReadFailsTheWholeListing) {
    auto store = open();
    must(store.upsert_item(sample_item("fine", Status::Done, 1)), "fine");
    // Each row puts an unreadable value into a column the store reads with a fixed type: title,
    // size_bytes or created_at.
    const char* kBadRows[] = {
        "X'00', 'video', 'done', NULL, 2",      // title a blob
        "'t', 'video', 'done', 1.5, 2",         // size not an integer
        "'t', 'video', 'done', NULL, 'later'",  // creation time text
    };
    for (std::string_view bad : kBadRows) {
        // The remaining NOT NULL text columns get empty strings and updated_at gets 2, so only the
        // value under test is wrong.
        exec(std::string(
                 "INSERT INTO items (id, source_url, title, kind, status, size_bytes, created_at, author, "
                 "thumbnail, platform, quality, updated_at) VALUES ('bad', 'u', ") +
             std::string(bad) + ", '', '', '', '', 2)");
        // One bad row fails the whole listing with a Sqlite error, rather than being skipped.
        // Deleting it makes the listing work again.
        auto items = store.list(kAll, 0, std::nullopt);
        ASSERT_FALSE(items) << bad;
        EXPECT_EQ(items.error().kind, ErrorKind::Sqlite) << bad;
        exec("DELETE FROM items WHERE id = 'bad'");
    }
    EXPECT_EQ(ids_of(must(store.list(kAll, 0, std::nullopt), "list")), std::vector<std::string>{"fine"});
}

// busy_timeout must be set before open, because options() reads it when the store is opened. At 20
// ms the wait for the raw connection's write lock ends quickly with an error that mentions
// "locked".
TEST_F(StoreTest, LockHeldByAnotherConnectionIsAnErrorAfterTheBusyWait) {
    busy_timeout = std::chrono::milliseconds(20);
    auto store = open();
    auto other = raw();
    must(other.exec("BEGIN IMMEDIATE"), "lock");
    auto blocked = store.upsert_item(sample_item("x"));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, ErrorKind::Sqlite);
    EXPECT_THAT(text(blocked.error()), HasSubstr("locked"));
    // Readers are not held up by the writer.
    EXPECT_TRUE(store.list(kAll, 0, std::nullopt));
    // Once the other connection commits, the same upsert succeeds.
    must(other.exec("COMMIT"), "unlock");
    must(store.upsert_item(sample_item("x")), "after unlock");
    EXPECT_EQ(ids_of(must(store.list(kAll, 0, std::nullopt), "list")), std::vector<std::string>{"x"});
}

// Four writer threads share one Store while two reader threads list and read a setting until every
// writer is done. Errors are counted in an atomic and checked once, after the jthreads join at the
// end of the block.
TEST_F(StoreTest, ThreadsUpsertListAndSetSettingsAtOnce) {
    auto store = open();
    constexpr int kWriters = 4;
    constexpr int kPerWriter = 10;
    std::atomic<int> failures{0};
    std::atomic<int> writers_left{kWriters};
    {
        std::vector<std::jthread> threads;
        for (int w = 0; w < kWriters; ++w) {
            threads.emplace_back([&, w] {
                for (int i = 0; i < kPerWriter; ++i) {
                    // created_at = 1 + i * 4 + w gives the 40 items distinct times from 1 to 40.
                    // The last one, i = 9 and w = 3, is 1 + 36 + 3 = 40.
                    Item item = sample_item("w" + std::to_string(w) + "-" + std::to_string(i),
                                            Status::Running, 1 + i * kWriters + w);
                    // Each item is written twice, Running and then Done, so a reader can catch
                    // either state.
                    if (!store.upsert_item(item)) ++failures;
                    item.status = Status::Done;
                    if (!store.upsert_item(item)) ++failures;
                    if (!store.set_setting("w" + std::to_string(w), i)) ++failures;
                }
                --writers_left;
            });
        }
        for (int r = 0; r < 2; ++r) {
            threads.emplace_back([&] {
                while (writers_left.load() > 0) {
                    auto items = store.list(kAll, 0, std::nullopt);
                    if (!items) {
                        ++failures;
                        continue;
                    }
                    // Each listing must be in non-increasing creation order, even while writes
                    // happen alongside it.
                    for (std::size_t i = 1; i < items->size(); ++i) {
                        if ((*items)[i - 1].created_at < (*items)[i].created_at) ++failures;
                    }
                    // Until writer 0 has set "w0" the setting is simply absent, which is still a
                    // success. Only an error counts as a failure.
                    if (!store.get_setting("w0")) ++failures;
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    // Every item ends as Done, so the filtered list holds all 40 items. The newest is first, with
    // creation time 40.
    const auto items = must(store.list(kAll, 0, Status::Done), "list");
    EXPECT_EQ(items.size(), std::size_t{kWriters * kPerWriter});
    EXPECT_EQ(items.front().created_at, kWriters * kPerWriter);
    // Each writer's last write was i = 9, so every setting must read kPerWriter - 1.
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(must(store.get_setting("w" + std::to_string(w)), "get"), nlohmann::json(kPerWriter - 1))
            << w;
    }
}

}  // namespace
}  // namespace zuv_store::testing
