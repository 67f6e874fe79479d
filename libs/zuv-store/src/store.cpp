/*
 * Opens and serves the download store. Store::open checks the path, opens the connection with
 * kOpenFlags, sets the busy timeout, asks for write-ahead logging, migrates the schema, and marks
 * items left running as failed, in that order. Afterwards every operation holds Impl's mutex for
 * as long as it uses the connection, because the connection is opened without SQLite's own mutex.
 * Rows become Items through read_item. Settings are kept as compact JSON text and parsed again on
 * read.
 */
#include "zuv/store/store.hpp"

#include <sqlite3.h>

#include <limits>
#include <string>
#include <utility>

#include "sqlite.hpp"
#include "statements.hpp"
#include "store_impl.hpp"
#include "zuv/base/try.hpp"

namespace zuv_store {
namespace {

// Read-write, create, URI file names, and no SQLite-internal mutex: the store's own mutex serializes
// every use of the connection.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

// The schema version is the number of migrations, so appending to kMigrations raises it; with one
// migration a fresh database ends at user_version 1.
constexpr std::uint32_t kSchemaVersion = statements::kMigrations.size();

std::string_view word(Status status) {
    return to_string(status);
}

// A fresh database reports 0. A negative value, or one above 4294967295, is refused with an error
// naming column 0 instead of wrapping in the cast.
std::expected<std::uint32_t, Error> read_user_version(sql::Connection& db) {
    auto stmt = ZUV_TRY(db.prepare("PRAGMA user_version"));
    if (!ZUV_TRY(stmt.step())) return std::unexpected(Error::sqlite("PRAGMA user_version gave no row"));
    const std::int64_t version = ZUV_TRY(stmt.integer(0));
    if (version < 0 || version > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(stmt.conversion_error(0, std::to_string(version) + " is out of range"));
    }
    return static_cast<std::uint32_t>(version);
}

// Switches to write-ahead logging. SQLite answers with the mode now in force; a database that keeps
// another mode opens all the same.
std::expected<void, Error> use_wal(sql::Connection& db) {
    // run discards the row that reports the resulting mode, so the mode is not checked.
    ZUV_TRY(db.run("PRAGMA journal_mode = WAL", {}));
    return {};
}

// Binds ?1 failed, ?2 now, ?3 running and ?4 kInterrupted. Each item still running when the last
// process stopped becomes failed, with that error text and updated_at set to now. Called from open
// before any caller can start new work.
std::expected<void, Error> repair_running(sql::Connection& db, std::int64_t now) {
    ZUV_TRY(
        db.run(statements::kRepairRunning, {word(Status::Failed), now, word(Status::Running), kInterrupted}));
    return {};
}

// A kind column holding "podcast" fails with "holds the unknown word `podcast`"; a value that is
// not text fails in text() before parse is called.
template <class Enum>
std::expected<Enum, Error> read_word(const sql::Statement& row, int column,
                                     std::optional<Enum> (*parse)(std::string_view) noexcept) {
    const std::string text = ZUV_TRY(row.text(column));
    if (auto value = parse(text)) return *value;
    return std::unexpected(row.conversion_error(column, "holds the unknown word `" + text + "`"));
}

}  // namespace

// BEGIN IMMEDIATE takes the write lock before user_version is read, so two processes opening the
// same file cannot both apply a migration. At version 0, kMigrations[0] runs and the version
// becomes 1; at 1, nothing runs; at 2, the call fails with schema_too_new. Any failure rolls back
// everything done in this call.
std::expected<void, Error> migrate(sql::Connection& db) {
    return db.transaction("BEGIN IMMEDIATE", [&]() -> std::expected<void, Error> {
        const std::uint32_t version = ZUV_TRY(read_user_version(db));
        if (version > kSchemaVersion) return std::unexpected(Error::schema_too_new(version));
        for (std::size_t i = version; i < statements::kMigrations.size(); ++i) {
            ZUV_TRY(db.exec(statements::kMigrations[i]));
        }
        // No value can be bound to a pragma; the number is our own constant.
        return db.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    });
}

// Column indexes follow kColumns: 0 is id, 6 kind, 8 status, and 9 to 11 may be NULL. The first
// column that fails stops the read.
std::expected<Item, Error> read_item(const sql::Statement& row) {
    Item item;
    item.id = ZUV_TRY(row.text(0));
    item.source_url = ZUV_TRY(row.text(1));
    item.title = ZUV_TRY(row.text(2));
    item.author = ZUV_TRY(row.text(3));
    item.thumbnail = ZUV_TRY(row.text(4));
    item.platform = ZUV_TRY(row.text(5));
    item.kind = ZUV_TRY(read_word<Kind>(row, 6, &parse_kind));
    item.quality = ZUV_TRY(row.text(7));
    item.status = ZUV_TRY(read_word<Status>(row, 8, &parse_status));
    item.file_path = ZUV_TRY(row.optional_text(9));
    item.size_bytes = ZUV_TRY(row.optional_integer(10));
    item.error = ZUV_TRY(row.optional_text(11));
    item.created_at = ZUV_TRY(row.integer(12));
    item.updated_at = ZUV_TRY(row.integer(13));
    return item;
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

// Taken under the mutex so no operation is using the connection while it closes; every later
// operation fails with kClosedText.
std::expected<void, Error> Store::close() {
    std::lock_guard lock(impl_->mutex);
    return impl_->db.close();
}

std::expected<Store, Error> Store::open(const std::filesystem::path& path, Options options) {
    const std::string& filename = path.native();
    // A NUL would end the C string SQLite receives, so a shorter name than the one given would be
    // opened.
    if (filename.find('\0') != std::string::npos) {
        return std::unexpected(Error::sqlite("the database path holds a NUL byte"));
    }
    auto db = ZUV_TRY(sql::Connection::open(filename, kOpenFlags));
    db.set_busy_timeout(options.busy_timeout);
    ZUV_TRY(use_wal(db));
    // Migration comes before the repair, which needs the items table.
    ZUV_TRY(migrate(db));
    ZUV_TRY(repair_running(db, options.clock.now_ms()));
    return Store(std::make_unique<Impl>(std::move(db), std::move(options)));
}

// A created_at of 0 takes the current time. On conflict the update leaves created_at alone, so an
// existing row keeps its first creation time while updated_at becomes now. The clock is read
// before the lock is taken.
std::expected<void, Error> Store::upsert_item(const Item& item) {
    const std::int64_t now = impl_->options.clock.now_ms();
    const std::int64_t created_at = item.created_at != 0 ? item.created_at : now;
    // Built once on first use; initialization of a function-local static is thread-safe in C++.
    static const std::string sql = statements::with_columns(statements::kUpsertItem);
    std::lock_guard lock(impl_->mutex);
    ZUV_TRY(impl_->db.run(
        sql, {item.id, item.source_url, item.title, item.author, item.thumbnail, item.platform,
              to_string(item.kind), item.quality, to_string(item.status), sql::nullable(item.file_path),
              sql::nullable(item.size_bytes), sql::nullable(item.error), created_at, now}));
    return {};
}

std::expected<std::vector<Item>, Error> Store::list(std::uint32_t limit, std::uint32_t offset,
                                                    std::optional<Status> filter) {
    static const std::string sql = statements::with_columns(statements::kListItems);
    std::lock_guard lock(impl_->mutex);
    auto stmt = ZUV_TRY(impl_->db.prepare(sql));
    // A null ?1 makes "?1 IS NULL" true, so every status matches; a status word matches that
    // status only.
    const sql::Value status = filter ? sql::Value{word(*filter)} : sql::Value{nullptr};
    // limit and offset widen to int64 unchanged. Rows come newest-created first, with rowid
    // breaking ties.
    ZUV_TRY(stmt.bind({status, std::int64_t{limit}, std::int64_t{offset}}));
    std::vector<Item> items;
    for (;;) {
        if (!ZUV_TRY(stmt.step())) return items;
        items.push_back(ZUV_TRY(read_item(stmt)));
    }
}

// Deletes every item that is neither queued nor running. RETURNING hands back each deleted id, and
// stepping to the end collects them all.
std::expected<std::vector<std::string>, Error> Store::clear() {
    std::lock_guard lock(impl_->mutex);
    auto stmt = ZUV_TRY(impl_->db.prepare(statements::kClearItems));
    ZUV_TRY(stmt.bind({word(Status::Queued), word(Status::Running)}));
    std::vector<std::string> removed;
    while (ZUV_TRY(stmt.step())) removed.push_back(ZUV_TRY(stmt.text(0)));
    return removed;
}

std::expected<bool, Error> Store::remove(std::string_view id) {
    std::lock_guard lock(impl_->mutex);
    // Deleting by primary key changes at most one row, so a non-zero count means the item existed.
    return ZUV_TRY(impl_->db.run(statements::kDeleteItem, {id})) != 0;
}

// The lock covers only the read, and parsing happens after it is released. A missing key yields
// nullopt; stored text that is not valid JSON yields a json error instead of an exception.
std::expected<std::optional<nlohmann::json>, Error> Store::get_setting(std::string_view key) {
    std::optional<std::string> stored;
    {
        std::lock_guard lock(impl_->mutex);
        auto stmt = ZUV_TRY(impl_->db.prepare(statements::kGetSetting));
        ZUV_TRY(stmt.bind({key}));
        if (ZUV_TRY(stmt.step())) stored = ZUV_TRY(stmt.text(0));
    }
    if (!stored) return std::nullopt;
    try {
        return nlohmann::json::parse(*stored);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(Error::json(e.what()));
    }
}

std::expected<void, Error> Store::set_setting(std::string_view key, const nlohmann::json& value) {
    // Serialized before the lock is taken; the statement replaces any value already stored for the
    // key.
    const std::string text = compact_json(value);
    std::lock_guard lock(impl_->mutex);
    ZUV_TRY(impl_->db.run(statements::kSetSetting, {key, text}));
    return {};
}

}  // namespace zuv_store
