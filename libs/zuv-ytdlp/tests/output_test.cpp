/*
 * Tests the reading of yt-dlp's output. parse_progress turns the text after a ZUVP marker into a
 * Progress holding a phase, the bytes downloaded, an optional total and an optional speed.
 * LineReader takes raw bytes in pieces of any size and rebuilds the lines. It sends each progress
 * report into a bounded channel, keeps the path from the latest readable ZUVF line, and holds the
 * last kTailBytes of the ordinary lines. finish() returns an Output whose log() trims that tail.
 * The read_all helper feeds streams in small pieces, so every case also proves that lines cut
 * across feed calls are joined correctly.
 */
#include "output.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zuv_ytdlp::run;
using Channel = zuv_base::Channel<Progress>;

// Lets the optional arguments of the expected values below be written briefly.
constexpr std::optional<std::uint64_t> none = std::nullopt;

// As the cases show, a codec name gives phase 0 (video), "none" gives phase 1 (audio), and ZUVX
// post-processing gives phase 2.
Progress video(std::uint64_t downloaded, std::optional<std::uint64_t> total,
               std::optional<std::uint64_t> speed) {
    return {.total = total, .speed_bps = speed, .downloaded = downloaded, .phase = 0};
}
Progress audio(std::uint64_t downloaded, std::optional<std::uint64_t> total,
               std::optional<std::uint64_t> speed) {
    return {.total = total, .speed_bps = speed, .downloaded = downloaded, .phase = 1};
}
const Progress postprocess{.total = none, .speed_bps = none, .downloaded = 0, .phase = 2};

// try_recv returns empty once nothing is queued, so this collects every queued report without
// blocking.
std::vector<Progress> drain(Channel& channel) {
    std::vector<Progress> out;
    while (auto p = channel.try_recv()) out.push_back(*p);
    return out;
}

struct Read {
    Output output;
    std::vector<Progress> reports;
};

// Feeds the stream in pieces of `piece` bytes, so that lines also arrive cut in two.
Read read_all(std::string_view stream, std::size_t piece = 7, std::size_t capacity = 64) {
    // The channel holds at most capacity reports; later tests use a small capacity to show what
    // happens when it is full.
    auto channel = std::make_shared<Channel>(capacity);
    LineReader reader{zuv_base::Sender<Progress>(channel)};
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const auto part = stream.substr(at, piece);
        reader.feed({part.data(), part.size()});
    }
    // finish() runs before the drain, so any report sent while the last partial line is flushed is
    // collected too.
    Read result{.output = reader.finish(), .reports = {}};
    result.reports = drain(*channel);
    return result;
}

TEST(ParseProgress, ReadsTheFourValues) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<Progress> expected;
    };
    // Traced rules: a null total_bytes falls back to total_bytes_estimate, so 2500.7 becomes 2500
    // and speed 12.9 becomes 12. A total of 0 means unknown and hides the estimate, and an
    // estimate of 0 also means unknown. A speed of 0 is kept. Negative values clamp to 0, and 1e30
    // saturates to the largest uint64. The array form lists downloaded, total, estimate and speed,
    // so [10, 20, null, 30] gives 10, 20 and speed 30. Text values, duplicate keys, short arrays,
    // a missing space and trailing text all refuse the line.
    const Case cases[] = {
        {.name = "audio stream",
         .text = R"(none {"downloaded_bytes":1000,"total_bytes":4000})",
         .expected = audio(1000, 4000, none)},
        {.name = "video codec",
         .text = R"(avc1.64001F {"downloaded_bytes":1000,"total_bytes":4000})",
         .expected = video(1000, 4000, none)},
        {.name = "estimate used when total is null",
         .text =
             R"(vp9 {"downloaded_bytes":1,"total_bytes":null,"total_bytes_estimate":2500.7,"speed":12.9})",
         .expected = video(1, 2500, 12)},
        {.name = "total 0 hides the estimate",
         .text = R"(vp9 {"downloaded_bytes":1,"total_bytes":0,"total_bytes_estimate":2500})",
         .expected = video(1, none, none)},
        {.name = "estimate 0", .text = R"(vp9 {"total_bytes_estimate":0})", .expected = video(0, none, none)},
        {.name = "speed 0 is a speed", .text = R"(vp9 {"speed":0})", .expected = video(0, none, 0)},
        {.name = "negative downloaded",
         .text = R"(vp9 {"downloaded_bytes":-5.5})",
         .expected = video(0, none, none)},
        {.name = "huge",
         .text = R"(vp9 {"downloaded_bytes":1e30})",
         .expected = video(18446744073709551615ull, none, none)},
        {.name = "array form", .text = R"(none [10, 20, null, 30])", .expected = audio(10, 20, 30)},
        {.name = "white space around",
         .text = "none   {\"downloaded_bytes\":3}  ",
         .expected = audio(3, none, none)},
        {.name = "other keys ignored",
         .text = R"(vp9 {"x":"text","downloaded_bytes":3})",
         .expected = video(3, none, none)},
        {.name = "no space", .text = R"(none{"downloaded_bytes":1})", .expected = std::nullopt},
        {.name = "broken json", .text = R"(none {"downloaded_bytes":1)", .expected = std::nullopt},
        {.name = "text value", .text = R"(none {"downloaded_bytes":"1"})", .expected = std::nullopt},
        {.name = "duplicate key", .text = R"(none {"speed":1,"speed":2})", .expected = std::nullopt},
        {.name = "short array", .text = R"(none [1,2,3])", .expected = std::nullopt},
        {.name = "trailing text", .text = R"(none {} x)", .expected = std::nullopt},
    };
    // Comparing the optionals also checks that refused lines give nullopt.
    for (const auto& c : cases) EXPECT_EQ(parse_progress(c.text), c.expected) << c.name;
}

TEST(LineReader, SortsMarkersFromOrdinaryLines) {
    struct Case {
        const char* name;
        std::string stream;
        std::vector<Progress> reports;
        std::string tail;
        std::optional<std::string> saved;
    };
    // Rules these cases pin down: a marker needs its space, and it may follow leading white space
    // or an "N: " fragment index. Marker lines never reach the tail, except a bare "ZUVP" with no
    // space. A ZUVF whose value is an unterminated string or not a string is dropped without
    // replacing the earlier path. Every ZUVX in a line gives one post-processing report, and
    // "WARNING:" or "ERROR:" text glued after a marker becomes its own line in the tail. CRLF and
    // blank lines are kept byte for byte.
    const Case cases[] = {
        {.name = "progress and file",
         .stream = "[info] start\nZUVP none {\"downloaded_bytes\":5}\n  ZUVF \"/d/a b.mp4\"  \n",
         .reports = {audio(5, none, none)},
         .tail = "[info] start\n",
         .saved = "/d/a b.mp4"},
        {.name = "later file wins, broken one ignored",
         .stream = "ZUVF \"/d/1.mp4\"\nZUVF \"/d/2.mp4\"\nZUVF \"/d/3.mp4\nZUVF 5\n",
         .reports = {},
         .tail = "",
         .saved = "/d/2.mp4"},
        {.name = "unreadable progress dropped",
         .stream = "ZUVP nojson\nZUVP none {broken\nZUVP\n",
         .reports = {},
         .tail = "ZUVP\n",
         .saved = {}},
        {.name = "marker letters without space",
         .stream = "ZUVPX 1\nZUVF\"x\"\n",
         .reports = {},
         .tail = "ZUVPX 1\nZUVF\"x\"\n",
         .saved = {}},
        {.name = "fragment index",
         .stream = "1: ZUVP avc1 {\"downloaded_bytes\":7}\n12: ZUVP none [1,null,null,null]\n",
         .reports = {video(7, none, none), audio(1, none, none)},
         .tail = "",
         .saved = {}},
        {.name = "index without space is ordinary",
         .stream = "1:ZUVP avc1 {}\n",
         .reports = {},
         .tail = "1:ZUVP avc1 {}\n",
         .saved = {}},
        {.name = "glued post-processing markers",
         .stream = "ZUVX MoveFilesZUVX MoveFiles\n",
         .reports = {postprocess, postprocess},
         .tail = "",
         .saved = {}},
        {.name = "error glued to a marker",
         .stream = "ZUVX ExtractAudioERROR: Postprocessing: audio conversion failed\r\n",
         .reports = {postprocess},
         .tail = "ERROR: Postprocessing: audio conversion failed\r\n",
         .saved = {}},
        {.name = "warning then error glued",
         .stream = "ZUVX MergerWARNING: slowERROR: broken\n",
         .reports = {postprocess},
         .tail = "WARNING: slow\nERROR: broken\n",
         .saved = {}},
        {.name = "blank and CRLF lines kept as read",
         .stream = "\n  \r\nabc\r\nlast without end",
         .reports = {},
         .tail = "\n  \r\nabc\r\nlast without end",
         .saved = {}},
    };
    for (const auto& c : cases) {
        // Each stream is fed byte by byte, in 7-byte pieces and in one piece, so the results must
        // not depend on where the feed boundaries fall.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.stream.size() + 1}) {
            const auto read = read_all(c.stream, piece);
            EXPECT_EQ(read.reports, c.reports) << c.name << " / " << piece;
            EXPECT_EQ(read.output.tail, c.tail) << c.name << " / " << piece;
            EXPECT_EQ(read.output.saved,
                      c.saved ? std::optional<std::filesystem::path>(*c.saved) : std::nullopt)
                << c.name << " / " << piece;
        }
    }
}

TEST(LineReader, KeepsTheLast4096BytesAndShowsACutCharacterAsReplacement) {
    std::string stream;
    // Each line is "line " plus four digits plus a newline, which is 10 bytes, so 500 lines make
    // 5000 bytes.
    for (int i = 0; i < 500; ++i) stream += "line " + std::to_string(1000 + i) + "\n";  // 5000 bytes
    ASSERT_EQ(stream.size(), 5000u);
    // An é whose first byte falls just outside the tail.
    stream.insert(5000 + 2 - kTailBytes - 1, "\xc3\xa9");
    // After inserting the two bytes, the stream is 5002 bytes and the tail starts at 5002 -
    // kTailBytes. The first byte of the é sits at 5001 - kTailBytes, one byte before the tail, so
    // the tail begins with the é's second byte standing alone.
    const auto read = read_all(stream, 100);
    ASSERT_EQ(read.output.tail.size(), kTailBytes);
    EXPECT_EQ(read.output.tail, stream.substr(stream.size() - kTailBytes));
    // log() shows that lone byte as the three-byte UTF-8 replacement character instead of passing
    // invalid UTF-8 on.
    EXPECT_TRUE(read.output.log().starts_with("\xef\xbf\xbd")) << read.output.log().substr(0, 10);
    // log() drops the final newline, so the log ends with the last line's text.
    EXPECT_TRUE(read.output.log().ends_with("line 1499"));
}

TEST(LineReader, ReadsOverlongLinesInPieces) {
    std::string stream(kMaxLineBytes, 'a');
    stream += "ZUVP none {\"downloaded_bytes\":9}\n";
    // The line of kMaxLineBytes 'a's is cut at that limit, so the tail holds only its last
    // kTailBytes 'a's with no newline added, and the marker after it is still found.
    const auto read = read_all(stream, 4096);
    // The second piece starts with the marker and counts as a line of its own.
    EXPECT_EQ(read.reports, (std::vector<Progress>{audio(9, none, none)}));
    EXPECT_EQ(read.output.tail, std::string(kTailBytes, 'a'));
}

TEST(LineReader, DropsReportsWhenTheChannelIsFullAndReadsOn) {
    std::string stream;
    for (int i = 0; i < 20; ++i) stream += "ZUVP none {\"downloaded_bytes\":" + std::to_string(i) + "}\n";
    stream += "ZUVF \"/d/file.mp4\"\nERROR: the end\n";
    // With capacity 8 and 20 reports, only reports 0 to 7 fit. Later sends are dropped rather than
    // blocking, and the ZUVF and ERROR lines after them are still read.
    const auto read = read_all(stream, 13, 8);
    ASSERT_EQ(read.reports.size(), 8u);
    EXPECT_EQ(read.reports.front(), audio(0, none, none));
    EXPECT_EQ(read.reports.back(), audio(7, none, none));
    EXPECT_EQ(read.output.saved, std::filesystem::path("/d/file.mp4"));
    // Marker lines never enter the tail, so the log holds only the error line.
    EXPECT_EQ(read.output.log(), "ERROR: the end");
}

TEST(Output, LogTrimsUnicodeWhiteSpace) {
    // Leading multibyte white space, a space and a tab are trimmed. Trimming at the end stops at
    // the invalid final byte, which log() shows as the replacement character, so the no-break
    // space and newline before it stay.
    Output output{.tail = "\xe3\x80\x80 \tERROR: x\xc2\xa0\n\xff", .saved = std::nullopt};
    EXPECT_EQ(output.log(), "ERROR: x\xc2\xa0\n\xef\xbf\xbd");
    // Here multibyte white space at both ends is trimmed as well, leaving only "ok".
    output.tail = "\xe2\x80\x83 ok \xc2\x85\n";
    EXPECT_EQ(output.log(), "ok");
}

}  // namespace
