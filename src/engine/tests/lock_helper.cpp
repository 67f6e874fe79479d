// Sets up an engine on the data folder named by its argument, then prints "locked" and ends. Used to show
// that a second process waits for the first one's lock on the data folder.

#include <cstdio>
#include <string>

#include "zuv/desktop/engine/setup.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::filesystem::path data = argv[1];
    zuv_desktop::engine::Host host;
    host.data_dir = [&]() -> std::expected<std::filesystem::path, std::string> { return data; };
    host.download_dir = [&]() -> std::expected<std::filesystem::path, std::string> {
        return data / "downloads";
    };
    host.home_dir = host.download_dir;
    host.resource_dir = host.data_dir;
    host.plugin_config = [](std::string_view) -> std::optional<nlohmann::json> {
        return nlohmann::json::object();
    };
    host.emit = [](std::string_view, const nlohmann::ordered_json&) {};

    zuv_desktop::engine::SetupOptions options;
    options.getenv = [](const char*) -> std::optional<std::string> { return "http://127.0.0.1:9/api/v1"; };
    auto engine = zuv_desktop::engine::setup(host, std::move(options));
    if (!engine) {
        std::fprintf(stderr, "%s\n", engine.error().c_str());
        return 1;
    }
    std::puts("locked");
    return 0;
}
