/*
 * Converts between the contract's words and the Quality and AudioFormat enumerations, gives each
 * quality's height limit, and turns every Error alternative into a message for the user. The word
 * arrays are indexed by enumerator value, so the position that find_word returns is cast straight
 * to the enum. A static_assert ties the arrays' contents and order to the contract's lists at
 * compile time.
 */
#include "zuv/ytdlp/types.hpp"

#include <array>
#include <cstring>

#include "zuv/base/files.hpp"
#include "zuv/base/overload.hpp"
#include "zuv/base/try.hpp"
#include "zuv/contract/records.hpp"

namespace zuv_ytdlp::run {
namespace {

namespace qualities = zuv_contract::qualities;
namespace audio_formats = zuv_contract::audio_formats;

// In the order of the enumerations, which is the page's (contract/records.json).
constexpr std::array<std::string_view, 5> quality_words{qualities::kMax, qualities::k1080, qualities::k720,
                                                        qualities::k480, qualities::k360};
constexpr std::array<std::string_view, 3> audio_words{audio_formats::kMp3, audio_formats::kM4a,
                                                      audio_formats::kOpus};
// A contract list that is reordered or extended stops the build here, instead of silently mapping
// a word to the wrong enumerator.
static_assert(quality_words == zuv_contract::kQualities && audio_words == zuv_contract::kAudioFormats);

// The word's position in the list, or the reader's text naming every accepted word.
template <std::size_t N>
std::expected<std::size_t, std::string> find_word(const std::array<std::string_view, N>& words,
                                                  std::string_view word) {
    // Words are compared exactly and case-sensitively. With no match, the message lists every
    // accepted word in array order, each in backticks, separated by ", ".
    for (std::size_t i = 0; i < N; ++i) {
        if (words[i] == word) return i;
    }
    std::string message = "unknown variant `" + std::string(word) + "`, expected one of ";
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) message += ", ";
        message += "`" + std::string(words[i]) + "`";
    }
    return std::unexpected(std::move(message));
}

template <typename E>
std::expected<E, std::string> as_enum(std::expected<std::size_t, std::string> index) {
    // ZUV_TRY passes a not-found message through unchanged. A found index becomes the enumerator
    // with that value, so the array order must match the enumeration.
    return static_cast<E>(ZUV_TRY(std::move(index)));
}

}  // namespace

std::expected<Quality, std::string> quality_from_word(std::string_view word) {
    return as_enum<Quality>(find_word(quality_words, word));
}

std::expected<AudioFormat, std::string> audio_format_from_word(std::string_view word) {
    return as_enum<AudioFormat>(find_word(audio_words, word));
}

// Max has no limit and gives nullopt, which video_selector turns into a chain without height
// filters.
std::optional<unsigned> height(Quality quality) {
    switch (quality) {
        case Quality::Max:
            return std::nullopt;
        case Quality::P1080:
            return 1080;
        case Quality::P720:
            return 720;
        case Quality::P480:
            return 480;
        case Quality::P360:
            return 360;
    }
    // Reached only for a value outside the enumerators; it is treated like Max.
    return std::nullopt;
}

std::string_view word(AudioFormat format) {
    // at throws std::out_of_range for a value outside the array instead of reading past its end.
    return audio_words.at(static_cast<std::size_t>(format));
}

}  // namespace zuv_ytdlp::run

namespace zuv_ytdlp {

// Each Error alternative gets its own wording. Http and Io already carry their full text, and
// Failed shows the exit description followed by yt-dlp's error log.
std::string text(const Error& error) {
    return std::visit(
        zuv_base::Overload{
            [](const error::NoBuild&) -> std::string { return "no yt-dlp build for this platform"; },
            [](const error::Signature& e) { return "yt-dlp manifest signature check failed: " + e.text; },
            [](const error::BadManifest& e) { return "invalid yt-dlp manifest: " + e.text; },
            [](const error::Refused& e) {
                return "refusing yt-dlp " + e.version + ": " + e.newest + " is already installed";
            },
            [](const error::Checksum& e) {
                return "yt-dlp sha256 mismatch: expected " + e.expected + ", got " + e.got;
            },
            [](const error::BadArchive& e) { return "bad yt-dlp archive: " + e.text; },
            [](const error::Smoke& e) { return "downloaded yt-dlp does not run: " + e.text; },
            [](const error::InvalidRequest& e) { return "invalid request: " + e.text; },
            [](const error::Failed& e) { return "yt-dlp failed (" + e.status + "): " + e.log; },
            [](const error::Cancelled&) -> std::string { return "cancelled"; },
            [](const error::Http& e) { return e.text; },
            [](const error::Io& e) { return e.text; },
        },
        error);
}

// errno goes through an error_code, so all three overloads end in the same Io form; the text is
// the system's message for that code.
Error io_error(int errno_value) {
    return io_error(zuv_base::errno_code(errno_value));
}
Error io_error(std::error_code code) {
    return error::Io{code.message()};
}
Error io_error(std::string text) {
    return error::Io{std::move(text)};
}

}  // namespace zuv_ytdlp
