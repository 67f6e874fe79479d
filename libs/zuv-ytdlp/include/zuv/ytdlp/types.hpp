#pragma once
// Records shared by the video-tool manager's installer, its runner and the download engine: what a tool
// job asks for, what a run reports and gives back, and the one error type of the whole manager.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace zuv_ytdlp::run {

// The highest video quality asked for; `Max` takes the best available.
enum class Quality : std::uint8_t { Max, P1080, P720, P480, P360 };

// The audio format of an audio-only job (the value of "--audio-format=").
enum class AudioFormat : std::uint8_t { Mp3, M4a, Opus };

// Reading from the word ("max", "1080", … / "mp3", "m4a", "opus"), exact and case-sensitive. Any other
// word gives the JSON reader's text, naming the accepted words.
[[nodiscard]] std::expected<Quality, std::string> quality_from_word(std::string_view word);
[[nodiscard]] std::expected<AudioFormat, std::string> audio_format_from_word(std::string_view word);

// The height limit of a quality in the format choice; none for `Max`.
[[nodiscard]] std::optional<unsigned> height(Quality quality);
// The value given to "--audio-format=".
[[nodiscard]] std::string_view word(AudioFormat format);

// One progress report of a tool run.
struct Progress {
    std::optional<std::uint64_t> total;      // expected size in bytes, when the tool gave one
    std::optional<std::uint64_t> speed_bps;  // current speed, when the tool gave one
    std::uint64_t downloaded = 0;            // bytes so far of the current file
    std::uint8_t phase = 0;  // 0 video (with or without sound), 1 audio-only stream, 2 post-processing

    friend bool operator==(const Progress&, const Progress&) = default;
};

// The result of a successful run.
struct Saved {
    std::filesystem::path path;  // the file the tool announced last
    std::uint64_t size = 0;      // its length on disk after the run
};

}  // namespace zuv_ytdlp::run

namespace zuv_ytdlp {

namespace error {
struct NoBuild {};
struct Signature {
    std::string text;
};
struct BadManifest {
    std::string text;
};
struct Refused {
    std::string version;
    std::string newest;
};  // the manifest's version, the text of `.newest`
struct Checksum {
    std::string expected;
    std::string got;
};  // as the manifest wrote it, as computed
struct BadArchive {
    std::string text;
};
struct Smoke {
    std::string text;
};
struct InvalidRequest {
    std::string text;
};
struct Failed {
    std::string status;
    std::string log;
};  // exit status or short reason, kept error output
struct Cancelled {};
struct Http {
    std::string text;
};  // the HTTP client's own text
struct Io {
    std::string text;
};  // the I/O error's own text (the system's message)
}  // namespace error

// The manager's error: one alternative per kind of failure, each with the texts its message carries.
using Error = std::variant<error::NoBuild, error::Signature, error::BadManifest, error::Refused,
                           error::Checksum, error::BadArchive, error::Smoke, error::InvalidRequest,
                           error::Failed, error::Cancelled, error::Http, error::Io>;

// The display text of an error.
[[nodiscard]] std::string text(const Error& error);

// I/O errors from an errno value, an error code (its message) or a component's own text.
[[nodiscard]] Error io_error(int errno_value);
[[nodiscard]] Error io_error(std::error_code code);
[[nodiscard]] Error io_error(std::string text);

}  // namespace zuv_ytdlp
