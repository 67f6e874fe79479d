/*
 * Checks the engine's record readers and writers. parse_new_item and read_settings accept either a
 * JSON object or a positional array, and they refuse bad input with exact error texts. to_json
 * writes Settings, Progress and Update with every key in a fixed order. page_url trims links and
 * keeps only http ones, and format_id and parse_id turn item ids into hex text and back. Each
 * table test loops over its cases and tags every failure with the case name.
 */
#include "zuv/desktop/engine/records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "zuv/base/json.hpp"
#include "zuv/base/try.hpp"
#include "zuv/net/url.hpp"

namespace {

using namespace zuv_desktop::engine;

// The settings as the command surface reads them: from a parsed document, with its repeated keys.
std::expected<Settings, std::string> settings_from(std::string_view text) {
    // repeated_at("") supplies the keys seen twice at the root of the document, which
    // read_settings needs in order to refuse a duplicate, as the "repeated" case expects.
    const auto doc = ZUV_TRY(zuv_base::json::parse(text));
    return read_settings(doc.value, doc.repeated_at(""));
}

TEST(NewItemReader, AcceptsObjectsAndArraysWithDefaults) {
    // Only url, kind and quality are required: the unknown key extra is skipped, and the string
    // fields that are not given default to empty.
    auto minimal = parse_new_item(R"({"url":"https://a","kind":"audio","quality":"mp3","extra":{"x":[1]}})");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(minimal->url, "https://a");
    EXPECT_EQ(minimal->kind, zuv_store::Kind::Audio);
    EXPECT_EQ(minimal->quality, "mp3");
    EXPECT_EQ(minimal->title, "");
    EXPECT_EQ(minimal->platform, "");

    // An array fills fields by position, here url, kind, quality, title and author; fields past
    // the end of the array keep their defaults, so thumbnail stays empty.
    auto array = parse_new_item(R"(["https://a","live","best","Title","Author"])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->kind, zuv_store::Kind::Live);
    EXPECT_EQ(array->title, "Title");
    EXPECT_EQ(array->author, "Author");
    EXPECT_EQ(array->thumbnail, "");
}

TEST(NewItemReader, Refusals) {
    struct Case {
        const char* name;
        const char* text;
        std::string error;
    };
    // Error texts are compared whole, so any change of wording fails here; kind words match only
    // in lower case, so "Video" is refused.
    const Case cases[] = {
        {.name = "no quality", .text = R"({"url":"u","kind":"video"})", .error = "missing field `quality`"},
        {.name = "no url", .text = R"({"kind":"video","quality":"max"})", .error = "missing field `url`"},
        {.name = "repeated url",
         .text = R"({"url":"u","url":"v","kind":"video","quality":"max"})",
         .error = "duplicate field `url`"},
        {.name = "null title",
         .text = R"({"url":"u","kind":"video","quality":"max","title":null})",
         .error = "invalid type: null, expected a string"},
        {.name = "numeric quality",
         .text = R"({"url":"u","kind":"video","quality":720})",
         .error = "invalid type: integer `720`, expected a string"},
        {.name = "unknown kind",
         .text = R"({"url":"u","kind":"Video","quality":"max"})",
         .error = "unknown variant `Video`, expected one of `video`, `audio`, `live`"},
        {.name = "a string",
         .text = R"("https://a")",
         .error = "invalid type: string \"https://a\", expected struct NewItem"},
        {.name = "null", .text = "null", .error = "invalid type: null, expected struct NewItem"},
        {.name = "too long an array",
         .text = R"(["u","video","max","","","","",""])",
         .error = "invalid length 8, expected fewer elements in array"},
    };
    // ASSERT_FALSE ends the test at the first case that parses, because calling error() on a held
    // value would not be valid.
    for (const Case& c : cases) {
        auto got = parse_new_item(c.text);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
    }
    // Repeated keys that the record does not declare are skipped like any unknown key.
    EXPECT_TRUE(parse_new_item(R"({"url":"u","kind":"video","quality":"max","x":1,"x":2})"));
}

TEST(SettingsRecord, ReadAndWrite) {
    struct Case {
        const char* name;
        const char* text;
        std::string error;  // empty: read
    };
    // Both forms must give output_dir "/d" and limit 4; the limit must be a non-negative whole
    // number, so -1 and 2.5 are refused here rather than clamped.
    const Case cases[] = {
        {.name = "object", .text = R"({"output_dir":"/d","max_concurrent":4})", .error = ""},
        {.name = "array", .text = R"(["/d",4])", .error = ""},
        {.name = "no limit", .text = R"({"output_dir":"/d"})", .error = "missing field `max_concurrent`"},
        {.name = "negative",
         .text = R"({"output_dir":"/d","max_concurrent":-1})",
         .error = "invalid value: integer `-1`, expected u64"},
        {.name = "fraction",
         .text = R"({"output_dir":"/d","max_concurrent":2.5})",
         .error = "invalid type: floating point `2.5`, expected u64"},
        {.name = "repeated",
         .text = R"({"output_dir":"/d","max_concurrent":1,"max_concurrent":2})",
         .error = "duplicate field `max_concurrent`"},
        {.name = "a number", .text = "3", .error = "invalid type: integer `3`, expected struct Settings"},
    };
    for (const Case& c : cases) {
        auto got = settings_from(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            // The parentheses keep the comma inside the braced Settings from splitting the macro's
            // arguments.
            EXPECT_EQ(*got, (Settings{"/d", 4})) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
        }
    }
    // Keys come out in declaration order, output_dir before max_concurrent, not sorted.
    EXPECT_EQ(to_json(Settings{"/d", 4}).dump(), R"({"output_dir":"/d","max_concurrent":4})");
}

TEST(ProgressRecord, WritesEveryKeyInOrder) {
    Progress download;
    download.phase = Phase::Downloading;
    download.downloaded = 5;
    // Every key is written even when unset: total and elapsed_secs become null and speed_bps
    // defaults to 0.
    EXPECT_EQ(to_json(download).dump(),
              R"({"phase":"downloading","downloaded":5,"total":null,"speed_bps":0,"elapsed_secs":null})");

    Progress recording;
    recording.phase = Phase::Reconnecting;
    recording.downloaded = 1;
    recording.total = 2;
    recording.speed_bps = 3;
    recording.elapsed_secs = 4;
    EXPECT_EQ(to_json(recording).dump(),
              R"({"phase":"reconnecting","downloaded":1,"total":2,"speed_bps":3,"elapsed_secs":4})");

    // Phase values 0 to 6 map in order to these words, so reordering either the enum or this list
    // breaks the match.
    const char* words[] = {"preparing",   "connecting", "recording", "reconnecting",
                           "downloading", "audio",      "processing"};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(word(static_cast<Phase>(i)), words[i]);

    zuv_store::Item item;
    item.id = "1";
    // With no progress the update writes progress as null and embeds the item exactly as item_json
    // writes it.
    const auto update = to_json(Update{item, std::nullopt});
    EXPECT_EQ(update.dump(), R"({"item":)" + zuv_store::item_json(item).dump() + R"(,"progress":null})");
}

TEST(PageUrl, KeepsTheTrimmedTextOfHttpLinks) {
    // Two distinct refusal texts: kBadLink for a malformed or non-http link and kLongLink for one
    // the address parser finds too long.
    const std::string bad(kBadLink), longer(kLongLink);
    // Too long for the address parser (whose limit is its own test's).
    const std::string too_long = "https://site.test/" + std::string(zuv_net::kLongestUrl, 'a');
    struct Case {
        std::string name;
        std::string in;
        std::string out;  // empty: refused
        std::string refusal = {};
    };
    // Surrounding blanks, including a no-break space and a newline, are trimmed, but case is kept;
    // only http or https followed by // is accepted.
    const Case cases[] = {
        {.name = "https", .in = "https://Site.test/Path?q=1", .out = "https://Site.test/Path?q=1"},
        {.name = "blanks", .in = "\u00a0 http://site.test \n", .out = "http://site.test"},
        {.name = "upper-case scheme", .in = "HTTPS://site.test/", .out = "HTTPS://site.test/"},
        {.name = "ftp", .in = "ftp://site.test/", .out = "", .refusal = bad},
        {.name = "no scheme", .in = "site.test/v", .out = "", .refusal = bad},
        {.name = "no slashes", .in = "http:site.test", .out = "", .refusal = bad},
        {.name = "empty", .in = "", .out = "", .refusal = bad},
        {.name = "too long", .in = too_long, .out = "", .refusal = longer},
    };
    for (const Case& c : cases) {
        auto got = page_url(c.in);
        if (c.out.empty()) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.refusal) << c.name;
        } else {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(*got, c.out) << c.name;
        }
    }
}

TEST(ItemIds, FormatAndParse) {
    // ~IdNumber{0} sets every bit, and the expected 32 f digits show the id is 128 bits wide.
    const IdNumber largest = ~IdNumber{0};
    EXPECT_EQ(format_id(0x18c2f0a1b2cULL), "18c2f0a1b2c");
    EXPECT_EQ(format_id(largest), std::string(32, 'f'));
    EXPECT_EQ(parse_id(std::string(32, 'f')), largest);
    EXPECT_EQ(parse_id("18c2f0a1b2c"), IdNumber{0x18c2f0a1b2cULL});
    // Refused in turn: empty text, a leading zero, an upper-case digit, a non-hex digit, a sign,
    // and 33 digits, one more than the widest id.
    for (const char* bad : {"", "0a", "18C", "x1", "-1", "fffffffffffffffffffffffffffffffff"})
        EXPECT_EQ(parse_id(bad), std::nullopt) << bad;
}

}  // namespace
