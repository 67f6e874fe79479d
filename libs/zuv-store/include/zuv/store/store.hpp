#pragma once
// The history store: every download and recording, and the user's settings, in one SQLite file.
//
// One `Store` owns the only connection of the process behind one mutex; every operation holds that mutex
// for its whole statement (prepare, bind, step, read every row) and for nothing else, so the store can be
// shared by reference between threads. Errors are values; the store keeps no `Item` of its own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/base/clock.hpp"
#include "zuv/store/error.hpp"
#include "zuv/store/item.hpp"
#include "zuv/store/legacy.hpp"
#include "zuv/store/settings.hpp"

namespace zuv_store {

// The error of an item whose run ended with the process (marked at open and by the engine's shutdown).
inline constexpr std::string_view kInterrupted = "interrupted";

struct Options {
    // Source of "now" for creation/change times, the repair at open and the import.
    zuv_base::Clock clock = zuv_base::Clock::system();
    // How long a statement waits for a lock held by another connection before failing.
    std::chrono::milliseconds busy_timeout{5000};
};

class Store {
  public:
    // Opens (creating when missing) the database file, switches it to write-ahead logging, brings its schema
    // to the current version and marks items left running by an earlier process as failed ("interrupted").
    // A file whose schema is newer than this build is refused and left untouched.
    [[nodiscard]] static std::expected<Store, Error> open(const std::filesystem::path& path,
                                                          Options options = {});

    // A moved-from store may only be destroyed or assigned to.
    Store(Store&&) noexcept;
    Store& operator=(Store&&) noexcept;
    ~Store();  // closes the connection

    // Closes the connection now: SQLite writes the write-ahead log back into the database file, so the
    // file alone holds everything stored. Every later operation fails; a second close does nothing.
    [[nodiscard]] std::expected<void, Error> close();

    // Inserts the item, or replaces every column of the stored item with that id except its creation time.
    // The creation time written for a new row is the item's created_at, or now when that is 0; the change
    // time written is always now.
    [[nodiscard]] std::expected<void, Error> upsert_item(const Item& item);

    // Items newest first (by creation time, then later insertion first), optionally only those of one status.
    [[nodiscard]] std::expected<std::vector<Item>, Error> list(std::uint32_t limit, std::uint32_t offset,
                                                               std::optional<Status> filter);

    // Removes every item that is not active; returns the ids of the items removed.
    [[nodiscard]] std::expected<std::vector<std::string>, Error> clear();

    // Removes the item with this id; true when there was one. (Named `remove` since `delete` is a keyword.)
    [[nodiscard]] std::expected<bool, Error> remove(std::string_view id);

    // The stored JSON value of a setting, or none when the key was never set.
    [[nodiscard]] std::expected<std::optional<nlohmann::json>, Error> get_setting(std::string_view key);

    // Stores the value as compact JSON text under the key, replacing an earlier value.
    [[nodiscard]] std::expected<void, Error> set_setting(std::string_view key, const nlohmann::json& value);

    // Imports an older version's history and settings in one transaction (see legacy.hpp). Malformed input
    // is no error; any database failure rolls the whole import back.
    [[nodiscard]] std::expected<legacy::Imported, Error> import_legacy(std::string_view text);

  private:
    struct Impl;
    explicit Store(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zuv_store
