#pragma once
// The store's one error type and its display text.

#include <cstdint>
#include <string>
#include <utility>

namespace zuv_store {

enum class ErrorKind {
    Sqlite,        // a failure of the database (busy, constraint, unreadable column value …)
    Json,          // a stored setting that is not valid JSON
    SchemaTooNew,  // the file's schema version is above the one this build knows
};

struct Error {
    ErrorKind kind;
    std::string message;        // Sqlite: the database's message; Json: the JSON reader's message
    std::uint32_t version = 0;  // SchemaTooNew: the stored user_version

    [[nodiscard]] static Error sqlite(std::string message) {
        return {ErrorKind::Sqlite, std::move(message), 0};
    }
    [[nodiscard]] static Error json(std::string message) { return {ErrorKind::Json, std::move(message), 0}; }
    [[nodiscard]] static Error schema_too_new(std::uint32_t version) {
        return {ErrorKind::SchemaTooNew, {}, version};
    }

    friend bool operator==(const Error&, const Error&) = default;
};

// The error's display text: "database error: {}", "invalid stored JSON: {}" or
// "database schema {} is newer than this app".
[[nodiscard]] std::string text(const Error& error);

}  // namespace zuv_store
