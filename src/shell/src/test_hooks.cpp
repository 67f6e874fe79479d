/*
 * Builds this run's test hooks and the inspector and developer settings, with one body per build
 * kind: a test build reads its variables, while a release build returns empty hooks, unsets both
 * inspector variables and turns developer extras off.
 */
#include "test_hooks.hpp"

#include <cstdlib>
#include <string_view>

namespace zuv_desktop::shell {

#if ZUV_TEST_BUILD

TestHooks test_hooks() {
    TestHooks hooks;
    const auto variable = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') return std::nullopt;
        return std::string(value);
    };
    const auto milliseconds = [&](const char* name) -> std::optional<std::chrono::milliseconds> {
        const auto text = variable(name);
        if (!text) return std::nullopt;
        char* end = nullptr;
        const long long ms = std::strtoll(text->c_str(), &end, 10);
        // The whole text must be a non-negative decimal: "250" gives 250 ms, while "250ms", "-1"
        // or an empty value leave the hook off.
        if (end == nullptr || *end != '\0' || ms < 0) return std::nullopt;
        return std::chrono::milliseconds(ms);
    };
    // Only exactly "1" turns WebDriver on; "true" or "0" leave it off.
    hooks.webdriver = variable("ZUV_TEST_WEBDRIVER") == "1";
    hooks.shutdown_limit = milliseconds("ZUV_TEST_SHUTDOWN_LIMIT_MS");
    hooks.bwrap = variable("ZUV_TEST_BWRAP");
    hooks.dbus_proxy = variable("ZUV_TEST_DBUS_PROXY");
    hooks.sandbox_limit = milliseconds("ZUV_TEST_SANDBOX_LIMIT_MS");
    return hooks;
}

void close_remote_inspector() noexcept {}

bool developer_extras() noexcept {
    return true;
}

#else

TestHooks test_hooks() {
    return {};
}

void close_remote_inspector() noexcept {
    for (const char* name : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"}) unsetenv(name);
}

bool developer_extras() noexcept {
    return false;
}

#endif

}  // namespace zuv_desktop::shell
