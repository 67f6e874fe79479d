#include "zuv/desktop/engine/setup.hpp"

#include <system_error>
#include <utility>

#include "options.hpp"
#include "zuv/base/try.hpp"
#include "zuv/base/utf8.hpp"

namespace zuv_desktop::engine {
namespace {

std::string io_text(const std::error_code& error) {
    return error.message();
}

// The program's own file `path` cannot be used: its name, and why (what is not a regular file says so).
std::string own_file_text(const std::filesystem::path& path, const std::error_code& error) {
    return zuv_base::utf8::lossy(path.native()) + ": " +
           (error == std::errc::invalid_argument ? std::string("not a regular file") : error.message());
}

// The history file, when it exists, must be a regular file (a FIFO would hold the database's first read).
std::expected<void, std::string> check_database_file(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error || status.type() == std::filesystem::file_type::not_found ||
        status.type() == std::filesystem::file_type::regular)
        return {};
    return std::unexpected(own_file_text(path, std::make_error_code(std::errc::invalid_argument)));
}

// The lock on `zuv.lock` until the engine takes it over. Leaving set-up early keeps it on purpose: the lock
// stays held until the process ends, which a failed set-up brings about soon.
class HeldLock {
  public:
    explicit HeldLock(zuv_base::FileLock lock) : lock_(std::move(lock)) {}
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock() { std::move(lock_).keep_until_exit(); }

    [[nodiscard]] zuv_base::FileLock hand_over() { return std::move(lock_); }

  private:
    zuv_base::FileLock lock_;
};

std::expected<std::filesystem::path, std::string> default_download_dir(const Host& host) {
    auto downloads = host.download_dir();
    if (downloads) return *downloads / "ZUV_Downloads";
    return ZUV_TRY(host.home_dir()) / "Downloads" / "ZUV_Downloads";
}

Emitter emitter_of(const Host& host) {
    return [emit = host.emit](const Update& update) {
        if (!emit) return;
        // A failed emission is ignored: the page learns the state from the next event or its next listing.
        try {
            emit(kProgressEvent, to_json(update));
        } catch (...) {
        }
    };
}

}  // namespace

std::string service_base(const std::optional<std::string>& variable) {
    const std::string_view value =
        variable && zuv_base::utf8::valid(*variable) ? zuv_base::utf8::trim(*variable) : std::string_view();
    return std::string(value.empty() ? api::kBuiltinBase : value);
}

std::string manifest_url(const nlohmann::json& updater) {
    std::string url;
    if (updater.is_object()) {
        const auto endpoints = updater.find("endpoints");
        if (endpoints != updater.end() && endpoints->is_array() && !endpoints->empty() &&
            endpoints->front().is_string())
            url = endpoints->front().get<std::string>();
    }
    constexpr std::string_view from = "latest.json", to = "ytdlp-manifest.json";
    for (auto at = url.find(from); at != std::string::npos; at = url.find(from, at + to.size()))
        url.replace(at, from.size(), to);
    return url;
}

std::expected<std::shared_ptr<Engine>, std::string> setup(const Host& host, SetupOptions options) {
    auto data_dir = ZUV_TRY(host.data_dir());
    std::error_code created;
    std::filesystem::create_directories(data_dir, created);
    if (created) return std::unexpected(io_text(created));
    auto locked = zuv_base::lock_exclusive(data_dir / kLockFile);
    if (!locked) return std::unexpected(own_file_text(data_dir / kLockFile, locked.error()));
    HeldLock lock(std::move(*locked));

    const std::string base = service_base(options.getenv("ZUV_API_URL"));
    const auto updater = host.plugin_config("updater");
    if (!updater) return std::unexpected(std::string(kNoUpdaterConfig));
    std::string manifest = manifest_url(*updater);

    auto default_dir = ZUV_TRY(default_download_dir(host));
    ZUV_TRY(check_database_file(data_dir / "zuv.db"));
    auto store = zuv_store::Store::open(data_dir / "zuv.db");
    if (!store) return std::unexpected(zuv_store::text(store.error()));
    auto api = ZUV_TRY(api::Api::create(base, options.api));
    const auto resources = ZUV_TRY(host.resource_dir());

    std::string pubkey;
    if (const auto key = updater->find("pubkey");
        updater->is_object() && key != updater->end() && key->is_string())
        pubkey = key->get<std::string>();

    Env env{std::move(api),      resources / "runtime/bin/ffmpeg",
            std::move(data_dir), std::move(default_dir),
            std::move(manifest), std::move(pubkey),
            emitter_of(host),    std::move(*store),
            lock.hand_over()};
    Options engine;
    if (options.shutdown_limit) engine.shutdown_limit = *options.shutdown_limit;
    return Engine::create(std::move(env), std::move(engine));
}

}  // namespace zuv_desktop::engine
