#pragma once
// The schema and the statement texts of the store. "{}" in a text stands for the column list (kColumns);
// `with_columns` puts it in. Texts are kept byte for byte, line breaks and indentation included.

#include <array>
#include <string>
#include <string_view>

namespace zuv_store::statements {

// Every statement naming all columns of `items` uses this list, in the table's order.
inline constexpr std::string_view kColumns =
    "id, source_url, title, author, thumbnail, platform, kind, quality, status, file_path, size_bytes, "
    "error, created_at, updated_at";

// The migrations, in order; user_version counts how many have been applied.
inline constexpr std::string_view kSchemaV1 = R"sql(
    CREATE TABLE items (
        id         TEXT PRIMARY KEY NOT NULL,
        source_url TEXT NOT NULL,
        title      TEXT NOT NULL,
        author     TEXT NOT NULL,
        thumbnail  TEXT NOT NULL,
        platform   TEXT NOT NULL,
        kind       TEXT NOT NULL CHECK (kind IN ('video','audio','live')),
        quality    TEXT NOT NULL,
        status     TEXT NOT NULL CHECK (status IN ('queued','running','done','failed','canceled')),
        file_path  TEXT,
        size_bytes INTEGER,
        error      TEXT,
        created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL
    );
    CREATE TABLE settings (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);
)sql";
inline constexpr std::array<std::string_view, 1> kMigrations{kSchemaV1};

inline constexpr std::string_view kRepairRunning =
    "UPDATE items SET status = ?1, error = ?4, updated_at = ?2 WHERE status = ?3";

inline constexpr std::string_view kUpsertItem = R"sql(INSERT INTO items ({})
                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)
                 ON CONFLICT (id) DO UPDATE SET
                    source_url = excluded.source_url, title = excluded.title,
                    author = excluded.author, thumbnail = excluded.thumbnail,
                    platform = excluded.platform, kind = excluded.kind,
                    quality = excluded.quality, status = excluded.status,
                    file_path = excluded.file_path, size_bytes = excluded.size_bytes,
                    error = excluded.error, updated_at = excluded.updated_at)sql";

inline constexpr std::string_view kListItems = R"sql(SELECT {} FROM items WHERE ?1 IS NULL OR status = ?1
             ORDER BY created_at DESC, rowid DESC LIMIT ?2 OFFSET ?3)sql";

inline constexpr std::string_view kClearItems = "DELETE FROM items WHERE status NOT IN (?1, ?2) RETURNING id";

inline constexpr std::string_view kDeleteItem = "DELETE FROM items WHERE id = ?1";

inline constexpr std::string_view kGetSetting = "SELECT value FROM settings WHERE key = ?1";

inline constexpr std::string_view kSetSetting = R"sql(INSERT INTO settings (key, value) VALUES (?1, ?2)
             ON CONFLICT (key) DO UPDATE SET value = excluded.value)sql";

inline constexpr std::string_view kImportSetting = R"sql(INSERT INTO settings (key, value) VALUES (?1, ?2)
                     ON CONFLICT (key) DO NOTHING)sql";

inline constexpr std::string_view kImportItem = R"sql(INSERT INTO items ({})
             VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,NULL,?12,?12)
             ON CONFLICT (id) DO NOTHING)sql";

// `text` with its "{}" replaced by the column list.
[[nodiscard]] inline std::string with_columns(std::string_view text) {
    std::string out(text);
    if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, kColumns);
    return out;
}

}  // namespace zuv_store::statements
