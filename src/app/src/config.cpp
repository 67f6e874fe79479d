#include "zuv/desktop/config.hpp"

#include <string>

namespace zuv_desktop::config {

std::optional<nlohmann::json> plugin_config(std::string_view section) {
    if (section != "updater") return std::nullopt;
    return nlohmann::json{{"endpoints", nlohmann::json::array({std::string(kUpdaterEndpoint)})},
                          {"pubkey", std::string(kUpdaterPubkey)}};
}

}  // namespace zuv_desktop::config
