/*
 * Tests the api records exchanged with the service. explain turns an HTTP status and a JSON body
 * into the sentence the page shows. to_json writes a resolve request and an info record, and
 * read_resolved and read_info read answers into records or into an error text. Most tests run a
 * table of cases, labelling each failure with its name, and compare error texts word for word.
 */
#include <gtest/gtest.h>

#include <string>

#include "zuv/desktop/api.hpp"

namespace {

using namespace zuv_desktop::api;
using nlohmann::json;

// The cases fix the order of the rules. 429 and 5xx give fixed sentences whatever the message;
// otherwise a non-empty string message, or a non-empty string standing first in a message array,
// is shown as is. Anything else gives the refusal sentence with the status, so 302 with "moved"
// shows "moved" while 101 with no body is refused.
TEST(Explain, FirstMatchingRuleGivesTheSentence) {
    struct Case {
        const char* name;
        std::uint16_t status;
        json body;
        std::string sentence;
    };
    const Case cases[] = {
        {.name = "429 ignores the message",
         .status = 429,
         .body = {{"message", "slow down"}},
         .sentence = "Too many requests. Wait a minute, then try again."},
        {.name = "503 ignores the message",
         .status = 503,
         .body = {{"message", "down"}},
         .sentence = "The server has a problem (HTTP 503). Try again later."},
        {.name = "500",
         .status = 500,
         .body = nullptr,
         .sentence = "The server has a problem (HTTP 500). Try again later."},
        {.name = "message string",
         .status = 404,
         .body = {{"message", "No such video"}},
         .sentence = "No such video"},
        {.name = "message array",
         .status = 404,
         .body = {{"message", {"first", "second"}}},
         .sentence = "first"},
        {.name = "empty message",
         .status = 404,
         .body = {{"message", ""}},
         .sentence = "The server refused the request (HTTP 404)."},
        {.name = "empty array",
         .status = 404,
         .body = {{"message", json::array()}},
         .sentence = "The server refused the request (HTTP 404)."},
        {.name = "array of empty first",
         .status = 404,
         .body = {{"message", {"", "x"}}},
         .sentence = "The server refused the request (HTTP 404)."},
        {.name = "array of number first",
         .status = 404,
         .body = {{"message", {1, "x"}}},
         .sentence = "The server refused the request (HTTP 404)."},
        {.name = "message of another type",
         .status = 400,
         .body = {{"message", {{"a", "b"}}}},
         .sentence = "The server refused the request (HTTP 400)."},
        {.name = "body not an object",
         .status = 403,
         .body = "message",
         .sentence = "The server refused the request (HTTP 403)."},
        {.name = "3xx with a message", .status = 302, .body = {{"message", "moved"}}, .sentence = "moved"},
        {.name = "1xx without body",
         .status = 101,
         .body = nullptr,
         .sentence = "The server refused the request (HTTP 101)."},
    };
    for (const Case& c : cases) EXPECT_EQ(explain(c.status, c.body), c.sentence) << c.name;
}

// Keys come out in field order, not sorted, with no spaces, and audio_format is written as
// audioFormat; the result is compared with text directly, whereas Info's is dumped first.
TEST(ResolveReq, WritesCompactJsonInKeyOrder) {
    // The ampersand and double quotes show that only the quotes are escaped, as \".
    const std::string page = "https://site/watch?v=1&t=\"2\"";
    EXPECT_EQ(
        to_json(ResolveReq{.url = page, .mode = "auto", .quality = "720", .audio_format = "best"}),
        R"({"url":"https://site/watch?v=1&t=\"2\"","mode":"auto","quality":"720","audioFormat":"best"})");
}

TEST(Resolved, ReadsPresentAbsentAndNullOptionals) {
    // With only the two required keys, every optional member must equal a default Resolved's none.
    auto minimal = read_resolved(json{{"url", "https://m/1"}, {"direct", true}});
    ASSERT_TRUE(minimal) << minimal.error();
    Resolved expected;
    expected.url = "https://m/1";
    expected.direct = true;
    EXPECT_EQ(*minimal, expected) << "every optional is none";

    // A relative url and an empty ext are kept as given, and an empty backupUrls reads as an empty
    // vector, not none. "Url" is ignored although only its case differs, so keys match exactly and
    // its number raises no type error.
    auto full = read_resolved(json::parse(R"({
        "url": "/relative", "direct": false, "backupUrls": [], "audioUrl": "https://a",
        "headers": {"Referer": "https://r"}, "audioHeaders": {}, "sourceUrl": "https://page", "ext": "",
        "unknown": {"anything": [1, 2]}, "Url": 5})"));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->url, "/relative");
    EXPECT_FALSE(full->direct);
    EXPECT_EQ(full->backup_urls, std::vector<std::string>{}) << "an empty array is present and empty";
    EXPECT_EQ(full->audio_url, "https://a");
    EXPECT_EQ(full->headers, (std::map<std::string, std::string>{{"Referer", "https://r"}}));
    EXPECT_EQ(full->audio_headers, (std::map<std::string, std::string>{}));
    EXPECT_EQ(full->source_url, "https://page");
    EXPECT_EQ(full->ext, "");

    // A null optional reads as none, like an absent key.
    auto nulls = read_resolved(
        json::parse(R"({"url":"u","direct":true,"backupUrls":null,"headers":null,"ext":null})"));
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_EQ(nulls->backup_urls, std::nullopt);
    EXPECT_EQ(nulls->headers, std::nullopt);
    EXPECT_EQ(nulls->ext, std::nullopt);
}

TEST(Resolved, RefusesWrongShapes) {
    struct Case {
        const char* name;
        json data;
        std::string error;
    };
    // A positional array is refused in place of an object, and "true" is not taken as a boolean.
    // One bad entry in a header map or backup list refuses the whole record.
    const Case cases[] = {
        {.name = "data null", .data = nullptr, .error = "invalid type: null, expected struct Resolved"},
        {.name = "data number", .data = 3, .error = "invalid type: integer `3`, expected struct Resolved"},
        {.name = "array form",
         .data = {"u", true},
         .error = "invalid type: sequence, expected struct Resolved"},
        {.name = "no direct", .data = {{"url", "u"}}, .error = "missing field `direct`"},
        {.name = "no url", .data = {{"direct", true}}, .error = "missing field `url`"},
        {.name = "direct as string",
         .data = {{"url", "u"}, {"direct", "true"}},
         .error = "invalid type: string \"true\", expected a boolean"},
        {.name = "url null",
         .data = {{"url", nullptr}, {"direct", true}},
         .error = "invalid type: null, expected a string"},
        {.name = "header not a string",
         .data = {{"url", "u"}, {"direct", true}, {"headers", {{"a", "b"}, {"c", 1}}}},
         .error = "invalid type: integer `1`, expected a string"},
        {.name = "backup not a string",
         .data = {{"url", "u"}, {"direct", true}, {"backupUrls", {"a", nullptr}}},
         .error = "invalid type: null, expected a string"},
    };
    for (const Case& c : cases) {
        auto got = read_resolved(c.data);
        // ASSERT_FALSE ends the test at the first case that reads, before error() is called on a
        // success.
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
    }
}

TEST(Info, ReadsAndWritesForThePage) {
    // is_live reads as false when absent but is refused when null, while a null author reads as
    // none.
    auto minimal = read_info(json{{"title", "T"}, {"platform", "P"}});
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(minimal->author, std::nullopt);
    EXPECT_FALSE(minimal->is_live) << "absent is_live reads as false";
    // All five keys are written in a fixed order, null for each none, as is_live rather than a
    // camel-case name.
    EXPECT_EQ(to_json(*minimal).dump(),
              R"({"title":"T","author":null,"thumbnail":null,"platform":"P","is_live":false})");

    // Shuffled keys and an extra key show that output order ignores input order and extra keys are
    // dropped.
    auto full = read_info(json{{"is_live", true},
                               {"thumbnail", "https://t"},
                               {"author", "A"},
                               {"title", "T"},
                               {"platform", "P"},
                               {"extra", 1}});
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(to_json(*full).dump(),
              R"({"title":"T","author":"A","thumbnail":"https://t","platform":"P","is_live":true})");

    EXPECT_EQ(read_info(json{{"title", "T"}, {"platform", "P"}, {"is_live", nullptr}}).error(),
              "invalid type: null, expected a boolean");
    EXPECT_EQ(read_info(json{{"title", "T"}}).error(), "missing field `platform`");
    EXPECT_TRUE(read_info(json{{"title", "T"}, {"platform", "P"}, {"author", nullptr}}))
        << "null author reads as none";
}

}  // namespace
