#pragma once
// The engine's records that cross the command surface and the progress event, and the small pure
// functions around them: job requests, settings, progress reports, item ids and link checks.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zuv/contract/texts.hpp"
#include "zuv/store/item.hpp"
#include "zuv/store/settings.hpp"

namespace zuv_desktop::engine {

inline constexpr std::string_view kBadLink = zuv_contract::kBadLink;  // the stand-in shell's too
inline constexpr std::string_view kLongLink = "The link is too long.";

// The page's request to start a job. Read from JSON only.
struct NewItem {
    std::string url;
    zuv_store::Kind kind = zuv_store::Kind::Video;
    std::string quality;
    std::string title;
    std::string author;
    std::string thumbnail;
    std::string platform;

    friend bool operator==(const NewItem&, const NewItem&) = default;
};

// The user's settings as the page sees them.
struct Settings {
    std::string output_dir;
    std::uint64_t max_concurrent = zuv_store::kDefaultConcurrent;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// Readers of the page's arguments: an object (keys outside the record skipped) or an array of the values
// in declared order. `repeated` lists the keys that stood twice in the argument's text (json::Document);
// a declared one is refused with "duplicate field `{}`".
[[nodiscard]] std::expected<NewItem, std::string> read_new_item(const nlohmann::json& value,
                                                                std::span<const std::string> repeated = {});
[[nodiscard]] std::expected<Settings, std::string> read_settings(const nlohmann::json& value,
                                                                 std::span<const std::string> repeated = {});
// The same from a whole JSON text (repeated keys of the top-level object refused).
[[nodiscard]] std::expected<NewItem, std::string> parse_new_item(std::string_view text);

[[nodiscard]] nlohmann::ordered_json to_json(const Settings& settings);

// What a running job is doing, as the page shows it.
enum class Phase {
    Preparing,     // getting the video tool ready
    Connecting,    // a recording looks for its stream
    Recording,     // a recording writes its stream
    Reconnecting,  // a recording lost its stream and tries again
    Downloading,   // the media (or video) file
    Audio,         // the separate audio file
    Processing,    // joining, converting or merging
};
// The phase's word in the progress event: the lower-case name ("preparing", …), as the page has it.
[[nodiscard]] std::string_view word(Phase phase) noexcept;

// One progress report of a running job.
struct Progress {
    Phase phase = Phase::Downloading;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    std::uint64_t speed_bps = 0;
    std::optional<std::uint64_t> elapsed_secs;  // recordings only

    friend bool operator==(const Progress&, const Progress&) = default;
};

// The payload of the event "download-progress": the whole item and a report, or none for a stored change.
struct Update {
    zuv_store::Item item;
    std::optional<Progress> progress;
};

inline constexpr std::string_view kProgressEvent = "download-progress";

// Keys in order; absent values as null, never left out.
[[nodiscard]] nlohmann::ordered_json to_json(const Progress& progress);
[[nodiscard]] nlohmann::ordered_json to_json(const Update& update);

// The trimmed link (a view of the input) when it parses as an absolute http or https address; kLongLink
// when the address parser refuses it for its length, else kBadLink.
[[nodiscard]] std::expected<std::string_view, std::string> page_url(std::string_view text);

// Item ids: lower-case hexadecimal of a 128-bit number of milliseconds, without prefix or leading zeros.
__extension__ typedef unsigned __int128
    IdNumber;  // NOLINT(modernize-use-using): the alias form cannot carry __extension__
[[nodiscard]] std::string format_id(IdNumber id);
// The number of an id in that exact form (at most 32 digits), else none.
[[nodiscard]] std::optional<IdNumber> parse_id(std::string_view id) noexcept;

}  // namespace zuv_desktop::engine
