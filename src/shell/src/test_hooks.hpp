#pragma once
// What a test build lets its tests change through the environment; a release build has none of it and
// reads no such variable.
//
//   ZUV_TEST_WEBDRIVER=1             the view can be driven by WebKitWebDriver (with WEBKIT_INSPECTOR_SERVER)
//   ZUV_TEST_SHUTDOWN_LIMIT_MS=N     the exit hook waits at most N ms for running jobs
//   ZUV_TEST_BWRAP=PATH              the start's check of WebKit's sandbox runs PATH in place of bubblewrap
//   ZUV_TEST_DBUS_PROXY=PATH         … and PATH in place of WebKit's D-Bus proxy (WebKit itself always runs
//                                    the two from their fixed paths: a fake makes only the check refuse)
//   ZUV_TEST_SANDBOX_LIMIT_MS=N      … and gives up after N ms
//
// The update server's address and key are replaced by the compiled-in configuration's own test
// variables (ZUV_UPDATER_ENDPOINT, ZUV_UPDATER_PUBKEY).

#include <chrono>
#include <optional>
#include <string>

namespace zuv_desktop::shell {

struct TestHooks {
    bool webdriver = false;
    std::optional<std::chrono::milliseconds> shutdown_limit;
    std::optional<std::string> bwrap;
    std::optional<std::string> dbus_proxy;
    std::optional<std::chrono::milliseconds> sandbox_limit;
};

// The hooks of this run: all off in a release build.
[[nodiscard]] TestHooks test_hooks();

// WebKit opens an unauthenticated remote inspector, through which the page and its command channel can be
// driven, whenever WEBKIT_INSPECTOR_SERVER or WEBKIT_INSPECTOR_HTTP_SERVER is set. A release build removes
// both from its environment (so its web processes do not get them either); a test build keeps them for
// WebDriver. Call before any thread starts and before any WebKit object exists.
void close_remote_inspector() noexcept;

// Developer extras (the web inspector) and the console on standard output: test builds only.
[[nodiscard]] bool developer_extras() noexcept;

}  // namespace zuv_desktop::shell
