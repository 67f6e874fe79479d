#pragma once
// The configuration compiled into the program: its names, its version, and the plug-in configuration that
// the shell and the engine read by section (the updater's release manifest and signing key).

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "zuv/contract/page.hpp"

namespace zuv_desktop::config {

// The names and the version, as the build gives them (the top CMakeLists.txt, the VERSION file).
inline constexpr std::string_view kProductName = ZUV_PRODUCT_NAME;
inline constexpr std::string_view kVersion = ZUV_VERSION;
// Sent with the program's own requests: the service's, the fetches of its answers that name no other, and
// the updater's.
inline constexpr std::string_view kUserAgent = "zuv-desktop/" ZUV_VERSION;
// Names the application data folder and the single-instance bus name.
inline constexpr std::string_view kAppId = ZUV_APP_ID;

// The updater's release manifest and the public half of the release signing key (a minisign public-key
// file in base64; the secret half is kept outside the repository).
inline constexpr std::string_view kUpdaterEndpoint = "https://update.zuvora.app/desktop/latest.json";
inline constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjgzRTZERDk4Qjg5MjNCNgpSV1MySTRtTDJXMCthTnZwMFNu"
    "T0N3ZlFxaDdhSTVSYmVyWXBCc0pzNjhueldUN3dEa0lhcGFGNgo=";

#if ZUV_TEST_BUILD
// Test builds only: these variables, when set and not blank, replace the update server's manifest address
// and key, so that tests, the local stand-in service and development runs never ask the real update host
// (which the tool manager's manifest address derives from as well). Release builds read neither.
inline constexpr std::string_view kEndpointVariable = "ZUV_UPDATER_ENDPOINT";
inline constexpr std::string_view kPubkeyVariable = "ZUV_UPDATER_PUBKEY";
#endif

// The main window: its label, its title (never the page's document title), its size and smallest size in
// logical pixels. It opens centred on the screen.
inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "ZUV \u2014 Save videos, audio and live streams";
inline constexpr int kWindowWidth = 1100;
inline constexpr int kWindowHeight = 780;
inline constexpr int kWindowMinWidth = 400;
inline constexpr int kWindowMinHeight = 480;

// The page's own origin: the scheme the shell serves it from, and its first address.
inline constexpr std::string_view kPageScheme = "zuv";
inline constexpr std::string_view kPageOrigin = "zuv://localhost/";
// The query of the page's address after the web process crashed: the page then says it was reloaded.
inline constexpr std::string_view kCrashReloadQuery = zuv_contract::kCrashReloadQuery;
// The page's content-security policy, sent with every response of the page's scheme. `zuv://ipc` is an
// origin of our own that serves nothing, so the page can connect nowhere; the command channel is a
// script-message handler, which connect-src does not govern.
inline constexpr std::string_view kContentSecurityPolicy = zuv_contract::kContentSecurityPolicy;

// One section of the plug-in configuration, or none for a section the program has not got. The only
// section is "updater": {"endpoints": [the manifest address], "pubkey": the key}.
[[nodiscard]] std::optional<nlohmann::json> plugin_config(std::string_view section);

}  // namespace zuv_desktop::config
