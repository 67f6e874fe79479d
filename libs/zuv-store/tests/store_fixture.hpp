#pragma once
// A database file in a sandbox folder, a hand-moved clock, and direct SQL access to the same file for
// arranging and inspecting what the store itself would never write.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite.hpp"
#include "zuv/base/clock.hpp"
#include "zuv/store/store.hpp"
#include "zuv/test/support.hpp"

namespace zuv_store::testing {

inline constexpr std::int64_t kStart = 1'700'000'000'000;

// Unwraps a result the test relies on; a failure ends the test with the store's text.
template <class T>
T must(std::expected<T, Error> result, std::string_view what) {
    if (!result) throw std::runtime_error(std::string(what) + ": " + text(result.error()));
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

class StoreTest : public ::testing::Test {
  protected:
    [[nodiscard]] Options options() { return Options{.clock = clock.clock(), .busy_timeout = busy_timeout}; }

    [[nodiscard]] std::expected<Store, Error> try_open(const std::filesystem::path& file) {
        return Store::open(file, options());
    }
    [[nodiscard]] Store open(const std::filesystem::path& file) { return must(try_open(file), "open"); }
    [[nodiscard]] Store open() { return open(path); }

    // A second connection to the file, as another process would have.
    [[nodiscard]] sql::Connection raw(const std::filesystem::path& file) {
        return must(sql::Connection::open(file.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE),
                    "raw open");
    }
    [[nodiscard]] sql::Connection raw() { return raw(path); }

    void exec(std::string_view sql_text) {
        auto db = raw();
        must(db.exec(sql_text), sql_text);
    }

    // The first column of the first row, as text (none when there is no row or it is NULL).
    [[nodiscard]] std::optional<std::string> scalar(std::string_view query) {
        auto db = raw();
        auto stmt = must(db.prepare(query), query);
        if (!must(stmt.step(), query)) return std::nullopt;
        if (auto number = stmt.integer(0)) return std::to_string(*number);
        return must(stmt.optional_text(0), query);
    }

    zuv_test::TempDir dir{"zuv-store"};
    std::filesystem::path path = dir / "zuv.db";
    zuv_base::ManualClock clock{kStart};
    std::chrono::milliseconds busy_timeout{5000};
};

// A finished-looking item with every text field filled.
inline Item sample_item(std::string id, Status status = Status::Done, std::int64_t created_at = 0) {
    return Item{.id = id,
                .source_url = "https://example.com/watch/" + id,
                .title = "title " + id,
                .author = "author",
                .thumbnail = "https://example.com/t.jpg",
                .platform = "example",
                .kind = Kind::Video,
                .quality = "best",
                .status = status,
                .created_at = created_at};
}

inline std::vector<std::string> ids_of(const std::vector<Item>& items) {
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item.id);
    return ids;
}

}  // namespace zuv_store::testing
