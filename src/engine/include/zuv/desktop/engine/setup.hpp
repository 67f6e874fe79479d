#pragma once
// Building the engine once at start, from what the shell provides.

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "zuv/base/files.hpp"
#include "zuv/desktop/api.hpp"
#include "zuv/desktop/engine/engine.hpp"

namespace zuv_desktop::engine {

inline constexpr std::string_view kNoUpdaterConfig = "no updater configuration";

// What the set-up needs from the shell. A folder the shell cannot name is its error text.
struct Host {
    using Folder = std::function<std::expected<std::filesystem::path, std::string>()>;

    Folder data_dir;      // the application's data folder (the user's data folder and the application id)
    Folder download_dir;  // the user's download folder
    Folder home_dir;      // the user's home folder
    Folder resource_dir;  // the program's resources (ffmpeg is runtime/bin/ffmpeg in it)
    // A section of the plug-in configuration compiled into the program, or none.
    std::function<std::optional<nlohmann::json>(std::string_view section)> plugin_config;
    // Sends an event with its payload to every page; failures are the shell's to ignore. The engine calls
    // it on any thread, also with its own lock held, so it never blocks (it waits neither for the GUI
    // thread nor for a lock that is held across a wait) and never calls the engine. The shell's
    // (commands::EventHub::emit) serialises the payload, queues it under the hub's mutex, which no holder
    // keeps across a wait, and asks for a drain with a post to the GUI thread, which only queues a closure
    // and wakes the main loop.
    std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
};

struct SetupOptions {
    api::Options api;
    // How long the engine's shutdown waits for its jobs; none keeps the engine's own limit.
    std::optional<std::chrono::milliseconds> shutdown_limit;
    // The environment variable reader (ZUV_API_URL); none when unset.
    std::function<std::optional<std::string>(const char* name)> getenv =
        [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
};

// The lock file in the data folder that the running program holds for its whole life.
inline constexpr std::string_view kLockFile = "zuv.lock";

// Creates the data folder, takes the lock on its `zuv.lock` (waiting while another process holds it; once
// taken it is held for the life of the process, also when a later step fails), reads the service address
// and the updater section, opens the store and builds the engine.
[[nodiscard]] std::expected<std::shared_ptr<Engine>, std::string> setup(const Host& host,
                                                                        SetupOptions options);

// The service's base address: ZUV_API_URL trimmed, or the built-in address when that is unset, not valid
// UTF-8 or blank.
[[nodiscard]] std::string service_base(const std::optional<std::string>& variable);

// The video tool's manifest address from the updater section: its first endpoint with every
// "latest.json" replaced by "ytdlp-manifest.json"; empty when there is no usable endpoint.
[[nodiscard]] std::string manifest_url(const nlohmann::json& updater);

}  // namespace zuv_desktop::engine
