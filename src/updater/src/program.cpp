#include "program.hpp"

#include <algorithm>
#include <system_error>

namespace zuv_desktop::updater::detail {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> variable(const Host& host, std::string_view name) {
    if (!host.getenv) return std::nullopt;
    auto value = host.getenv(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

// True when `inner` lies below `outer` (both canonical).
bool inside(const fs::path& inner, const fs::path& outer) {
    const auto [out_end, in_end] = std::ranges::mismatch(outer, inner);
    return out_end == outer.end() && in_end != inner.end();
}

}  // namespace

std::expected<fs::path, std::string> running_appimage(const Host& host) {
    const auto appimage = variable(host, "APPIMAGE");
    if (!appimage) return std::unexpected(std::string("$APPIMAGE is not set"));
    const auto appdir = variable(host, "APPDIR");
    if (!appdir) return std::unexpected(std::string("$APPDIR is not set"));

    std::error_code ec;
    const fs::path file = fs::canonical(*appimage, ec);
    if (ec || !fs::is_regular_file(file, ec))
        return std::unexpected(std::string("$APPIMAGE is not a regular file"));

    const auto executable = host.executable ? host.executable() : std::nullopt;
    const fs::path dir = fs::canonical(*appdir, ec);
    if (ec || !executable) return std::unexpected(std::string("the running program is not inside $APPDIR"));
    const fs::path exe = fs::canonical(*executable, ec);
    if (ec || !inside(exe, dir))
        return std::unexpected(std::string("the running program is not inside $APPDIR"));
    return file;
}

}  // namespace zuv_desktop::updater::detail
