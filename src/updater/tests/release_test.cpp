// Reading the release manifest once its signature has verified.

#include "zuv/desktop/updater/release.hpp"

#include <gtest/gtest.h>

namespace {

using zuv_desktop::updater::read_release;

// A digest of the accepted shape: 64 lowercase hexadecimal characters, which the reader keeps
// unchanged.
const std::string kSha(64, 'a');

// The members carry their own commas, so callers pass a comma-separated list and an empty string
// gives "{}".
std::string manifest(const std::string& members) {
    return "{" + members + "}";
}

// The four members the refusal cases show to be required, in order. `extra` is appended after the
// signature, so it must begin with its own comma.
std::string usual(const std::string& extra = {}) {
    return R"("version":"1.2.0","url":"https://downloads.zuvora.test/Zuvora.AppImage","sha256":")" + kSha +
           R"(","signature":"c2ln")" + extra;
}

TEST(Release, ReadsTheRecord) {
    const auto release =
        read_release(manifest(usual(R"(,"date":"2026-01-02","notes":"Faster.","channel":"x")")));
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->version, "1.2.0");
    EXPECT_EQ(release->date, "2026-01-02");
    EXPECT_EQ(release->notes, "Faster.");
    EXPECT_EQ(release->url, "https://downloads.zuvora.test/Zuvora.AppImage");
    EXPECT_EQ(release->sha256, kSha);
    EXPECT_EQ(release->signature, "c2ln");

    // An explicit null date and an absent notes member both read as nullopt.
    const auto bare = read_release(manifest(usual(R"(,"date":null)")));
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->date, std::nullopt);
    EXPECT_EQ(bare->notes, std::nullopt);
}

// The expected values show the normalisation: uppercase hex is lowered, scheme and host are
// lowercased, the default port 443 is dropped, and "a/.." is removed from the path.
TEST(Release, NormalisesTheDigestAndTheAddress) {
    const std::string upper(64, 'F');
    const auto release = read_release(
        R"({"version":"2","url":"HTTPS://Downloads.Zuvora.TEST:443/a/../Z.AppImage","sha256":")" + upper +
        R"(","signature":"c2ln"})");
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->sha256, std::string(64, 'f'));
    EXPECT_EQ(release->url, "https://downloads.zuvora.test/Z.AppImage");
}

// Each case gives the text and a piece of the error it must produce. An empty piece matches any
// error, because find("") returns 0, so for those cases only the failure itself is checked.
TEST(Release, RefusesWhatCannotBeTrusted) {
    const std::string sig = R"(,"signature":"c2ln")";
    const std::string url = R"(,"url":"https://d.test/Z")";
    const std::string sha = R"(,"sha256":")" + kSha + R"(")";
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // "repeated key" adds a second version after usual(), so duplicates are refused rather than
    // the last one winning. "version with a letter" shows that a pre-release suffix is not a
    // version. "trailing text" shows that anything after the closing brace is refused.
    const Case cases[] = {
        {"not JSON", "{", ""},
        {"not an object", "[]", "expected struct Release"},
        {"no version", manifest(R"("x":1)" + url + sha + sig), "missing field `version`"},
        {"no url", manifest(R"("version":"1.2")" + sha + sig), "missing field `url`"},
        {"no sha256", manifest(R"("version":"1.2")" + url + sig), "missing field `sha256`"},
        {"no signature", manifest(R"("version":"1.2")" + url + sha), "missing field `signature`"},
        {"repeated key", manifest(usual(R"(,"version":"9.0.0")")), "duplicate field `version`"},
        {"version not a string", manifest(R"("version":2)" + url + sha + sig), "invalid type"},
        {"version with a letter", manifest(R"("version":"1.2.0-beta")" + url + sha + sig), "invalid version"},
        {"http address", manifest(R"("version":"1.2","url":"http://d.test/Z")" + sha + sig), "not https"},
        {"relative address", manifest(R"("version":"1.2","url":"/Z")" + sha + sig), "not a URL"},
        {"short digest", manifest(R"("version":"1.2")" + url + R"(,"sha256":"abc")" + sig), "64 hexadecimal"},
        {"digest not hex",
         manifest(R"("version":"1.2")" + url + R"(,"sha256":")" + std::string(64, 'g') + "\"" + sig),
         "64 hexadecimal"},
        {"trailing text", manifest(usual()) + "x", ""},
    };
    for (const Case& c : cases) {
        const auto release = read_release(c.text);
        // ASSERT_FALSE returns from the test at the first case that parses, so the cases after it
        // are not run.
        ASSERT_FALSE(release) << c.name;
        EXPECT_NE(release.error().find(c.error), std::string::npos) << c.name << ": " << release.error();
    }
}

}  // namespace
