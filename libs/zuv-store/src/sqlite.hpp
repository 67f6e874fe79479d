#pragma once
// A small RAII layer over the SQLite C API: a connection, prepared statements with bound values, and
// type-checked column reads. Every failure becomes a store `Error` (Sqlite) carrying SQLite's message.

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zuv/base/try.hpp"
#include "zuv/store/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zuv_store::sql {

// The failure of any use of a closed connection.
inline constexpr std::string_view kClosedText = "the database is closed";

// One bound parameter: NULL, an integer or text (copied by SQLite when bound).
using Value = std::variant<std::nullptr_t, std::int64_t, std::string_view>;

// NULL for an absent text, else the text.
[[nodiscard]] inline Value nullable(const std::optional<std::string>& text) {
    return text ? Value{std::string_view(*text)} : Value{nullptr};
}
[[nodiscard]] inline Value nullable(const std::optional<std::int64_t>& number) {
    return number ? Value{*number} : Value{nullptr};
}

class Statement {
  public:
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;
    ~Statement() = default;

    // Binds the values to ?1, ?2, … in order.
    [[nodiscard]] std::expected<void, Error> bind(std::initializer_list<Value> values);

    // Advances to the next row: true when a row is ready, false when the statement has finished.
    [[nodiscard]] std::expected<bool, Error> step();

    // Steps to the end, ignoring rows; returns the number of rows the statement changed.
    [[nodiscard]] std::expected<std::int64_t, Error> run();

    // Column reads of the current row. Each accepts only its own storage class (NULL as well for the
    // optional forms) and fails otherwise, naming the column.
    [[nodiscard]] std::expected<std::string, Error> text(int column) const;
    [[nodiscard]] std::expected<std::optional<std::string>, Error> optional_text(int column) const;
    [[nodiscard]] std::expected<std::int64_t, Error> integer(int column) const;
    [[nodiscard]] std::expected<std::optional<std::int64_t>, Error> optional_integer(int column) const;

    // A conversion failure of `column`: what it holds did not fit what was asked for.
    [[nodiscard]] Error conversion_error(int column, std::string_view what) const;

  private:
    friend class Connection;
    struct Finalize {
        void operator()(sqlite3_stmt* stmt) const noexcept;
    };
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    [[nodiscard]] Error last_error() const;
    [[nodiscard]] bool is_null(int column) const;

    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

class Connection {
  public:
    // Opens `filename` with the given SQLITE_OPEN_* flags; extended result codes are switched on.
    [[nodiscard]] static std::expected<Connection, Error> open(const std::string& filename, int flags);

    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;
    ~Connection() = default;

    // Prepares one statement; text after it is an error.
    [[nodiscard]] std::expected<Statement, Error> prepare(std::string_view sql);

    // Prepares one statement, binds `values` to ?1, ?2, … and steps it to the end; the rows it changed.
    [[nodiscard]] std::expected<std::int64_t, Error> run(std::string_view sql,
                                                         std::initializer_list<Value> values);

    // Runs every statement of `sql` in turn, ignoring rows.
    [[nodiscard]] std::expected<void, Error> exec(std::string_view sql);

    void set_busy_timeout(std::chrono::milliseconds timeout);

    // Closes the connection (the last one to a database in write-ahead logging writes the log back into
    // the file and removes it). Every later use fails with kClosedText; a second close does nothing.
    [[nodiscard]] std::expected<void, Error> close();

    // True while an explicit transaction is open.
    [[nodiscard]] bool in_transaction() const;

    // Runs `body` between `begin` ("BEGIN …") and "COMMIT". When anything after the begin fails and the
    // connection is still inside the transaction, it is rolled back (the rollback's own error ignored) and
    // the first error is returned.
    template <class Body>
    auto transaction(std::string_view begin, Body&& body) -> decltype(body()) {
        ZUV_TRY(exec(begin));
        auto result = body();
        if (result) {
            if (auto committed = exec("COMMIT"); !committed) result = std::unexpected(committed.error());
        }
        if (!result && in_transaction()) (void)exec("ROLLBACK");
        return result;
    }

  private:
    struct Close {
        void operator()(sqlite3* db) const noexcept;
    };
    explicit Connection(sqlite3* db) : db_(db) {}
    [[nodiscard]] Error last_error() const;

    std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace zuv_store::sql
