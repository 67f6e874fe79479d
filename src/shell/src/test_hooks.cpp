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
    hooks.webdriver = variable("ZUV_TEST_WEBDRIVER") == "1";
    if (auto limit = variable("ZUV_TEST_SHUTDOWN_LIMIT_MS")) {
        char* end = nullptr;
        const long long ms = std::strtoll(limit->c_str(), &end, 10);
        if (end != nullptr && *end == '\0' && ms >= 0) hooks.shutdown_limit = std::chrono::milliseconds(ms);
    }
    hooks.bwrap = variable("ZUV_TEST_BWRAP");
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
