#pragma once
// The record of one download or recording, its two enumerations and their JSON forms.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zuv_store {

// What an item saves.
enum class Kind {
    Video,  // a video file with its sound
    Audio,  // an audio file
    Live,   // a recording of a live stream
};

// Where an item's job stands. Queued and Running are the active states.
enum class Status {
    Queued,    // waiting for a free slot
    Running,   // being worked on
    Done,      // finished, file saved
    Failed,    // ended with an error
    Canceled,  // stopped by the user
};

// The lower-case words used in the database and in JSON: "video", "audio", "live"; "queued", "running",
// "done", "failed", "canceled" (the page's as well: contract/records.json).
[[nodiscard]] std::string_view to_string(Kind kind) noexcept;
[[nodiscard]] std::string_view to_string(Status status) noexcept;

// The enumerator whose word equals `word` exactly (letter case counts); none for any other text.
[[nodiscard]] std::optional<Kind> parse_kind(std::string_view word) noexcept;
[[nodiscard]] std::optional<Status> parse_status(std::string_view word) noexcept;

[[nodiscard]] constexpr bool is_active(Status status) noexcept {
    return status == Status::Queued || status == Status::Running;
}

// Reads a kind from JSON (a job request's "kind"): exactly the string "video", "audio" or "live". Any other
// value gives a message naming the three accepted words, e.g.
// "unknown variant `x`, expected one of `video`, `audio`, `live`".
[[nodiscard]] std::expected<Kind, std::string> kind_from_json(const nlohmann::json& value);

// Kind and Status are written to JSON as their words (`json j = Kind::Audio;`).
template <class BasicJson>
void to_json(BasicJson& j, Kind kind) {
    j = std::string(to_string(kind));
}
template <class BasicJson>
void to_json(BasicJson& j, Status status) {
    j = std::string(to_string(status));
}

// One download or recording. A plain value: callers own their copies. Every member has an initializer,
// so designated initializers may leave any of them out.
struct Item {
    std::string id{};  // unique; made by the engine
    std::string source_url{};
    std::string title{};
    std::string author{};
    std::string thumbnail{};
    std::string platform{};
    Kind kind = Kind::Video;
    std::string quality{};
    Status status = Status::Queued;
    std::optional<std::string> file_path{};
    std::optional<std::int64_t> size_bytes{};
    std::optional<std::string> error{};  // failure message, or a note on a finished item
    std::int64_t created_at = 0;         // ms since the Unix epoch; 0: upsert_item writes the time now
    std::int64_t updated_at = 0;         // ms since the Unix epoch; upsert_item always writes the time now

    friend bool operator==(const Item&, const Item&) = default;
};

// The item's JSON form: exactly its fields as keys, in declaration order, absent optionals as null,
// kind and status as words, integers as numbers. Texts go in as they are: dump the result with
// `error_handler_t::replace` where they may hold bytes that are not UTF-8.
[[nodiscard]] nlohmann::ordered_json item_json(const Item& item);
// The same for nlohmann's conversions (`ordered_json j = item;`). Only the ordered form exists, since the
// key order is part of the format.
void to_json(nlohmann::ordered_json& j, const Item& item);

}  // namespace zuv_store
