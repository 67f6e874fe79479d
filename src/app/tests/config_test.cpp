// The compiled-in configuration as the engine's set-up reads it.

#include "zuv/desktop/config.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "zuv/desktop/engine/setup.hpp"
#include "zuv/test/tls_proxy.hpp"

namespace {

using namespace zuv_desktop;
using zuv_test::ScopedEnv;

// Written out because config's variable-name constants exist only in test builds, and the
// release-build test sets these too.
constexpr const char* kEndpointVar = "ZUV_UPDATER_ENDPOINT";
constexpr const char* kPubkeyVar = "ZUV_UPDATER_PUBKEY";

TEST(Config, OnlyTheUpdaterSection) {
    // Both variables are given no value, so an override in the environment cannot change the
    // expected section.
    const ScopedEnv endpoint(kEndpointVar, std::nullopt), pubkey(kPubkeyVar, std::nullopt);
    // Names match exactly: empty, another case, a trailing space or another name each give none.
    for (const char* section : {"", "Updater", "updater ", "window"}) {
        EXPECT_EQ(config::plugin_config(section), std::nullopt) << section;
    }
    const auto updater = config::plugin_config("updater");
    ASSERT_TRUE(updater);
    EXPECT_EQ(*updater, (nlohmann::json{{"endpoints", {std::string(config::kUpdaterEndpoint)}},
                                        {"pubkey", std::string(config::kUpdaterPubkey)}}));
}

#if ZUV_TEST_BUILD
TEST(Config, TestBuildsTakeTheUpdateServerFromTheEnvironment) {
    const std::string builtin_endpoint(config::kUpdaterEndpoint), builtin_key(config::kUpdaterPubkey);
    struct Case {
        const char* name;
        std::optional<std::string> endpoint, pubkey;
        std::string want_endpoint, want_key;
    };
    // Values are trimmed, each variable overrides on its own, and a blank, empty or non-UTF-8
    // value keeps the built-in one.
    const Case cases[] = {
        {.name = "both set",
         .endpoint = "https://127.0.0.1:4443/latest.json",
         .pubkey = "S0VZ",
         .want_endpoint = "https://127.0.0.1:4443/latest.json",
         .want_key = "S0VZ"},
        {.name = "white space trimmed",
         .endpoint = " https://127.0.0.1:4443/latest.json\n",
         .pubkey = "\tS0VZ ",
         .want_endpoint = "https://127.0.0.1:4443/latest.json",
         .want_key = "S0VZ"},
        {.name = "endpoint alone",
         .endpoint = "https://127.0.0.1:1/x/latest.json",
         .pubkey = std::nullopt,
         .want_endpoint = "https://127.0.0.1:1/x/latest.json",
         .want_key = builtin_key},
        {.name = "blank values",
         .endpoint = "  ",
         .pubkey = "",
         .want_endpoint = builtin_endpoint,
         .want_key = builtin_key},
        {.name = "not UTF-8",
         .endpoint = "https://127.0.0.1/\xff",
         .pubkey = std::nullopt,
         .want_endpoint = builtin_endpoint,
         .want_key = builtin_key},
    };
    for (const Case& c : cases) {
        const ScopedEnv endpoint(kEndpointVar, c.endpoint), pubkey(kPubkeyVar, c.pubkey);
        const auto updater = config::plugin_config("updater");
        ASSERT_TRUE(updater) << c.name;
        EXPECT_EQ((*updater)["endpoints"], nlohmann::json::array({c.want_endpoint})) << c.name;
        EXPECT_EQ((*updater)["pubkey"], c.want_key) << c.name;
    }
    // The tool manager's manifest follows the override too, so nothing asks the compiled-in host.
    const ScopedEnv endpoint(kEndpointVar, "https://127.0.0.1:4443/latest.json");
    // The manifest address keeps the override's scheme, host and port and puts ytdlp-manifest.json
    // in place of latest.json.
    EXPECT_EQ(engine::manifest_url(*config::plugin_config("updater")),
              "https://127.0.0.1:4443/ytdlp-manifest.json");
}
#else
TEST(Config, ReleaseBuildsHaveNoOverride) {
    const ScopedEnv endpoint(kEndpointVar, "https://127.0.0.1:4443/latest.json"), pubkey(kPubkeyVar, "S0VZ");
    EXPECT_EQ(*config::plugin_config("updater"),
              (nlohmann::json{{"endpoints", {std::string(config::kUpdaterEndpoint)}},
                              {"pubkey", std::string(config::kUpdaterPubkey)}}));
}
#endif

TEST(Config, ThePubkeyIsAMinisignPublicKeyFile) {
    const std::string_view key = config::kUpdaterPubkey;
    // The key must be 152 base64 characters; the buffer of that size exceeds the decoded file, and
    // length receives the size it is shrunk to.
    ASSERT_EQ(key.size(), 152u);
    std::string file(key.size(), '\0');
    std::size_t length = 0;
    // With no characters to ignore, a stray character such as a line break makes the decode fail
    // instead of returning zero.
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), key.data(),
                                key.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    file.resize(length);
    // A minisign public-key file: the comment line with the key id, a key line starting with RWS,
    // a final line break.
    EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key 683E6DD98B8923B6\nRWS")) << file;
    EXPECT_TRUE(file.ends_with("\n")) << file;
}

TEST(Config, TheWindowTitle) {
    // The em dash is checked as its three UTF-8 bytes.
    EXPECT_TRUE(config::kWindowTitle.starts_with("ZUV \xE2\x80\x94 ")) << "ZUV, a space, an em dash, a space";
    EXPECT_EQ(config::kWindowTitle.find('\n'), std::string_view::npos);
}

}  // namespace
