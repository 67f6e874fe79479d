/*
 * Turns a configured https endpoint into update offers and carries each offer through download and
 * install. check finds the running AppImage, checks its owner and the configuration, then fetches
 * the manifest and its .sig under one deadline. After verifying the signature, it stages a
 * strictly newer release under a new rid. download and install look the rid up and work on that
 * Staged entry under its work mutex; install also takes replacing and records restart. close
 * removes the entry and cancels its token. Locks are always taken in the order work, replacing,
 * mutex.
 */
#include "zuv/desktop/updater/updater.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "download.hpp"
#include "program.hpp"
#include "zuv/base/files.hpp"
#include "zuv/base/overload.hpp"
#include "zuv/base/try.hpp"
#include "zuv/contract/texts.hpp"
#include "zuv/desktop/updater/release.hpp"
#include "zuv/net/url.hpp"
#include "zuv/sign/minisign.hpp"
#include "zuv/sign/version.hpp"

namespace zuv_desktop::updater {
namespace {

namespace fs = std::filesystem;
using zuv_sign::Version;

// The signature's address: the manifest's file name with ".sig" added, in the same folder (none when the
// address names a folder).
std::optional<std::string> signature_url(const zuv_net::Url& manifest) {
    // rfind's npos plus one wraps to 0, so a path without a slash yields the whole path.
    // /releases/latest.json gives latest.json and then /releases/latest.json.sig; a path ending in
    // '/' gives an empty name.
    const std::string name = manifest.path.substr(manifest.path.rfind('/') + 1);
    if (name.empty()) return std::nullopt;
    auto url = zuv_net::resolve_url(manifest, "./" + name + ".sig");
    if (!url) return std::nullopt;
    return url->text;
}

// One offered update, from its check until it is closed.
struct Staged {
    Release release;
    fs::path target;              // the AppImage it replaces
    zuv_base::CancelToken token;  // fires at quit or when the update is closed
    std::mutex work;              // one download or install of this update at a time
    // Guarded by `work`:
    std::optional<zuv_sign::Download> file;  // the verified download
    bool installed = false;
};

}  // namespace

// std::visit needs a handler for every alternative of Error, so a new error kind does not compile
// until it gets its message here.
std::string text(const Error& error) {
    return std::visit(
        zuv_base::Overload{
            [](const error::NotSelfUpdating& e) {
                return std::string(zuv_contract::kNotSelfUpdating) + " (" + e.why + ")";
            },
            [](const error::Config& e) { return "the updater is not configured: " + e.text; },
            [](const error::Http& e) { return "could not fetch the update: " + e.text; },
            [](const error::TimedOut&) { return std::string("the update server took too long to answer"); },
            [](const error::BadManifest& e) { return "invalid release manifest: " + e.text; },
            [](const error::Signature& e) {
                return "the " + e.what + "'s signature does not verify: " + e.text;
            },
            [](const error::Checksum& e) {
                return "the update file's SHA-256 is " + e.got + " where the release manifest names " +
                       e.expected;
            },
            [](const error::NotOwner& e) {
                return "the AppImage " + e.path + " belongs to another user; only its owner can update it";
            },
            [](const error::Busy&) {
                return std::string(
                    "downloads or recordings are running; install the update once they are done");
            },
            [](const error::UnknownResource& e) {
                return "no staged update has the id " + std::to_string(e.rid);
            },
            [](const error::NotDownloaded&) { return std::string("the update has not been downloaded yet"); },
            [](const error::Cancelled&) { return std::string("the update was cancelled"); },
            [](const error::Io& e) { return "could not write the update: " + e.text; },
        },
        error);
}

Host Host::system(std::function<bool()> busy, zuv_base::CancelToken quit) {
    Host host;
    // Copies the value at once, since the pointer getenv returns may be invalidated by later
    // changes to the environment.
    host.getenv = [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    host.executable = []() -> std::optional<fs::path> {
        std::error_code ec;
        auto path = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return std::nullopt;
        return path;
    };
    host.mount_table = []() -> std::optional<std::string> {
        std::string path = "/proc/self/mountinfo";
#if ZUV_TEST_BUILD
        // Tests of the whole program stand in for an AppImage's FUSE mount with a table of their own.
        if (const char* table = std::getenv("ZUV_TEST_MOUNTINFO"); table != nullptr && *table != '\0')
            path = table;
#endif
        auto table = zuv_base::read_small_file(path);
        if (!table) return std::nullopt;
        return std::move(*table);
    };
    // busy and quit come from the caller; the other hooks read the live process.
    host.busy = std::move(busy);
    host.quit = std::move(quit);
    return host;
}

nlohmann::ordered_json to_json(const Offer& offer) {
    // An absent date or notes is written as JSON null rather than left out, so every offer has the
    // same five keys in this order.
    const auto maybe = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out;
    out["rid"] = offer.rid;
    out["version"] = offer.version;
    out["current_version"] = offer.current_version;
    out["date"] = maybe(offer.date);
    out["notes"] = maybe(offer.notes);
    return out;
}

Source read_section(const nlohmann::json& section) {
    Source source;
    // Input that is not an object, or fields of the wrong type, leave the default Source instead
    // of failing. Only the first endpoint is used, so an array whose first entry is a number
    // yields no endpoint even if later entries are strings.
    if (!section.is_object()) return source;
    const auto endpoints = section.find("endpoints");
    if (endpoints != section.end() && endpoints->is_array() && !endpoints->empty() &&
        endpoints->front().is_string())
        source.endpoint = endpoints->front().get<std::string>();
    const auto pubkey = section.find("pubkey");
    if (pubkey != section.end() && pubkey->is_string()) source.pubkey = pubkey->get<std::string>();
    return source;
}

struct Updater::Impl {
    Options options;
    Host host;

    mutable std::mutex mutex;  // guards the members below
    std::map<std::uint64_t, std::shared_ptr<Staged>> staged;
    std::uint64_t next_rid = 1;
    std::optional<fs::path> restart;

    // Separate from each update's work mutex because two staged updates can name the same target;
    // this serialises their renames.
    std::mutex replacing;  // one replacement of the program at a time

    Impl(Options o, Host h) : options(std::move(o)), host(std::move(h)) {}

    // Only the AppImage's owner replaces it: a new file would be the running user's.
    std::expected<void, Error> owned(const fs::path& target) const {
        struct stat st {};
        if (::stat(target.c_str(), &st) != 0)
            return std::unexpected(
                error::Io{"cannot read the AppImage's owner: " + std::string(std::strerror(errno))});
        // stat follows symlinks, so the owner compared is that of the file the path finally names.
        if (st.st_uid != host.user()) return std::unexpected(error::NotOwner{target.string()});
        return {};
    }

    std::expected<std::shared_ptr<Staged>, Error> find(std::uint64_t rid) const {
        std::lock_guard lock(mutex);
        const auto it = staged.find(rid);
        if (it == staged.end()) return std::unexpected(error::UnknownResource{rid});
        // Returns a copy of the shared_ptr, so the caller keeps the Staged alive after mutex is
        // released, even if close erases it meanwhile.
        return it->second;
    }

    // The manifest's bytes, verified, and read; `timeout` covers both requests.
    std::expected<Release, Error> signed_release(zuv_sign::Fetcher& fetcher, const zuv_net::Url& endpoint,
                                                 const std::string& signature_address,
                                                 std::chrono::milliseconds timeout) const {
        const auto deadline = host.clock.monotonic() + timeout;
        const auto fetch = [&](const std::string& url) -> std::expected<std::string, Error> {
            // ceil rounds the remainder up and max turns an overrun into zero. With a 10000 ms
            // timeout and a manifest that took 7200.3 ms, the signature fetch gets 2800 ms.
            const auto left =
                std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - host.clock.monotonic()),
                         std::chrono::milliseconds(0));
            auto body = fetcher.fetch_small(url, detail::kSmallLimit, left, host.quit);
            if (!body) return std::unexpected(detail::from_download(std::move(body.error()), {}));
            return std::move(*body);
        };
        const std::string manifest = ZUV_TRY(fetch(endpoint.text));
        const std::string signature = ZUV_TRY(fetch(signature_address));
        // The signature is checked over the raw bytes before read_release parses them, so the
        // parser only ever sees bytes signed by options.pubkey.
        if (auto ok = zuv_sign::verify(manifest, signature, options.pubkey); !ok)
            return std::unexpected(error::Signature{"release manifest", ok.error()});
        auto release = read_release(manifest);
        if (!release) return std::unexpected(error::BadManifest{release.error()});
        return std::move(*release);
    }

    std::expected<std::optional<Offer>, Error> check(std::chrono::milliseconds timeout) {
        // Every local refusal (no AppImage, wrong owner, bad configuration) is decided before
        // make_fetcher, so none of them costs a request.
        auto target = detail::running_appimage(host);
        if (!target) return std::unexpected(error::NotSelfUpdating{target.error()});
        ZUV_TRY(owned(*target));
        const auto current = Version::parse(options.current_version);
        if (!current) return std::unexpected(error::Config{"the running version is not a version"});
        if (options.endpoint.empty()) return std::unexpected(error::Config{"no update server"});
        const auto endpoint = zuv_net::parse_url(options.endpoint);
        // An address that fails to parse and one with another scheme give the same Config error.
        if (!endpoint || endpoint->scheme != "https")
            return std::unexpected(error::Config{"the update server's address is not https"});
        const auto signature_address = signature_url(*endpoint);
        if (!signature_address)
            return std::unexpected(error::Config{"the update server's address has no file name"});
        if (options.pubkey.empty()) return std::unexpected(error::Config{"no update key"});

        auto fetcher = ZUV_TRY(detail::make_fetcher(host.clock, nullptr));
        Release release = ZUV_TRY(signed_release(fetcher, *endpoint, *signature_address, timeout));
        // Only a strictly newer version is offered; an equal or older one returns nullopt and
        // stages nothing.
        if (!(*Version::parse(release.version) > *current)) return std::nullopt;

        auto update = std::make_shared<Staged>();
        update->release = std::move(release);
        update->target = std::move(*target);
        update->token = host.quit.child();
        Offer offer{.rid = 0,
                    .version = update->release.version,
                    .current_version = options.current_version,
                    .date = update->release.date,
                    .notes = update->release.notes};
        std::lock_guard lock(mutex);
        // The rid is assigned under mutex, so ids start at 1 and each successful check stages a
        // new entry with a new id, even for a release that is already staged.
        offer.rid = next_rid++;
        staged.emplace(offer.rid, std::move(update));
        return offer;
    }

    // With `update.work` held.
    std::expected<void, Error> download(Staged& update) const {
        // A repeat call after a download or an install succeeds without doing anything.
        if (update.file || update.installed) return {};
        if (update.token.cancelled()) return std::unexpected(error::Cancelled{});
        auto fetcher = ZUV_TRY(detail::make_fetcher(host.clock, &options));
        const fs::path folder = update.target.parent_path();
        auto file = fetcher.download(update.release.url, folder, update.token);
        if (!file) return std::unexpected(detail::from_download(std::move(file.error()), folder));
        // The file is kept only after both the manifest's SHA-256 and the file's own signature
        // match; on any failure update.file stays empty, so download can be called again.
        if (auto ok = file->check_sha256(update.release.sha256); !ok)
            return std::unexpected(detail::from_download(std::move(ok.error()), folder));
        if (auto ok = file->check_signature(update.release.signature, options.pubkey); !ok)
            return std::unexpected(detail::from_download(std::move(ok.error()), folder));
        update.file = std::move(*file);
        return {};
    }

    // With `update.work` held.
    std::expected<void, Error> install(Staged& update) {
        if (update.installed) return {};
        if (!update.file) return std::unexpected(error::NotDownloaded{});
        // A Host without a busy hook counts as busy, so install is refused rather than run
        // unchecked.
        if (!host.busy || host.busy()) return std::unexpected(error::Busy{});
        std::lock_guard replace_lock(replacing);
        // Ownership is checked again just before the rename, since the target may have changed
        // after check.
        ZUV_TRY(owned(update.target));
        if (auto ok = update.file->replace(update.target); !ok)
            return std::unexpected(detail::from_download(std::move(ok.error()), update.target.parent_path()));
        // Dropping the download and setting installed make later download or install calls succeed
        // at once.
        update.file.reset();
        update.installed = true;
        // Taken last, while work and replacing are held; every other user of mutex holds no other
        // lock.
        std::lock_guard lock(mutex);
        restart = update.target;
        return {};
    }
};

Updater::Updater(Options options, Host host)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(host))) {}

Updater::~Updater() = default;

std::expected<std::optional<Offer>, Error> Updater::check(std::optional<std::chrono::milliseconds> timeout) {
    // An explicit timeout overrides options.check_timeout for this call only.
    return impl_->check(timeout.value_or(impl_->options.check_timeout));
}

std::expected<void, Error> Updater::download(std::uint64_t rid) {
    const auto update = ZUV_TRY(impl_->find(rid));
    // The work lock serialises download and install of one rid; calls for different rids run in
    // parallel.
    std::lock_guard lock(update->work);
    return impl_->download(*update);
}

std::expected<void, Error> Updater::install(std::uint64_t rid) {
    const auto update = ZUV_TRY(impl_->find(rid));
    std::lock_guard lock(update->work);
    return impl_->install(*update);
}

std::expected<void, Error> Updater::download_and_install(std::uint64_t rid) {
    const auto update = ZUV_TRY(impl_->find(rid));
    std::lock_guard lock(update->work);
    // Refused before anything is fetched; `install` asks again, since an item may start meanwhile.
    if (!update->installed && (!impl_->host.busy || impl_->host.busy()))
        return std::unexpected(error::Busy{});
    ZUV_TRY(impl_->download(*update));
    return impl_->install(*update);
}

std::expected<void, Error> Updater::close(std::uint64_t rid) {
    std::shared_ptr<Staged> update;
    {
        std::lock_guard lock(impl_->mutex);
        const auto it = impl_->staged.find(rid);
        if (it == impl_->staged.end()) return std::unexpected(error::UnknownResource{rid});
        // Moved out under mutex and cancelled outside it; a download running elsewhere holds its
        // own shared_ptr from find and sees the cancel through update.token.
        update = std::move(it->second);
        impl_->staged.erase(it);
    }
    // A download in flight stops; the file goes with the last reference.
    update->token.cancel();
    return {};
}

std::optional<fs::path> Updater::restart_target() const {
    std::lock_guard lock(impl_->mutex);
    // Empty until an install succeeds; after that, the path of the replaced AppImage.
    return impl_->restart;
}

}  // namespace zuv_desktop::updater
