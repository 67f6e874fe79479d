// The live answer's readers and the recorder's error texts.
#include <gtest/gtest.h>

#include <string>

#include "zuv/base/json.hpp"
#include "zuv/record/lib.hpp"

namespace json = zuv_base::json;
using zuv_record::Error;
using zuv_record::Live;
using zuv_record::Stream;
using zuv_record::StreamKind;

namespace {

// Parses the text and reads it as a Live, with the document's repeated keys.
std::expected<Live, std::string> live_of(const std::string& text) {
    // Passing the document and the root pointer "" lets read_live see keys that the parsed tree
    // has collapsed, so duplicates are refused. A parse failure comes back with "parse: " in front
    // of the parser's text.
    auto doc = json::parse(text);
    if (!doc) return std::unexpected("parse: " + doc.error());
    return zuv_record::read_live(doc->value, &*doc, "");
}

// Builds the Live a case expects. Arguments left unset mean title, nickname and quality are absent
// and there are no streams, which is how a missing or null key reads.
Live make_live(bool is_live, std::optional<std::string> title = {}, std::optional<std::string> nickname = {},
               std::optional<std::string> quality = {}, std::vector<Stream> streams = {}) {
    Live live;
    live.is_live = is_live;
    live.title = std::move(title);
    live.nickname = std::move(nickname);
    live.quality = std::move(quality);
    live.streams = std::move(streams);
    return live;
}

}  // namespace

// The cases show that both is_live and isLive are accepted, null reads as absent, key order is
// free and unknown keys are skipped. Headers come out ordered by byte value ("A" before "a" before
// "b") whatever their order in the text. The array form is read by position (is_live, title,
// nickname, quality, streams); trailing elements may be left off, and each stream may itself be an
// array of url then type.
TEST(LiveReader, ReadsEveryForm) {
    const Stream flv{.url = "http://a/x.flv", .type = StreamKind::Flv, .headers = {}};
    struct Case {
        const char* name;
        const char* text;
        Live want;
    };
    const Case cases[] = {
        {"only isLive", R"({"isLive":true})", make_live(true)},
        {"snake case, nulls as absent", R"({"is_live":false,"title":null,"nickname":null,"quality":null})",
         make_live(false)},
        {"keys in any order, unknown keys skipped",
         R"({"streams":[{"type":"flv","url":"http://a/x.flv","extra":1}],"zzz":[1,2],"title":"T","is_live":true,)"
         R"("nickname":"N","quality":"hd"})",
         make_live(true, "T", "N", "hd", {flv})},
        {"headers kept by name",
         R"({"is_live":true,"streams":[{"url":"u","type":"hls","headers":{"b":"2","A":"1","a":"3"}}]})",
         make_live(
             true, {}, {}, {},
             {Stream{.url = "u", .type = StreamKind::Hls, .headers = {{"A", "1"}, {"a", "3"}, {"b", "2"}}}})},
        {"array form, tail left off", R"([true,"T"])", make_live(true, "T")},
        {"array form, whole, streams as arrays", R"([true,null,"N",null,[["http://a/x.flv","flv"]]])",
         make_live(true, {}, "N", {}, {flv})},
        {"a repeated unknown key is no error", R"({"is_live":true,"x":1,"x":2})", make_live(true)},
    };
    for (const auto& c : cases) {
        auto got = live_of(c.text);
        // ASSERT stops here when reading failed, so *got below is only read when it holds a Live.
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

// The cases show that is_live and isLive count as one field for duplicates, and that duplicates
// are caught inside streams in both forms. Stream types match in lower case only. Null is refused
// where a sequence, map or boolean is needed, though it reads as absent for the text fields. The
// array form holds at most five elements.
TEST(LiveReader, RefusalTexts) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"title":"T"})", "missing field `is_live`"},
        {R"({"is_live":true,"isLive":true})", "duplicate field `is_live`"},
        {R"({"isLive":true,"isLive":false})", "duplicate field `is_live`"},
        {R"({"is_live":true,"title":"a","title":"b"})", "duplicate field `title`"},
        {R"({"is_live":true,"streams":[{"url":"u","url":"v","type":"flv"}]})", "duplicate field `url`"},
        {R"([true,null,null,null,[{"url":"u","type":"hls","type":"flv"}]])", "duplicate field `type`"},
        {R"({"is_live":true,"streams":[{"type":"flv"}]})", "missing field `url`"},
        {R"({"is_live":true,"streams":[{"url":"u"}]})", "missing field `type`"},
        {R"({"is_live":true,"streams":[{"url":"u","type":"HLS"}]})",
         "unknown variant `HLS`, expected `flv` or `hls`"},
        {R"({"is_live":true,"streams":[{"url":"u","type":"rtmp"}]})",
         "unknown variant `rtmp`, expected `flv` or `hls`"},
        {R"({"is_live":true,"streams":["x"]})", "invalid type: string \"x\", expected struct Stream"},
        {R"({"is_live":true,"streams":null})", "invalid type: null, expected a sequence"},
        {R"({"is_live":true,"streams":[{"url":"u","type":"flv","headers":null}]})",
         "invalid type: null, expected a map"},
        {R"({"is_live":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"is_live":null})", "invalid type: null, expected a boolean"},
        {R"({"is_live":true,"title":5})", "invalid type: integer `5`, expected a string"},
        {R"("live")", "invalid type: string \"live\", expected struct Live"},
        {R"(7)", "invalid type: integer `7`, expected struct Live"},
        {R"([])", "missing field `is_live`"},
        {R"([true,null,null,null,[],1])", "invalid length 6, expected fewer elements in array"},
        {R"([true,null,null,null,[["u"]]])", "missing field `type`"},
    };
    for (const auto& c : cases) {
        auto got = live_of(c.text);
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error(), c.error) << c.text;
    }
}

TEST(LiveReader, NestedValueKeepsItsPointer) {
    // The engine's client reads the member `data` of the answer: repeated keys below it are still seen.
    auto doc =
        json::parse(R"({"data":{"is_live":true,"streams":[{"url":"u","type":"flv"},{"url":"v","type":"hls",)"
                    R"("type":"flv"}]},"data2":{}})");
    ASSERT_TRUE(doc.has_value());
    // "/data" locates the value inside the document, so the repeated "type" keys recorded for that
    // part of the document are found.
    auto got = zuv_record::read_live(doc->value["data"], &*doc, "/data");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "duplicate field `type`");
    // Without the document the last key wins, as for any parsed value.
    auto plain = zuv_record::read_live(doc->value["data"]);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    // Stream 1 carries type hls and then flv; without the document the later one is read.
    EXPECT_EQ(plain->streams.at(1).type, StreamKind::Flv);
}

// Each kind of error has a fixed opening phrase. In these cases Ffmpeg, Write and Mp4 built with a
// folder return it from kept(), and their text ends with " (recorded segments kept in <folder>)".
TEST(RecordError, DisplayTexts) {
    const std::filesystem::path kept = "/d/live.recording";
    struct Case {
        Error error;
        const char* text;
        bool names_folder;
    };
    const Case cases[] = {
        {Error::NotLive{}, "the channel is not live", false},
        {Error::Link{"timed out"}, "cannot get the stream link: timed out", false},
        {Error::Stopped{}, "stopped before anything was recorded", false},
        {Error::Record{"the stream keeps dropping"}, "cannot record the stream: the stream keeps dropping",
         false},
        {Error::Ffmpeg{"gone", std::nullopt}, "cannot run ffmpeg: gone", false},
        {Error::Ffmpeg{"gone", kept}, "cannot run ffmpeg: gone (recorded segments kept in /d/live.recording)",
         true},
        {Error::Write{"No space left on device", std::nullopt},
         "cannot write the recording: No space left on device", false},
        {Error::Write{"No space left on device", kept},
         "cannot write the recording: No space left on device (recorded segments kept in /d/live.recording)",
         true},
        {Error::Mp4{"unreadable", kept},
         "cannot create the MP4: unreadable (recorded segments kept in /d/live.recording)", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        // names_folder marks the cases built with a folder; kept() must be empty for the rest,
        // including Ffmpeg and Write built with nullopt.
        EXPECT_EQ(c.error.kept().has_value(), c.names_folder) << c.text;
        if (c.names_folder) {
            EXPECT_EQ(*c.error.kept(), kept) << c.text;
        }
    }
    // write_error turns a system error code into a Write error that carries the code's message and
    // names no folder.
    EXPECT_EQ(zuv_record::write_error(std::make_error_code(std::errc::no_space_on_device)).text(),
              "cannot write the recording: No space left on device");
}
