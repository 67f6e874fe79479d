#include "zuv/store/legacy.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "sqlite.hpp"
#include "statements.hpp"
#include "store_impl.hpp"
#include "zuv/base/try.hpp"
#include "zuv/store/store.hpp"

namespace zuv_store::legacy {
namespace {

using nlohmann::json;

constexpr std::string_view kHistoryKey = "zuv_download_history";
constexpr std::string_view kSettingsKey = "zuv_desktop_settings";

// The older page wrote a size of exactly 50 MiB where it did not know the size.
constexpr std::int64_t kUnknownSize = 50 * 1024 * 1024;

const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A string member that is not empty.
std::optional<std::string> non_empty_string(const json& entry, std::string_view key) {
    const json* value = member(entry, key);
    if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty())
        return std::nullopt;
    return value->get<std::string>();
}

// A string member, empty text when it is absent or not a string.
std::string string_or_empty(const json& entry, std::string_view key) {
    const json* value = member(entry, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// A member written as an integer (no fraction, no exponent) from 1 to the largest signed 64-bit value.
std::optional<std::int64_t> positive_integer(const json& entry, std::string_view key) {
    const json* value = member(entry, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number < 1 || number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (value->is_number_integer()) {
        const auto number = value->get<std::int64_t>();
        return number >= 1 ? std::optional<std::int64_t>(number) : std::nullopt;
    }
    return std::nullopt;
}

Kind entry_kind(const json& entry) {
    const json* live = member(entry, "isLive");
    if (live != nullptr && live->is_boolean() && live->get<bool>()) return Kind::Live;
    const json* mode = member(entry, "mode");
    if (mode != nullptr && mode->is_string() && mode->get_ref<const std::string&>() == "audio")
        return Kind::Audio;
    return Kind::Video;
}

std::optional<std::int64_t> entry_size(const json& entry) {
    auto size = positive_integer(entry, "fileSize");
    return size == kUnknownSize ? std::nullopt : size;
}

// The conditions under which an old setting is copied, in the order they are looked at.
bool usable_output_dir(const json& value) {
    return value.is_string() && !value.get_ref<const std::string&>().empty() &&
           value.get_ref<const std::string&>().front() != '~';
}
// Written without sign, fraction or exponent: the reader keeps such a number as unsigned.
bool usable_max_concurrent(const json& value) {
    return value.is_number_unsigned() && value.get<std::uint64_t>() >= kMinConcurrent;
}
bool usable_flag(const json& value) {
    return value.is_boolean();
}

struct SettingRule {
    std::string_view key;
    bool (*usable)(const json&);
};
constexpr SettingRule kSettingRules[] = {
    {kOutputDirKey, &usable_output_dir},
    {kMaxConcurrentKey, &usable_max_concurrent},
    {"autoStartDownloads", &usable_flag},
    {"notifyOnCompletion", &usable_flag},
};

std::expected<std::size_t, Error> insert_settings(sql::Connection& db, const json& settings) {
    std::size_t added = 0;
    for (const auto& rule : kSettingRules) {
        const json* value = member(settings, rule.key);
        if (value == nullptr || !rule.usable(*value)) continue;
        const std::int64_t inserted =
            ZUV_TRY(db.run(statements::kImportSetting, {rule.key, compact_json(*value)}));
        added += static_cast<std::size_t>(inserted);
    }
    return added;
}

std::expected<std::size_t, Error> insert_history(Transaction& tx, const json& history) {
    std::size_t added = 0;
    // Last to first: where two entries share an id, the one nearer the end of the old list wins.
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        added += ZUV_TRY(insert_item(tx, *it));
    }
    return added;
}

// A member as the import reads it: a string holding JSON becomes that value, anything else stays as it is.
json resolve(json value) {
    if (!value.is_string()) return value;
    json parsed = json::parse(value.get_ref<const std::string&>(), nullptr, /*allow_exceptions=*/false);
    return parsed.is_discarded() ? value : parsed;
}

// Moves the member out of the wrapper: copying a deeply nested value would recurse once per level.
json take_payload(json& wrapper, std::string_view key) {
    if (!wrapper.is_object()) return nullptr;
    auto it = wrapper.find(key);
    return it == wrapper.end() ? json() : resolve(std::move(*it));
}

bool well_formed(const json& wrapper, const json& history, const json& settings) {
    return wrapper.is_object() && (history.is_null() || history.is_array()) &&
           (settings.is_null() || settings.is_object());
}

}  // namespace

json payload(const json& wrapper, std::string_view key) {
    const json* value = member(wrapper, key);
    return value == nullptr ? json() : resolve(json(*value));
}

std::expected<std::size_t, Error> insert_item(Transaction& tx, const json& entry) {
    const auto id = non_empty_string(entry, "id");
    const auto url = non_empty_string(entry, "url");
    if (!id || !url) return 0;
    const auto completed_at = positive_integer(entry, "completedAt");
    const std::int64_t time = completed_at ? *completed_at : tx.clock.now_ms();
    static const std::string sql = statements::with_columns(statements::kImportItem);
    const std::int64_t inserted = ZUV_TRY(tx.db.run(
        sql, {*id, *url, string_or_empty(entry, "title"), string_or_empty(entry, "author"),
              string_or_empty(entry, "thumbnail"), string_or_empty(entry, "platform"),
              to_string(entry_kind(entry)), string_or_empty(entry, "quality"), to_string(Status::Done),
              sql::nullable(non_empty_string(entry, "outputPath")), sql::nullable(entry_size(entry)), time}));
    return static_cast<std::size_t>(inserted);
}

}  // namespace zuv_store::legacy

namespace zuv_store {

std::expected<legacy::Imported, Error> Store::import_legacy(std::string_view text) {
    using nlohmann::json;
    // Text that is not JSON reads as null: no error, only malformed.
    json wrapper = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (wrapper.is_discarded()) wrapper = nullptr;
    const json history = legacy::take_payload(wrapper, legacy::kHistoryKey);
    const json settings = legacy::take_payload(wrapper, legacy::kSettingsKey);
    legacy::Imported result{.malformed = !legacy::well_formed(wrapper, history, settings)};

    // The mutex covers the whole transaction, so no other operation of this process sees it half done.
    std::lock_guard lock(impl_->mutex);
    legacy::Transaction tx(impl_->db, impl_->options.clock);
    ZUV_TRY(impl_->db.transaction("BEGIN DEFERRED", [&]() -> std::expected<void, Error> {
        if (history.is_array()) result.items_added = ZUV_TRY(legacy::insert_history(tx, history));
        if (settings.is_object())
            result.settings_added = ZUV_TRY(legacy::insert_settings(impl_->db, settings));
        return {};
    }));
    return result;
}

}  // namespace zuv_store
