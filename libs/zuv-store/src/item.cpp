/*
 * Maps Kind and Status to and from their lower-case words, builds an Item's ordered JSON object
 * and gives Error its display text. Both directions scan the same two tables of pairs, whose words
 * come from the contract constants. Because of that, each word parses back to the enumerator that
 * printed it. kind_from_json adds error messages that list the accepted words in table order.
 */
#include "zuv/store/item.hpp"

#include <array>
#include <string>
#include <utility>

#include "zuv/contract/records.hpp"
#include "zuv/store/error.hpp"

namespace zuv_store {
namespace {

namespace contract = zuv_contract;

// The words are the page's as well (contract/records.json): one per word of the contract.
constexpr std::array<std::pair<Kind, std::string_view>, 3> kKindWords{{
    {Kind::Video, contract::kinds::kVideo},
    {Kind::Audio, contract::kinds::kAudio},
    {Kind::Live, contract::kinds::kLive},
}};
// Fails the build when the contract gains or loses a kind word without a matching row here.
static_assert(kKindWords.size() == contract::kKinds.size());

constexpr std::array<std::pair<Status, std::string_view>, 5> kStatusWords{{
    {Status::Queued, contract::statuses::kQueued},
    {Status::Running, contract::statuses::kRunning},
    {Status::Done, contract::statuses::kDone},
    {Status::Failed, contract::statuses::kFailed},
    {Status::Canceled, contract::statuses::kCanceled},
}};
static_assert(kStatusWords.size() == contract::kStatuses.size());

// Linear scan; a value missing from the table, such as an integer cast to the enum, gets an empty
// view.
template <class Enum, std::size_t N>
std::string_view word_of(const std::array<std::pair<Enum, std::string_view>, N>& words, Enum value) {
    for (const auto& [candidate, word] : words) {
        if (candidate == value) return word;
    }
    return {};
}

// Exact, case-sensitive comparison: "Video" or "video " gives none.
template <class Enum, std::size_t N>
std::optional<Enum> value_of(const std::array<std::pair<Enum, std::string_view>, N>& words,
                             std::string_view word) {
    for (const auto& [value, candidate] : words) {
        if (candidate == word) return value;
    }
    return std::nullopt;
}

// "`video`, `audio`, `live`"
std::string expected_kinds() {
    std::string list;
    // Built from kKindWords, so the message follows the table order and grows with it.
    for (const auto& [kind, word] : kKindWords) {
        if (!list.empty()) list += ", ";
        list += "`" + std::string(word) + "`";
    }
    return list;
}

// An absent optional becomes JSON null; a present one becomes its value.
template <class Optional>
nlohmann::ordered_json or_null(const Optional& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view to_string(Kind kind) noexcept {
    return word_of(kKindWords, kind);
}
std::string_view to_string(Status status) noexcept {
    return word_of(kStatusWords, status);
}

std::optional<Kind> parse_kind(std::string_view word) noexcept {
    return value_of(kKindWords, word);
}
std::optional<Status> parse_status(std::string_view word) noexcept {
    return value_of(kStatusWords, word);
}

std::expected<Kind, std::string> kind_from_json(const nlohmann::json& value) {
    // A number, for example, gives "invalid type: number, expected one of `video`, `audio`,
    // `live`".
    if (!value.is_string()) {
        return std::unexpected("invalid type: " + std::string(value.type_name()) + ", expected one of " +
                               expected_kinds());
    }
    // Taking a reference avoids a copy and is valid because the value was just checked to be a
    // string.
    const auto& word = value.get_ref<const std::string&>();
    if (auto kind = parse_kind(word)) return *kind;
    return std::unexpected("unknown variant `" + word + "`, expected one of " + expected_kinds());
}

nlohmann::ordered_json item_json(const Item& item) {
    // ordered_json keeps insertion order, so the order of the assignments below is the key order
    // of the output; reordering them changes the format.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = item.id;
    j["source_url"] = item.source_url;
    j["title"] = item.title;
    j["author"] = item.author;
    j["thumbnail"] = item.thumbnail;
    j["platform"] = item.platform;
    // Uses the to_json overloads in item.hpp, so kind and status are written as their words.
    j["kind"] = item.kind;
    j["quality"] = item.quality;
    j["status"] = item.status;
    j["file_path"] = or_null(item.file_path);
    j["size_bytes"] = or_null(item.size_bytes);
    j["error"] = or_null(item.error);
    j["created_at"] = item.created_at;
    j["updated_at"] = item.updated_at;
    return j;
}

void to_json(nlohmann::ordered_json& j, const Item& item) {
    j = item_json(item);
}

std::string text(const Error& error) {
    switch (error.kind) {
        case ErrorKind::Sqlite:
            return "database error: " + error.message;
        case ErrorKind::Json:
            return "invalid stored JSON: " + error.message;
        case ErrorKind::SchemaTooNew:
            return "database schema " + std::to_string(error.version) + " is newer than this app";
    }
    // Reached only for a kind outside the three enumerators, since the switch has no default.
    return "database error: " + error.message;
}

}  // namespace zuv_store
