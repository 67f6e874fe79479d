#pragma once
// What the store's operations share inside the library: the connection behind its mutex, and the import
// transaction handed to the legacy entry mapping.

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "sqlite.hpp"
#include "zuv/base/clock.hpp"
#include "zuv/store/legacy.hpp"
#include "zuv/store/store.hpp"

namespace zuv_store {

struct Store::Impl {
    Impl(sql::Connection connection, Options opts) : db(std::move(connection)), options(std::move(opts)) {}

    sql::Connection db;  // used only while `mutex` is held
    std::mutex mutex;
    Options options;
};

// The compact JSON text of a stored setting (no spaces or line breaks). Bytes that are not UTF-8 are
// replaced rather than refused, so writing never throws.
[[nodiscard]] inline std::string compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Brings an open connection to the current schema version in one immediate transaction.
[[nodiscard]] std::expected<void, Error> migrate(sql::Connection& db);

// The item of a row whose columns are the full column list in order.
[[nodiscard]] std::expected<Item, Error> read_item(const sql::Statement& row);

namespace legacy {

// An open import transaction: the connection (its mutex held by the caller) and the store's clock.
class Transaction {
  public:
    Transaction(sql::Connection& connection, const zuv_base::Clock& store_clock)
        : db(connection), clock(store_clock) {}

    sql::Connection& db;
    const zuv_base::Clock& clock;
};

}  // namespace legacy
}  // namespace zuv_store
