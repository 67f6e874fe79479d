#pragma once
// What a test build lets its tests change through the environment; a release build has none of it and
// reads no such variable.
//
//   ZUV_TEST_WEBDRIVER=1             the view can be driven by WebKitWebDriver (with WEBKIT_INSPECTOR_SERVER)
//   ZUV_TEST_SHUTDOWN_LIMIT_MS=N     the exit hook waits at most N ms for running jobs
//   ZUV_TEST_UPDATER_ENDPOINT=URL    the updater's release manifest (and so the video tool's manifest)

#include <chrono>
#include <optional>
#include <string>

namespace zuv_desktop::shell {

struct TestHooks {
    bool webdriver = false;
    std::optional<std::chrono::milliseconds> shutdown_limit;
    std::optional<std::string> updater_endpoint;
};

// The hooks of this run: all off in a release build.
[[nodiscard]] TestHooks test_hooks();

// Developer extras (the web inspector) and the console on standard output: test builds only.
[[nodiscard]] bool developer_extras() noexcept;

}  // namespace zuv_desktop::shell
