// The pure pieces of the download route: output names, fetch headers, outcomes of a fetch, progress labels
// and the reason read from the video tool's error output.

#include "routes.hpp"

#include <gtest/gtest.h>

namespace {

namespace engine = zuv_desktop::engine;
using zuv_desktop::api::Resolved;
using zuv_store::Item;
using zuv_store::Kind;
using Headers = std::map<std::string, std::string>;

TEST(Reason, TakesTheLastErrorLineWithoutAddresses) {
    struct Case {
        const char* name;
        std::string output;
        std::string fallback = "exit status 1";
        std::string reason;
    };
    // Trace of the first case: "ERROR: first" and "ERROR: second" both qualify, and the later one
    // wins even though "some tail" follows it.
    const Case cases[] = {
        {.name = "the last of several error lines",
         .output = "ERROR: first\nWARNING: w\nERROR: second\nsome tail\n",
         .reason = "second"},
        {.name = "a last line without a line break", .output = "ERROR: a\nERROR: b", .reason = "b"},
        {.name = "CR LF line ends", .output = "ERROR: one two\r\nnoise\r\n", .reason = "one two"},
        {.name = "no error line: the status",
         .output = "WARNING: w\nerror: lower case\n  ERROR: indented",
         .reason = "exit status 1"},
        {.name = "nothing at all", .output = "", .reason = "exit status 1"},
        {.name = "only addresses", .output = "ERROR: https://a.test/x  http://b.test", .reason = ""},
        {.name = "an address goes with its word; white space shrinks",
         .output = "ERROR: [site]  cannot\t\tread (see:https://a.test/x)  page\u00a0now",
         .reason = "[site] cannot read page now"},
        {.name = "the fallback is cleaned too",
         .output = "",
         .fallback = "no file  from https://a.test",
         .reason = "no file from"},
    };
    for (const Case& c : cases) EXPECT_EQ(engine::reason(c.output, c.fallback), c.reason) << c.name;
}

// The name is the cleaned title plus an extension. The answer's extension is used, lower-cased,
// only when the whole word is a known media extension; otherwise a video gets mp4. Audio takes its
// quality word when that is a media extension and mp3 otherwise, ignoring the answer. A blank
// title becomes "download", and "/" and ":" each become "_".
TEST(FileName, TitleAndExtension) {
    struct Case {
        const char* name;
        Kind kind = Kind::Video;
        std::string quality = "720";
        std::string title = "Clip";
        std::optional<std::string> ext = std::nullopt;
        std::string file;
    };
    // "oga" passes for a video item: the check is against media extensions, not the item's kind.
    // "mp4.jar" fails because the whole word must match.
    const Case cases[] = {
        {.name = "no extension in the answer", .file = "Clip.mp4"},
        {.name = "the answer's extension", .ext = "webm", .file = "Clip.webm"},
        {.name = "a media extension in capitals is written in lower case", .ext = "MKV", .file = "Clip.mkv"},
        {.name = "an audio container for a video item", .ext = "oga", .file = "Clip.oga"},
        {.name = "an empty extension gives the default", .ext = "", .file = "Clip.mp4"},
        {.name = "a launcher", .ext = "desktop", .file = "Clip.mp4"},
        {.name = "a program", .ext = "exe", .file = "Clip.mp4"},
        {.name = "an image", .ext = "AppImage", .file = "Clip.mp4"},
        {.name = "a page", .ext = "html", .file = "Clip.mp4"},
        {.name = "a media word with more after it", .ext = "mp4.jar", .file = "Clip.mp4"},
        {.name = "a title ending like a launcher",
         .title = "Cute cats.desktop",
         .ext = "",
         .file = "Cute cats.desktop.mp4"},
        {.name = "audio takes its format word",
         .kind = Kind::Audio,
         .quality = "m4a",
         .ext = "webm",
         .file = "Clip.m4a"},
        {.name = "audio with a stored word that is no media extension",
         .kind = Kind::Audio,
         .quality = "desktop",
         .file = "Clip.mp3"},
        {.name = "Unicode blanks trimmed", .title = "\u00a0 Clip \u3000", .file = "Clip.mp4"},
        {.name = "blank title", .title = " \t\u2003", .file = "download.mp4"},
        {.name = "made safe", .title = "a/b: c", .file = "a_b_ c.mp4"},
    };
    for (const Case& c : cases) {
        // Only the fields the name depends on are set; the rest of the item and the answer stay
        // default.
        const Item item{.title = c.title, .kind = c.kind, .quality = c.quality};
        Resolved answer;
        answer.ext = c.ext;
        EXPECT_EQ(engine::file_name(item, answer), c.file) << c.name;
    }
}

// The agent is "zuv-desktop/" followed by the build's version string. It is added only when no
// given key equals "User-Agent" ignoring case. Given headers pass through with their spelling
// kept.
TEST(FetchHeaders, AddTheUserAgentUnlessNamed) {
    struct Case {
        const char* name;
        std::optional<Headers> given;
        Headers sent;
    };
    const Case cases[] = {
        {.name = "no headers", .given = std::nullopt, .sent = {{"User-Agent", "zuv-desktop/" ZUV_VERSION}}},
        {.name = "others kept",
         .given = Headers{{"Referer", "r"}},
         .sent = {{"Referer", "r"}, {"User-Agent", "zuv-desktop/" ZUV_VERSION}}},
        {.name = "a named agent in any case",
         .given = Headers{{"uSeR-aGeNt", "mine"}},
         .sent = {{"uSeR-aGeNt", "mine"}}},
    };
    for (const Case& c : cases) {
        Resolved answer;
        answer.headers = c.given;
        EXPECT_EQ(engine::fetch_headers(answer), c.sent) << c.name;
    }
}

// A saved file becomes Done with its path and size and no third value. A cancellation becomes
// Canceled. When every link failed, the messages are joined with "; " after "download failed: ". A
// disk error reads as its path, ": ", then the system's message.
TEST(FetchOutput, SavedCanceledOrTheErrorText) {
    using zuv_fetch::Error;
    using Result = std::expected<zuv_fetch::Saved, Error>;
    namespace outcome = engine::outcome;
    struct Case {
        const char* name;
        Result fetched;
        engine::Outcome outcome;
    };
    // The disk case's text comes from the platform's message for ENOSPC, so it matches only where
    // that wording is "No space left on device".
    const Case cases[] = {
        {.name = "saved",
         .fetched = zuv_fetch::Saved{"/d/v.mp4", 7},
         .outcome = outcome::Done{"/d/v.mp4", 7, std::nullopt}},
        {.name = "cancelled", .fetched = std::unexpected(Error::cancelled()), .outcome = outcome::Canceled{}},
        {.name = "all links",
         .fetched = std::unexpected(Error(Error::AllLinksFailed{{"link 1: a", "link 2: b"}})),
         .outcome = outcome::Failed{engine::Failure::of("download failed: link 1: a; link 2: b")}},
        {.name = "disk",
         .fetched = std::unexpected(Error::io("/d", std::make_error_code(std::errc::no_space_on_device))),
         .outcome = outcome::Failed{engine::Failure::of("/d: No space left on device")}},
    };
    for (const Case& c : cases) EXPECT_EQ(engine::output(c.fetched), c.outcome) << c.name;
}

// The fetcher's Finished shows as Processing like its Processing phase, and its sizes and speed
// pass through unchanged.
TEST(ProgressLabels, FetcherAndToolPhases) {
    using engine::Phase;
    using FetchPhase = zuv_fetch::Phase;
    const std::pair<FetchPhase, Phase> fetch_phases[] = {{FetchPhase::Main, Phase::Downloading},
                                                         {FetchPhase::Audio, Phase::Audio},
                                                         {FetchPhase::Processing, Phase::Processing},
                                                         {FetchPhase::Finished, Phase::Processing}};
    for (const auto& [from, to] : fetch_phases) {
        const zuv_fetch::Progress report{.total = 9, .downloaded = 4, .speed_bps = 2, .phase = from};
        EXPECT_EQ(
            engine::progress_of(report),
            (engine::Progress{
                .phase = to, .downloaded = 4, .total = 9, .speed_bps = 2, .elapsed_secs = std::nullopt}))
            << static_cast<int>(from);
    }
    // The tool reports its phase as a number: 0, 1 and 2 map to Downloading, Audio and Processing.
    const std::pair<std::uint8_t, Phase> tool_phases[] = {
        {0, Phase::Downloading}, {1, Phase::Audio}, {2, Phase::Processing}};
    for (const auto& [from, to] : tool_phases) {
        const zuv_ytdlp::run::Progress report{
            .total = std::nullopt, .speed_bps = std::nullopt, .downloaded = 4, .phase = from};
        // The two missing values are treated differently: a missing tool speed becomes 0, while a
        // missing total stays empty.
        EXPECT_EQ(engine::progress_of(report), (engine::Progress{.phase = to,
                                                                 .downloaded = 4,
                                                                 .total = std::nullopt,
                                                                 .speed_bps = 0,
                                                                 .elapsed_secs = std::nullopt}))
            << static_cast<int>(from) << ": no speed reads as 0";
    }
}

}  // namespace
