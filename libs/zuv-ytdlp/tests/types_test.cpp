/*
 * Checks the text side of the zuv_ytdlp types: quality and audio-format words are read only in
 * their exact lowercase spelling, and a refused word gets an error that quotes it and lists every
 * accepted word. Each error kind is rendered by `text` into a fixed sentence with its fields
 * placed in order.
 */
#include "zuv/ytdlp/types.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

using namespace zuv_ytdlp;
using run::AudioFormat;
using run::Quality;

// Each case pairs a word with the quality it must read as, or with none when it must be refused.
// "1080p", "MAX", the empty word and " 720" show that no suffix, case change or leading space is
// tolerated.
TEST(Words, QualityReadsOnlyExactWords) {
    struct Case {
        const char* word;
        std::optional<Quality> expected;
    };
    const Case cases[] = {
        {.word = "max", .expected = Quality::Max},  {.word = "1080", .expected = Quality::P1080},
        {.word = "720", .expected = Quality::P720}, {.word = "480", .expected = Quality::P480},
        {.word = "360", .expected = Quality::P360}, {.word = "1080p", .expected = std::nullopt},
        {.word = "MAX", .expected = std::nullopt},  {.word = "", .expected = std::nullopt},
        {.word = " 720", .expected = std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = run::quality_from_word(c.word);
        EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.word;
        // Skipping on a mismatch keeps the checks below from dereferencing an absent value or
        // reading the error of a present one.
        if (got.has_value() != c.expected.has_value()) continue;
        if (c.expected) {
            EXPECT_EQ(*got, *c.expected) << c.word;
        } else {
            // The refusal quotes the word back in backticks and lists the five accepted words in a
            // fixed order, with `max` first.
            EXPECT_EQ(got.error(), std::string("unknown variant `") + c.word +
                                       "`, expected one of `max`, `1080`, `720`, `480`, `360`")
                << c.word;
        }
    }
}

// Audio formats follow the same rule: "MP3" is refused. `word` gives back the exact spelling the
// reader accepts, so Opus goes to "opus" and reads back as Opus.
TEST(Words, AudioFormatReadsOnlyExactWords) {
    EXPECT_EQ(run::audio_format_from_word("mp3"), AudioFormat::Mp3);
    EXPECT_EQ(run::audio_format_from_word("m4a"), AudioFormat::M4a);
    EXPECT_EQ(run::audio_format_from_word("opus"), AudioFormat::Opus);
    EXPECT_EQ(run::audio_format_from_word("MP3").error(),
              "unknown variant `MP3`, expected one of `mp3`, `m4a`, `opus`");
    EXPECT_EQ(run::word(AudioFormat::Opus), "opus");
}

// Two-field errors are checked for order. Refused{"1","2"} must read "refusing yt-dlp 1: 2 is
// already installed", and Checksum puts expected before got. Http is its message alone, and an
// io_error reads as strerror of its errno.
TEST(ErrorText, EveryCaseFillsItsPlaceholdersInOrder) {
    struct Case {
        Error error;
        std::string expected;
    };
    const Case cases[] = {
        {.error = error::NoBuild{}, .expected = "no yt-dlp build for this platform"},
        {.error = error::Signature{"bad"}, .expected = "yt-dlp manifest signature check failed: bad"},
        {.error = error::BadManifest{"x"}, .expected = "invalid yt-dlp manifest: x"},
        {.error = error::Refused{"1", "2"}, .expected = "refusing yt-dlp 1: 2 is already installed"},
        {.error = error::Checksum{"AB", "cd"}, .expected = "yt-dlp sha256 mismatch: expected AB, got cd"},
        {.error = error::BadArchive{"y"}, .expected = "bad yt-dlp archive: y"},
        {.error = error::Smoke{"z"}, .expected = "downloaded yt-dlp does not run: z"},
        {.error = error::InvalidRequest{"w"}, .expected = "invalid request: w"},
        {.error = error::Failed{"no file saved", "the log"},
         .expected = "yt-dlp failed (no file saved): the log"},
        {.error = error::Cancelled{}, .expected = "cancelled"},
        {.error = error::Http{"timed out"}, .expected = "timed out"},
        {.error = io_error(ENOENT), .expected = std::strerror(ENOENT)},
    };
    // The expected text is streamed with any failure, so a failing case is easy to name.
    for (const auto& c : cases) EXPECT_EQ(text(c.error), c.expected) << c.expected;
}

}  // namespace
