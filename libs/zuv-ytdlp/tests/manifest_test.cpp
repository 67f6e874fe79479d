/*
 * Tests two readers of small JSON texts. read_manifest turns a text into a version plus a map of
 * named assets, each with a url, a sha256 and a kind. On failure it returns an error message that
 * names the problem. marker_json and read_marker write and read a compact object holding only the
 * "exe" field. The malformed cases fix the wording each refusal must contain, and they check that
 * no raw "[json.exception" text leaks into a message.
 */
#include "manifest.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zuv_ytdlp::install;

// Besides the required fields, this text has leading white space, an unknown "extra" key with
// nested values and an asset "size" field, so the test shows that these are skipped rather than
// refused.
constexpr const char* kGood = R"(  {"version":"2024.10.22","extra":[1,{"x":2}],
  "assets":{"linux-x64":{"url":"https://github.com/yt-dlp/yt-dlp/releases/download/2024.10.22/yt-dlp",
  "sha256":"ABCDEF","kind":"zip","size":5}}}
)";

TEST(Manifest, ReadsVersionAndAssetsIgnoringOtherKeys) {
    auto manifest = read_manifest(kGood);
    // ASSERT stops the test before an empty result is dereferenced, and streaming error() shows
    // why the parse failed.
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ(manifest->version, "2024.10.22");
    ASSERT_EQ(manifest->assets.count("linux-x64"), 1u);
    const auto& asset = manifest->assets.at("linux-x64");
    EXPECT_EQ(asset.url, "https://github.com/yt-dlp/yt-dlp/releases/download/2024.10.22/yt-dlp");
    EXPECT_EQ(asset.sha256, "ABCDEF");
    // The text "zip" in the JSON becomes Kind::Zip.
    EXPECT_EQ(asset.kind, Kind::Zip);
}

TEST(Manifest, RefusesMalformedDocuments) {
    struct Case {
        const char* name;
        const char* json;
        const char* error_part;
    };
    // Each case is a text that read_manifest must refuse, with a fragment its message must
    // contain: missing, wrongly typed and duplicated fields, an unknown kind, a top-level array,
    // and text after the first document.
    const Case cases[] = {
        {.name = "no assets", .json = R"({"version":"1"})", .error_part = "missing field `assets`"},
        {.name = "no version", .json = R"({"assets":{}})", .error_part = "missing field `version`"},
        {.name = "version not text", .json = R"({"version":1,"assets":{}})", .error_part = "invalid type"},
        {.name = "other kind",
         .json = R"({"version":"1","assets":{"linux-x64":{"url":"u","sha256":"s","kind":"tar"}}})",
         .error_part = "unknown variant `tar`"},
        {.name = "asset without url",
         .json = R"({"version":"1","assets":{"linux-x64":{"sha256":"s","kind":"file"}}})",
         .error_part = "missing field `url`"},
        {.name = "trailing text", .json = R"({"version":"1","assets":{}} x)", .error_part = "parse error"},
        {.name = "two documents", .json = R"({"version":"1","assets":{}}{})", .error_part = "parse error"},
        {.name = "duplicate version",
         .json = R"({"version":"1","version":"2","assets":{}})",
         .error_part = "duplicate field `version`"},
        {.name = "duplicate in asset",
         .json = R"({"version":"1","assets":{"a":{"url":"u","url":"v","sha256":"s","kind":"file"}}})",
         .error_part = "duplicate field `url`"},
        {.name = "array", .json = R"([])", .error_part = "invalid type"},
    };
    for (const auto& c : cases) {
        auto manifest = read_manifest(c.json);
        EXPECT_FALSE(manifest.has_value()) << c.name;
        // When the parse wrongly succeeded, error() may not be read, so the message checks are
        // skipped for that case.
        if (manifest) continue;
        EXPECT_NE(manifest.error().find(c.error_part), std::string::npos)
            << c.name << ": " << manifest.error();
        EXPECT_FALSE(manifest.error().starts_with("[json.exception")) << c.name;
    }
}

TEST(Marker, WritesCompactJsonAndReadsItBack) {
    // A quote inside exe is written back escaped, so the output stays one valid JSON object.
    EXPECT_EQ(marker_json(Marker{.exe = "yt-dlp"}), R"({"exe":"yt-dlp"})");
    EXPECT_EQ(marker_json(Marker{.exe = "a\"b"}), R"({"exe":"a\"b"})");
    // Surrounding white space, a trailing newline and other keys are all accepted; only "exe" is
    // taken.
    EXPECT_EQ(read_marker(" {\"other\":1,\"exe\":\"yt-dlp_linux\"}\n")->exe, "yt-dlp_linux");
    EXPECT_FALSE(read_marker("{}").has_value());
    // A missing "exe" and a second document after the first both give no marker.
    EXPECT_FALSE(read_marker(R"({"exe":"a"} {})").has_value());
}

}  // namespace
