/*
 * Wraps the SQLite C API in owning types whose failures come back as store errors. A Connection
 * owns the database handle and releases it through Close; each Statement it prepares owns its
 * prepared statement, finalized through Finalize, and keeps a non-owning pointer to the handle so
 * it can read the handle's last message. The usual order is prepare, then bind, then step or run,
 * then column reads on the current row. exec and Connection::run chain these steps for callers
 * that ignore rows.
 */
#include "sqlite.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "zuv/base/try.hpp"

namespace zuv_store::sql {
namespace {

// SQLITE_TRANSIENT without the old-style cast of its macro: SQLite copies the bound bytes.
const sqlite3_destructor_type kTransient =
    reinterpret_cast<sqlite3_destructor_type>(static_cast<std::intptr_t>(-1));

// Reads the most recent message SQLite recorded on the handle, so it has to be called before
// another call on the same handle replaces it.
Error error_of(sqlite3* db) {
    return Error::sqlite(sqlite3_errmsg(db));
}

// Gives the words used in messages for failed column reads; SQLITE_NULL and any unknown code fall
// to "null", so a NULL read by text() reports "holds null, expected text".
std::string_view storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "an integer";
        case SQLITE_FLOAT:
            return "a real";
        case SQLITE_TEXT:
            return "text";
        case SQLITE_BLOB:
            return "a blob";
        default:
            return "null";
    }
}

}  // namespace

// Runs when the owning pointer is reset or destroyed; finalizing also ends the statement's hold on
// its connection.
void Statement::Finalize::operator()(sqlite3_stmt* stmt) const noexcept {
    sqlite3_finalize(stmt);
}

// A destructor cannot report failure, and sqlite3_close_v2 never refuses: if statements remain,
// SQLite defers the close until the last one is finalized.
void Connection::Close::operator()(sqlite3* db) const noexcept {
    sqlite3_close_v2(db);
}

Error Statement::last_error() const {
    return error_of(db_);
}

// Positions count from 1: index is raised before each bind, so the first value goes to ?1 and the
// second to ?2. The first failing bind stops the loop, for example an index past the statement's
// last parameter, and earlier bindings stay in place.
std::expected<void, Error> Statement::bind(std::initializer_list<Value> values) {
    int index = 0;
    for (const Value& value : values) {
        ++index;
        int rc = SQLITE_OK;
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
            rc = sqlite3_bind_int64(stmt_.get(), index, *number);
        } else if (const auto* text = std::get_if<std::string_view>(&value)) {
            // A null data pointer would bind NULL; an empty text must stay an empty text.
            const char* data = text->data() != nullptr ? text->data() : "";
            // The 64-bit call takes the byte length, so the text need not be NUL-terminated, and
            // embedded NULs are kept.
            rc = sqlite3_bind_text64(stmt_.get(), index, data, text->size(), kTransient, SQLITE_UTF8);
        } else {
            // Only the nullptr alternative of Value reaches this branch.
            rc = sqlite3_bind_null(stmt_.get(), index);
        }
        if (rc != SQLITE_OK) return std::unexpected(last_error());
    }
    return {};
}

// Any other result, such as an expired busy timeout, a constraint failure or a trigger's RAISE,
// becomes an error carrying the handle's message.
std::expected<bool, Error> Statement::step() {
    switch (sqlite3_step(stmt_.get())) {
        case SQLITE_ROW:
            return true;
        case SQLITE_DONE:
            return false;
        default:
            return std::unexpected(last_error());
    }
}

// Steps until completion and drops every row, so a DELETE … RETURNING still deletes all its rows.
// sqlite3_changes64 counts the rows of the most recent INSERT, UPDATE or DELETE on the handle, so
// after other statements it repeats that earlier count. The first step error ends the loop through
// ZUV_TRY.
std::expected<std::int64_t, Error> Statement::run() {
    for (;;) {
        if (!ZUV_TRY(step())) return sqlite3_changes64(db_);
    }
}

// For example, a NULL in column 9 named file_path, read as text, gives "column 9 (file_path):
// holds null, expected text"; the name becomes "?" when SQLite returns none.
Error Statement::conversion_error(int column, std::string_view what) const {
    const char* name = sqlite3_column_name(stmt_.get(), column);
    return Error::sqlite("column " + std::to_string(column) + " (" + (name != nullptr ? name : "?") +
                         "): " + std::string(what));
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

// The storage class is checked first, so SQLite never converts the value: an integer read as text
// fails instead of turning into digits.
std::expected<std::string, Error> Statement::text(int column) const {
    const int type = sqlite3_column_type(stmt_.get(), column);
    if (type != SQLITE_TEXT) {
        return std::unexpected(
            conversion_error(column, "holds " + std::string(storage_class_name(type)) + ", expected text"));
    }
    // The text pointer is taken before the byte count, so the count describes the returned text.
    const auto* data = sqlite3_column_text(stmt_.get(), column);
    const int size = sqlite3_column_bytes(stmt_.get(), column);
    // A null pointer under a text storage class yields an empty string instead of building a
    // string from a null pointer.
    if (data == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

// NULL is checked first because text() would refuse it.
std::expected<std::optional<std::string>, Error> Statement::optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return ZUV_TRY(text(column));
}

// Uses the same check as text(), so a real such as 2.0 is refused, not truncated.
std::expected<std::int64_t, Error> Statement::integer(int column) const {
    const int type = sqlite3_column_type(stmt_.get(), column);
    if (type != SQLITE_INTEGER) {
        return std::unexpected(conversion_error(
            column, "holds " + std::string(storage_class_name(type)) + ", expected an integer"));
    }
    return sqlite3_column_int64(stmt_.get(), column);
}

std::expected<std::optional<std::int64_t>, Error> Statement::optional_integer(int column) const {
    if (is_null(column)) return std::nullopt;
    return ZUV_TRY(integer(column));
}

std::expected<Connection, Error> Connection::open(const std::string& filename, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(filename.c_str(), &raw, flags, nullptr);
    Connection connection(raw);  // owns the handle even when the open failed
    // Without a handle there is no connection to ask, so the message comes from the result code
    // alone.
    if (raw == nullptr) return std::unexpected(Error::sqlite(sqlite3_errstr(rc)));
    // With a handle, its own message is more specific; the Connection built above still closes
    // that handle when it is destroyed.
    if (rc != SQLITE_OK) return std::unexpected(connection.last_error());
    sqlite3_extended_result_codes(raw, 1);
    return connection;
}

Error Connection::last_error() const {
    return error_of(db_.get());
}

std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
    // After close() the handle pointer is null, so every later prepare fails with kClosedText
    // without touching SQLite.
    if (db_ == nullptr) return std::unexpected(Error::sqlite(std::string(kClosedText)));
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    // The statement is wrapped before rc is checked, so a partly prepared statement is finalized
    // on every early return.
    Statement statement(db_.get(), raw);
    if (rc != SQLITE_OK) return std::unexpected(last_error());
    // SQLite returns OK with no statement for text that is empty or holds only white space and
    // comments.
    if (raw == nullptr) return std::unexpected(Error::sqlite("no statement in the SQL text"));
    // Only spaces, tabs, CR and LF may follow the statement. "SELECT 1;\n" passes, while "SELECT
    // 1; SELECT 2" or a trailing "-- note" fails, because the rest would otherwise never run.
    if (std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail))
            .find_first_not_of(" \t\r\n") != std::string_view::npos) {
        return std::unexpected(Error::sqlite("more than one statement in the SQL text"));
    }
    return statement;
}

std::expected<std::int64_t, Error> Connection::run(std::string_view sql,
                                                   std::initializer_list<Value> values) {
    auto statement = ZUV_TRY(prepare(sql));
    ZUV_TRY(statement.bind(values));
    return statement.run();
}

// Prepares one statement at a time from the front of sql and runs it before the next is prepared.
// A later statement therefore sees what earlier ones did, such as a CREATE TABLE followed by an
// INSERT into it. A failure stops at that statement; earlier ones stay applied unless an enclosing
// transaction is rolled back.
std::expected<void, Error> Connection::exec(std::string_view sql) {
    if (db_ == nullptr) return std::unexpected(Error::sqlite(std::string(kClosedText)));
    while (!sql.empty()) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
        // Wrapped before the checks so each statement is finalized at the end of its own
        // iteration.
        Statement statement(db_.get(), raw);
        if (rc != SQLITE_OK) return std::unexpected(last_error());
        if (raw == nullptr) break;  // only white space or a comment was left
        // For "A; B" SQLite's tail points at " B", so the next pass starts at B.
        sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
        ZUV_TRY(statement.run());
    }
    return {};
}

// The count is narrowed to int; on a closed connection nothing happens.
void Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    if (db_ != nullptr) sqlite3_busy_timeout(db_.get(), static_cast<int>(timeout.count()));
}

// SQLite leaves autocommit mode while a BEGIN is in effect, so zero means a transaction is open; a
// closed connection reports none.
bool Connection::in_transaction() const {
    return db_ != nullptr && sqlite3_get_autocommit(db_.get()) == 0;
}

// Uses sqlite3_close, which refuses with an error while statements remain instead of deferring. On
// failure db_ keeps the handle, so the destructor closes it later.
std::expected<void, Error> Connection::close() {
    if (db_ == nullptr) return {};
    // Every statement is finalized by its owner, so nothing keeps the connection open.
    if (sqlite3_close(db_.get()) != SQLITE_OK) return std::unexpected(last_error());
    // Ownership is given up only after a successful close, so Close never runs on this handle
    // again. The now-null db_ is what the closed checks test.
    static_cast<void>(db_.release());
    return {};
}

}  // namespace zuv_store::sql
