/*
 * Makes sure a working yt-dlp build exists under the data folder, with all of the work done under
 * an exclusive lock on the tool folder. ensure creates the folder, takes the lock, lists the
 * installed builds and runs update. update fetches the manifest and its signature over https and
 * verifies the signature before parsing. It refuses a version older than the one in `.newest`,
 * reuses an installed build of the same version, and otherwise downloads, installs, smoke-tests,
 * records and prunes. Any failure except cancellation falls back to the first listed build that
 * has an executable, with a warning.
 */
#include "zuv/ytdlp/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "archive.hpp"
#include "builds.hpp"
#include "download.hpp"
#include "manifest.hpp"
#include "text.hpp"
#include "zuv/base/ascii.hpp"
#include "zuv/base/files.hpp"
#include "zuv/base/process.hpp"
#include "zuv/base/try.hpp"
#include "zuv/base/utf8.hpp"
#include "zuv/net/url.hpp"
#include "zuv/sign/minisign.hpp"
#include "zuv/ytdlp/run.hpp"

namespace zuv_ytdlp::install {
namespace ascii = zuv_base::ascii;
namespace utf8 = zuv_base::utf8;
namespace fs = std::filesystem;

namespace {

// Fixed name a single-file release gets inside its version folder.
constexpr std::string_view kFileExe = "yt-dlp";
// Most characters of the build's trimmed output quoted in a failed smoke message.
constexpr std::size_t kSmokeOutputChars = 100;

Error bad_manifest(std::string text) {
    return error::BadManifest{std::move(text)};
}
Error smoke_error(std::string text) {
    return error::Smoke{std::move(text)};
}

// Everything one update works with.
struct Update {
    // Reference and view members borrow from ensure's arguments and locals, so an Update must not
    // outlive that call.
    fs::path tool_dir;
    std::string_view manifest_url;
    std::string_view pubkey;
    const std::vector<Installed>& builds;
    const zuv_base::CancelToken& token;
    const Options& options;
};

// The signature's address: the manifest's with ".sig" appended to its path, before any query or fragment.
std::string signature_url(const zuv_net::Url& manifest) {
    std::string text = manifest.text;
    const auto authority = text.find("://");
    const auto path = text.find('/', authority == std::string::npos ? 0 : authority + 3);
    const auto end = text.find_first_of("?#", path == std::string::npos ? text.size() : path);
    text.insert(end == std::string::npos ? text.size() : end, ".sig");
    return text;
}

std::expected<zuv_net::Url, Error> manifest_address(std::string_view url) {
    // Rejects an address that does not parse or is not https before any request is made.
    auto parsed = zuv_net::parse_url(url);
    if (!parsed) return std::unexpected(bad_manifest("invalid URL"));
    if (!secure(*parsed)) return std::unexpected(bad_manifest("manifest URL must be https"));
    return *parsed;
}

// The manifest's bytes, fetched and checked against the signature before anything reads them.
std::expected<Manifest, Error> signed_manifest(detail::UpdateClient& client, const zuv_net::Url& address,
                                               const Update& u) {
    const std::string body = ZUV_TRY(client.fetch_small(address.text, u.token));
    const std::string signature = ZUV_TRY(client.fetch_small(signature_url(address), u.token));
    // The signature is checked before read_manifest, so no JSON from an unverified body is ever
    // parsed.
    if (auto ok = zuv_sign::verify(body, signature, u.pubkey); !ok)
        return std::unexpected(error::Signature{ok.error()});
    auto manifest = read_manifest(body);
    if (!manifest) return std::unexpected(bad_manifest(manifest.error()));
    return std::move(*manifest);
}

// The text of `.newest`: empty when it is missing, unreadable or not UTF-8.
std::string newest_text(const fs::path& tool_dir) {
    auto bytes = zuv_base::read_small_file(tool_dir / ".newest");
    if (!bytes || !utf8::valid(*bytes)) return {};
    return *bytes;
}

std::expected<std::string, Error> official_asset(const Manifest& manifest) {
    // Only the entry for this build's platform key is used; entries for other platforms play no
    // part here.
    const auto asset = manifest.assets.find(std::string(kPlatform));
    if (asset == manifest.assets.end())
        return std::unexpected(bad_manifest("no asset for " + std::string(kPlatform)));
    auto url = zuv_net::parse_url(asset->second.url);
    if (!url) return std::unexpected(bad_manifest("invalid URL"));
    // The asset address must pass `official`, so even a validly signed manifest cannot send the
    // download outside the release prefix.
    if (!official(*url))
        return std::unexpected(bad_manifest("asset is not an official https release: " + url->text));
    // The parsed text is returned, so the form that was checked is the one fetched.
    return url->text;
}

// Puts the downloaded release into a fresh version folder; gives the executable's name in it.
std::expected<std::string, Error> install_release(zuv_sign::Download& download, const fs::path& version_dir,
                                                  Kind kind) {
    struct stat st {};
    // lstat does not follow links, and remove_all on a link removes the link itself; whatever
    // already sits at this path is cleared so mkdir starts from nothing.
    if (::lstat(version_dir.c_str(), &st) == 0) {
        std::error_code ec;
        fs::remove_all(version_dir, ec);
        if (ec) return std::unexpected(io_error(ec));
    }
    if (::mkdir(version_dir.c_str(), 0777) != 0) return std::unexpected(io_error(errno));
    std::string exe;
    // A file release is moved by keep to its fixed name; a zip is extracted and extract names the
    // executable.
    if (kind == Kind::File) {
        exe = kFileExe;
        if (auto kept = download.keep(version_dir / exe); !kept)
            return std::unexpected(detail::from_download(std::move(kept.error())));
    } else {
        exe = ZUV_TRY(extract(download.path(), version_dir));
    }
    // Mode 0755 makes the executable runnable for the smoke test that follows.
    if (::chmod((version_dir / exe).c_str(), 0755) != 0) return std::unexpected(io_error(errno));
    return exe;
}

// Runs the new build once with "--ignore-config --version"; it must exit 0 and print the version. A run
// that ends without an exit status leaves nothing of the build's process group behind.
std::expected<void, Error> smoke(const fs::path& exe, const std::string& version, const Update& u) {
    auto opts = run::command(exe);
    opts.argv.insert(opts.argv.end(), {"--ignore-config", "--version"});
    const auto& clock = u.options.clock;
    // The deadline is the options' monotonic time now plus smoke_timeout.
    auto ran = zuv_base::run_to_end(opts, u.token, clock.monotonic() + u.options.smoke_timeout, clock);
    if (!ran) return std::unexpected(smoke_error(ran.error().message()));
    // No exit status: a wait failure is reported first, then cancellation, and otherwise the
    // deadline ran out.
    if (!ran->status) {
        if (ran->wait_failed) return std::unexpected(smoke_error(ran->wait_failed.message()));
        if (ran->end == zuv_base::ReadEnd::Cancelled) return std::unexpected(error::Cancelled{});
        return std::unexpected(smoke_error("timed out"));
    }
    const auto& status = *ran->status;
    const auto printed = utf8::lossy(ran->out);
    const auto trimmed = utf8::trim(printed);
    // Exact match after trimming: output "2024.10.22\n" passes for version 2024.10.22, while any
    // extra text fails.
    if (status.success() && trimmed == version) return {};
    return std::unexpected(smoke_error("--version: " + status.describe() + ", printed " +
                                       ascii::quoted(detail::first_chars(trimmed, kSmokeOutputChars))));
}

// Downloads, installs and tries the build, then writes `.newest` and, last of all, the version folder's
// marker, so that a build counts as installed only once all of that succeeded. Gives the executable's
// name.
std::expected<std::string, Error> install_build(detail::UpdateClient& client, const Manifest& manifest,
                                                const std::string& asset_url, const fs::path& version_dir,
                                                const Update& u) {
    // at cannot throw here, since update called official_asset on this manifest first and it found
    // this key.
    const auto& asset = manifest.assets.at(std::string(kPlatform));
    auto download = ZUV_TRY(client.fetch_asset(asset_url, u.tool_dir, asset.sha256, u.token));
    std::string exe = ZUV_TRY(install_release(download, version_dir, asset.kind));
    // The smoke test comes before `.newest` and the marker, so a build that fails it is never
    // recorded.
    ZUV_TRY(smoke(version_dir / exe, manifest.version, u));
    ZUV_TRY(write_atomic(u.tool_dir / ".newest", manifest.version));
    ZUV_TRY(write_atomic(version_dir / kMarkerName, marker_json(Marker{.exe = exe})));
    return exe;
}

std::expected<fs::path, Error> update(const Update& u) {
    auto client = ZUV_TRY(detail::UpdateClient::create(u.options));
    const zuv_net::Url address = ZUV_TRY(manifest_address(u.manifest_url));
    const Manifest manifest = ZUV_TRY(signed_manifest(client, address, u));
    // The manifest's version must parse before anything is compared or downloaded.
    const auto version = Version::parse(manifest.version);
    if (!version) return std::unexpected(bad_manifest("bad version " + ascii::quoted(manifest.version)));

    const auto newest = newest_text(u.tool_dir);
    // The downgrade check applies only when `.newest` parses as a version; an equal version passes
    // and goes on to reuse or reinstall.
    if (const auto installed_last = Version::parse(newest); installed_last && *version < *installed_last) {
        return std::unexpected(error::Refused{manifest.version, newest});
    }
    const auto same = std::find_if(u.builds.begin(), u.builds.end(),
                                   [&](const Installed& b) { return b.version == *version; });
    // A same-version build with an executable is returned without a download; one without is
    // installed again over its folder.
    if (same != u.builds.end() && same->exe) return *same->exe;

    const std::string asset_url = ZUV_TRY(official_asset(manifest));
    // The version string is used directly as the folder name under tool_dir.
    const auto version_dir = u.tool_dir / manifest.version;
    const std::string exe = ZUV_TRY(install_build(client, manifest, asset_url, version_dir, u));
    // prune runs only after a successful install, with the new version and the build list read
    // before it.
    prune(u.tool_dir, *version, u.builds);
    return version_dir / exe;
}

// Sends the line to the warn callback when one is set, otherwise writes it to stderr and ignores a
// failed write.
void write_warning(const Options& options, const std::string& line) {
    if (options.warn) {
        options.warn(line);
        return;
    }
    (void)zuv_base::write_all(STDERR_FILENO, line);
}

}  // namespace

std::expected<fs::path, Error> ensure(const fs::path& data_dir, std::string_view manifest_url,
                                      std::string_view pubkey, const zuv_base::CancelToken& token,
                                      const Options& options) {
    // The folder is created before locking because the lock file lives inside it.
    const auto tool_dir = data_dir / "tools" / "yt-dlp";
    std::error_code ec;
    fs::create_directories(tool_dir, ec);
    if (ec) return std::unexpected(io_error(ec));
    // One updater at a time; the lock retries as options.lock_retry sets and stops early if the
    // token fires.
    auto lock = zuv_base::lock_exclusive_retry(tool_dir / ".lock", token, options.lock_retry, options.clock);
    if (!lock) {
        if (lock.error().kind == zuv_base::LockFail::Cancelled) return std::unexpected(error::Cancelled{});
        return std::unexpected(io_error(lock.error().error));
    }
    // Builds are listed under the lock, so update and the fallback see the same set.
    const auto builds = ZUV_TRY(installed(tool_dir));

    auto result = update(Update{.tool_dir = tool_dir,
                                .manifest_url = manifest_url,
                                .pubkey = pubkey,
                                .builds = builds,
                                .token = token,
                                .options = options});
    // A stop during one of the update's waits gives no fallback; any other failure does, also when the
    // token fires once the failure is there.
    if (result || std::holds_alternative<error::Cancelled>(result.error())) return result;
    // The first build in listed order that has an executable, whatever its version.
    const auto fallback =
        std::find_if(builds.begin(), builds.end(), [](const Installed& b) { return b.exe.has_value(); });
    // With no usable build, the update's own error is returned unchanged.
    if (fallback == builds.end()) return result;
    write_warning(options,
                  "yt-dlp update skipped, using the installed version: " + text(result.error()) + "\n");
    return *fallback->exe;
}

}  // namespace zuv_ytdlp::install
