/*
 * Turns yt-dlp's output bytes into progress reports, the saved file's path and a bounded tail of
 * other text. LineReader::feed splits the bytes into lines of at most kMaxLineBytes, and
 * handle_line cuts post-processing lines where other output is glued on. handle_piece then sends
 * progress to the channel, records a ZUVF path, or appends the text to the tail. parse_progress
 * reads the JSON after the codec word, and the phase is audio when that word is "none". finish
 * must come once at the end to flush a last unterminated line and hand over the Output.
 */
#include "output.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "zuv/base/ascii.hpp"
#include "zuv/base/json.hpp"
#include "zuv/base/utf8.hpp"

namespace zuv_ytdlp::run {
namespace {

namespace ascii = zuv_base::ascii;

using nlohmann::json;

constexpr std::string_view kProgress = "ZUVP ";
constexpr std::string_view kPostprocess = "ZUVX ";
constexpr std::string_view kFile = "ZUVF ";
// Where a line that begins with a post-processing marker is cut: other output glued to it.
constexpr std::array<std::string_view, 3> kGlued{"ZUVX ", "ERROR: ", "WARNING: "};
// Values of Progress.phase: video or audio from the codec word, post-processing from ZUVX lines.
constexpr std::uint8_t kPhaseVideo = 0;
constexpr std::uint8_t kPhaseAudio = 1;
constexpr std::uint8_t kPhasePostprocess = 2;

// A JSON number converted to unsigned 64 bits: fraction dropped, negatives 0, too large the maximum.
std::uint64_t to_u64(const json& number) {
    if (number.is_number_unsigned()) return number.get<std::uint64_t>();
    if (number.is_number_integer()) return std::max<std::int64_t>(number.get<std::int64_t>(), 0);
    // Floats are truncated toward zero (3.9 gives 3); NaN and negatives fail the > 0 test and give
    // 0, and 2^64 or more saturates.
    const double value = std::trunc(number.get<double>());
    if (!(value > 0)) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// One optional number: present as a value, absent (none), or of the wrong type (nothing).
using Field = std::optional<std::optional<std::uint64_t>>;

Field read_field(const json* value) {
    // Null and missing both count as absent, so "speed": null reads as no speed.
    if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>{};
    if (!value->is_number()) return std::nullopt;
    return std::optional<std::uint64_t>{to_u64(*value)};
}

// The four fields in their order, from an object or an array of exactly four values.
std::optional<std::array<std::optional<std::uint64_t>, 4>> read_raw(const json& doc) {
    static constexpr std::array<const char*, 4> keys{"downloaded_bytes", "total_bytes",
                                                     "total_bytes_estimate", "speed"};
    std::array<std::optional<std::uint64_t>, 4> fields;
    // An object may omit keys; an array must hold exactly four values in the keys' order, e.g.
    // [100,null,2000,5].
    if (!doc.is_object() && !(doc.is_array() && doc.size() == keys.size())) return std::nullopt;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const json* value = nullptr;
        if (doc.is_array()) {
            value = &doc[i];
        } else if (const auto it = doc.find(keys[i]); it != doc.end()) {
            value = &*it;
        }
        auto field = read_field(value);
        // A single field of a non-number type, such as a string, rejects the whole report.
        if (!field) return std::nullopt;
        fields[i] = *field;
    }
    return fields;
}

std::optional<std::uint64_t> nonzero(std::optional<std::uint64_t> value) {
    // A zero total counts as unknown.
    if (value && *value == 0) return std::nullopt;
    return value;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A progress marker, also after a fragment index ("1: ZUVP …"): the text after the marker.
std::optional<std::string_view> progress_text(std::string_view line) {
    std::size_t digits = 0;
    while (digits < line.size() && is_digit(line[digits])) ++digits;
    // e.g. "12: ZUVP none {…}" gives "none {…}"; digits without ": " are left in place and the
    // marker test fails.
    if (digits > 0 && line.substr(digits).starts_with(": ")) line.remove_prefix(digits + 2);
    if (!line.starts_with(kProgress)) return std::nullopt;
    return line.substr(kProgress.size());
}

// Positions in `raw` where a post-processing line is cut, after the marker at `start`.
std::vector<std::size_t> cut_points(std::string_view raw, std::size_t start) {
    std::vector<std::size_t> cuts;
    // Scanning starts one past the marker, so the line's own ZUVX is not a cut point.
    for (std::size_t at = start + 1; at < raw.size(); ++at) {
        const auto rest = raw.substr(at);
        if (std::any_of(kGlued.begin(), kGlued.end(),
                        [&](std::string_view m) { return rest.starts_with(m); })) {
            cuts.push_back(at);
        }
    }
    return cuts;
}

}  // namespace

std::optional<Progress> parse_progress(std::string_view text) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto codec = text.substr(0, space);
    // The JSON part starts at the space itself; JSON allows leading white space.
    const auto doc = zuv_base::json::parse_unique(text.substr(space));
    if (!doc) return std::nullopt;
    const auto raw = read_raw(*doc);
    if (!raw) return std::nullopt;
    const auto& [downloaded, total_bytes, estimate, speed] = *raw;
    return Progress{
        .total = total_bytes ? nonzero(total_bytes) : nonzero(estimate),
        .speed_bps = speed,
        .downloaded = downloaded.value_or(0),
        .phase = codec == "none" ? kPhaseAudio : kPhaseVideo,
    };
}

std::string Output::log() const {
    return std::string(zuv_base::utf8::trim(zuv_base::utf8::lossy(tail)));
}

void LineReader::feed(std::span<const char> bytes) {
    std::string_view rest(bytes.data(), bytes.size());
    while (!rest.empty()) {
        // Only `room` bytes are searched for a newline, so a line never grows past the limit; e.g.
        // 65530 buffered bytes plus 10 without a newline take 6, handle the full line, and start
        // the next with 4.
        const std::size_t room = kMaxLineBytes - line_.size();
        const auto newline = rest.substr(0, room).find('\n');
        const std::size_t take =
            newline == std::string_view::npos ? std::min(room, rest.size()) : newline + 1;
        line_.append(rest.substr(0, take));
        rest.remove_prefix(take);
        if (newline != std::string_view::npos || line_.size() == kMaxLineBytes) {
            handle_line(line_);
            line_.clear();
        }
    }
}

Output LineReader::finish() {
    // A stream ending without a newline still has its last line read; line_ is cleared so nothing
    // is handled twice.
    if (!line_.empty()) handle_line(line_);
    line_.clear();
    return std::move(output_);
}

void LineReader::handle_line(std::string_view raw) {
    // Only a line whose trimmed text begins with ZUVX is cut; white space before the marker stays
    // in the first piece.
    const auto trimmed = ascii::trim(raw, ascii::kWhiteSpace);
    if (!trimmed.starts_with(kPostprocess)) {
        handle_piece(raw, true);
        return;
    }
    const auto start = static_cast<std::size_t>(trimmed.data() - raw.data());
    std::size_t from = 0;
    for (const std::size_t cut : cut_points(raw, start)) {
        // e.g. "ZUVX Merger ERROR: x\n" gives "ZUVX Merger " and then "ERROR: x\n"; earlier pieces
        // have no line end, so handle_piece adds one when they go to the tail.
        handle_piece(raw.substr(from, cut - from), false);
        from = cut;
    }
    handle_piece(raw.substr(from), true);
}

// One line, or one piece of a cut line (`last` false: it had no line end of its own).
void LineReader::handle_piece(std::string_view raw, bool last) {
    const auto line = ascii::trim(raw, ascii::kWhiteSpace);
    if (const auto text = progress_text(line)) {
        // A progress line that does not parse is dropped rather than added to the tail.
        if (auto report = parse_progress(*text)) progress_.try_send(*report);
    } else if (line.starts_with(kPostprocess)) {
        progress_.try_send(Progress{
            .total = std::nullopt, .speed_bps = std::nullopt, .downloaded = 0, .phase = kPhasePostprocess});
    } else if (line.starts_with(kFile)) {
        const auto doc = zuv_base::json::parse_unique(line.substr(kFile.size()));
        // A later readable ZUVF replaces an earlier one; an unparsable or non-string value is
        // ignored.
        if (doc && doc->is_string()) output_.saved = std::filesystem::path(doc->get<std::string>());
    } else {
        // The untrimmed text goes to the tail so its own line ends are kept.
        add_to_tail(raw);
        if (!last) add_to_tail("\n");
    }
}

void LineReader::add_to_tail(std::string_view raw) {
    auto& tail = output_.tail;
    tail.append(raw);
    // Only the newest kTailBytes are kept: 4000 bytes plus 200 drops the oldest 104. A cut inside
    // a UTF-8 sequence is replaced when log converts it.
    if (tail.size() > kTailBytes) tail.erase(0, tail.size() - kTailBytes);
}

}  // namespace zuv_ytdlp::run
