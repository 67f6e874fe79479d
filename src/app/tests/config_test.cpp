// The compiled-in configuration as the engine's set-up reads it.

#include <gtest/gtest.h>
#include <sodium.h>

#include "zuv/desktop/api.hpp"
#include "zuv/desktop/config.hpp"
#include "zuv/desktop/engine/setup.hpp"

namespace {

using namespace zuv_desktop;

TEST(Config, OnlyTheUpdaterSection) {
    for (const char* section : {"", "Updater", "updater ", "window"}) {
        EXPECT_EQ(config::plugin_config(section), std::nullopt) << section;
    }
    const auto updater = config::plugin_config("updater");
    ASSERT_TRUE(updater);
    EXPECT_EQ(*updater, (nlohmann::json{{"endpoints", {"https://update.zuvora.app/desktop/latest.json"}},
                                        {"pubkey", std::string(config::kUpdaterPubkey)}}));
    EXPECT_EQ(engine::manifest_url(*updater), "https://update.zuvora.app/desktop/ytdlp-manifest.json");
}

TEST(Config, ThePubkeyIsAMinisignPublicKeyFile) {
    const std::string_view key = config::kUpdaterPubkey;
    ASSERT_EQ(key.size(), 152u);
    std::string file(key.size(), '\0');
    std::size_t length = 0;
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), key.data(), key.size(),
                                nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    file.resize(length);
    EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key 683E6DD98B8923B6\nRWS")) << file;
    EXPECT_TRUE(file.ends_with("\n")) << file;
}

TEST(Config, TheWindowTitleAndThePagePolicy) {
    EXPECT_TRUE(config::kWindowTitle.starts_with("ZUV \xE2\x80\x94 ")) << "ZUV, a space, an em dash, a space";
    EXPECT_EQ(config::kWindowTitle.find('\n'), std::string_view::npos);
    EXPECT_EQ(config::kContentSecurityPolicy,
              "default-src 'self'; img-src 'self' https: data:; style-src 'self' 'unsafe-inline'; "
              "connect-src ipc: zuv://ipc; object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'");
}

TEST(Config, TheUserAgentCarriesTheVersion) {
    EXPECT_EQ(api::kUserAgent, "zuv-desktop/" + std::string(config::kVersion));
}

}  // namespace
