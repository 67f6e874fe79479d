/*
 * Converts the engine's records to and from JSON and checks page links and item ids. New items and
 * settings are read from a parsed document by member position, and the first member that fails
 * stops the read with its error text. parse_new_item starts from raw text and goes through
 * from_text, which also passes the names the parse found repeated at the document's root. Progress
 * and updates are written as ordered objects whose absent numbers are null. Ids are written as
 * lower-case hexadecimal without leading zeros, and parse_id accepts only that spelling, so the
 * two round-trip.
 */
#include "zuv/desktop/engine/records.hpp"

#include <array>

#include "zuv/base/json.hpp"
#include "zuv/base/try.hpp"
#include "zuv/base/utf8.hpp"
#include "zuv/contract/records.hpp"
#include "zuv/net/url.hpp"

namespace zuv_desktop::engine {
namespace {

namespace json = zuv_base::json;
using json::take;

// The order of these names fixes the index of each member in the span json::members returns: s[0]
// is "url" and s[6] is "platform".
constexpr std::array<std::string_view, 7> kNewItemFields{"url",    "kind",      "quality", "title",
                                                         "author", "thumbnail", "platform"};
constexpr std::array<std::string_view, 2> kSettingsFields{"output_dir", "max_concurrent"};

// Parses the text and hands `read` the document together with the names repeated at its root (the
// path ""); a parse failure ends the call early through ZUV_TRY.
template <class Read>
auto from_text(std::string_view text, Read read) -> decltype(read(nlohmann::json(), {})) {
    const auto doc = ZUV_TRY(json::parse(text));
    return read(doc.value, doc.repeated_at(""));
}

// An absent value is written as JSON null, so its key is present either way.
nlohmann::ordered_json or_null(const std::optional<std::uint64_t>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::expected<NewItem, std::string> read_new_item(const nlohmann::json& value,
                                                  std::span<const std::string> repeated) {
    const auto s = ZUV_TRY(
        json::members(value, {"struct NewItem", kNewItemFields, json::Shapes::ObjectOrArray}, repeated));
    NewItem out;
    std::string error;
    // The && chain stops at the first take that fails, and that failure's text is left in `error`;
    // title, author, thumbnail and platform fall back to an empty string.
    const bool ok = take(json::required(s[0], "url", json::read_string), out.url, error) &&
                    take(json::required(s[1], "kind", zuv_store::kind_from_json), out.kind, error) &&
                    take(json::required(s[2], "quality", json::read_string), out.quality, error) &&
                    take(json::or_default(s[3], json::read_string, ""), out.title, error) &&
                    take(json::or_default(s[4], json::read_string, ""), out.author, error) &&
                    take(json::or_default(s[5], json::read_string, ""), out.thumbnail, error) &&
                    take(json::or_default(s[6], json::read_string, ""), out.platform, error);
    if (!ok) return std::unexpected(std::move(error));
    return out;
}

std::expected<Settings, std::string> read_settings(const nlohmann::json& value,
                                                   std::span<const std::string> repeated) {
    const auto s = ZUV_TRY(
        json::members(value, {"struct Settings", kSettingsFields, json::Shapes::ObjectOrArray}, repeated));
    Settings out;
    std::string error;
    // max_concurrent is read as any unsigned 64-bit number; nothing here checks it against a
    // range.
    const bool ok = take(json::required(s[0], "output_dir", json::read_string), out.output_dir, error) &&
                    take(json::required(s[1], "max_concurrent", json::read_u64), out.max_concurrent, error);
    if (!ok) return std::unexpected(std::move(error));
    return out;
}

std::expected<NewItem, std::string> parse_new_item(std::string_view text) {
    return from_text(
        text, [](const nlohmann::json& v, std::span<const std::string> r) { return read_new_item(v, r); });
}

// ordered_json keeps insertion order, so the keys come out in exactly this order.
nlohmann::ordered_json to_json(const Settings& settings) {
    nlohmann::ordered_json out;
    out["output_dir"] = settings.output_dir;
    out["max_concurrent"] = settings.max_concurrent;
    return out;
}

// The page's words (contract/records.json).
std::string_view word(Phase phase) noexcept {
    namespace phases = zuv_contract::phases;
    switch (phase) {
        case Phase::Preparing:
            return phases::kPreparing;
        case Phase::Connecting:
            return phases::kConnecting;
        case Phase::Recording:
            return phases::kRecording;
        case Phase::Reconnecting:
            return phases::kReconnecting;
        case Phase::Downloading:
            return phases::kDownloading;
        case Phase::Audio:
            return phases::kAudio;
        case Phase::Processing:
            return phases::kProcessing;
    }
    // Reached only by a Phase value outside the named cases, which gets the processing word.
    return phases::kProcessing;
}

nlohmann::ordered_json to_json(const Progress& progress) {
    nlohmann::ordered_json out;
    out["phase"] = word(progress.phase);
    out["downloaded"] = progress.downloaded;
    out["total"] = or_null(progress.total);
    out["speed_bps"] = progress.speed_bps;
    out["elapsed_secs"] = or_null(progress.elapsed_secs);
    return out;
}

nlohmann::ordered_json to_json(const Update& update) {
    nlohmann::ordered_json out;
    out["item"] = zuv_store::item_json(update.item);
    // An update without progress is written with "progress": null.
    out["progress"] = update.progress ? to_json(*update.progress) : nlohmann::ordered_json(nullptr);
    return out;
}

// The result is a view into the caller's text, so that text must outlive it. Text that fails to
// parse and is too long gets kLongLink; any other parse failure, or a scheme other than http or
// https, gets kBadLink.
std::expected<std::string_view, std::string> page_url(std::string_view text) {
    const std::string_view trimmed = zuv_base::utf8::trim(text);
    const auto parsed = zuv_net::parse_url(trimmed);
    if (!parsed && zuv_net::too_long_for_url(trimmed)) return std::unexpected(std::string(kLongLink));
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
        return std::unexpected(std::string(kBadLink));
    return trimmed;
}

// Takes four bits at a time from the low end and puts each digit in front. For example, 300
// (0x12c) gives "c", then "2c", then "12c". Zero is handled first because the loop would write
// nothing for it.
std::string format_id(IdNumber id) {
    if (id == 0) return "0";
    std::string out;
    for (; id != 0; id >>= 4) out.insert(out.begin(), "0123456789abcdef"[static_cast<unsigned>(id & 0xF)]);
    return out;
}

std::optional<IdNumber> parse_id(std::string_view id) noexcept {
    // Rejects empty text, more than 32 characters, upper-case digits and a leading zero (except
    // "0" itself), so each id has one spelling. For example, "12c" gives 1, then 18, then 300.
    if (id.empty() || id.size() > 32 || (id.size() > 1 && id.front() == '0')) return std::nullopt;
    IdNumber value = 0;
    for (char c : id) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a') + 10;
        } else {
            return std::nullopt;
        }
        value = (value << 4) | digit;
    }
    return value;
}

}  // namespace zuv_desktop::engine
