#pragma once
// Import of an older version's history and settings, which its web page kept in its own storage.
//
// The input is one JSON object (the wrapper) with up to two members: "zuv_download_history" (an array of
// entry objects, or a string holding such an array as JSON) and "zuv_desktop_settings" (an object, or a
// string holding one). Usable parts are imported, the rest is reported as malformed; nothing that is
// already stored is changed. `Store::import_legacy` runs the whole import in one transaction.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>

#include "zuv/store/error.hpp"

namespace zuv_store::legacy {

struct Imported {
    std::size_t items_added = 0;     // history rows inserted
    std::size_t settings_added = 0;  // settings rows inserted
    // True unless the wrapper is an object whose history is absent, null or an array and whose settings are
    // absent, null or an object (string members counted after they were parsed).
    bool malformed = false;

    friend bool operator==(const Imported&, const Imported&) = default;
};

// The wrapper's member `key`: null when the wrapper is no object or lacks it; for a string member the JSON
// value its text holds, or the string itself when its text is not JSON; any other member as it is.
[[nodiscard]] nlohmann::json payload(const nlohmann::json& wrapper, std::string_view key);

// An import transaction open on the store's connection, with the store's clock. Only the store makes one.
class Transaction;

// Inserts one history entry as a finished item unless its id is stored already. Returns the number of rows
// inserted: 0 for an entry without a non-empty string "id" and "url", or whose id exists; else 1.
[[nodiscard]] std::expected<std::size_t, Error> insert_item(Transaction& tx, const nlohmann::json& entry);

}  // namespace zuv_store::legacy
