#include "zuv/desktop/config.hpp"

#include <cstdlib>
#include <string>

#include "zuv/base/utf8.hpp"

namespace zuv_desktop::config {
namespace {

#if ZUV_TEST_BUILD
// A test build's override: the variable's value without surrounding white space, or none when it is
// unset, blank or not UTF-8.
std::optional<std::string> override_of(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !zuv_base::utf8::valid(value)) return std::nullopt;
    const std::string_view trimmed = zuv_base::utf8::trim(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}
#endif

}  // namespace

std::optional<nlohmann::json> plugin_config(std::string_view section) {
    if (section != "updater") return std::nullopt;
    std::string endpoint(kUpdaterEndpoint);
    std::string pubkey(kUpdaterPubkey);
#if ZUV_TEST_BUILD
    if (auto value = override_of(kEndpointVariable)) endpoint = std::move(*value);
    if (auto value = override_of(kPubkeyVariable)) pubkey = std::move(*value);
#endif
    return nlohmann::json{{"endpoints", nlohmann::json::array({std::move(endpoint)})},
                          {"pubkey", std::move(pubkey)}};
}

}  // namespace zuv_desktop::config
