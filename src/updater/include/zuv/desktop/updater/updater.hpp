#pragma once
// The program's own updater, behind the page's `updater.*` and `resources.close` commands.
//
// Only an AppImage updates itself: `$APPIMAGE` names a regular file, the running executable lies inside
// `$APPDIR`, and `$APPDIR` is where `$APPIMAGE` itself is mounted. Every other installation (the build
// tree, `cmake --install`, a distribution package, an extracted AppImage whatever variables it inherited)
// answers `check` with a text saying so, and nothing is fetched. Only the AppImage's owner updates it: the
// replacement is a file of the running user's.
//
// The road of one update:
//   check     GET the release manifest "latest.json" and its detached signature "latest.json.sig" (https
//             only, no redirect off https); verify the manifest's exact bytes with the configured key; read
//             it; offer it only when its version is strictly newer than the running one. An offer is
//             staged under a resource id until `close`.
//   download  GET the update file from the manifest's https address into an unnamed temporary file in the
//             AppImage's own folder, hashing it on the way; check its SHA-256 against the manifest and its
//             own minisign signature (the manifest's "signature", made with the same key).
//   install   refused while the host reports a queued or running item; otherwise give the verified file
//             the AppImage's permission bits and group, sync it, link it beside the AppImage, rename it
//             over the AppImage and sync the folder. From then on `restart_target` names the AppImage,
//             which the shell executes after the exit hook.
// Until the rename the running program is never touched, so every failure leaves it byte for byte as it
// was. A staged download that is closed, or left behind when the process ends, disappears with its
// descriptor.
//
// The release manifest, one JSON object (other keys ignored, a repeated key refused):
//   "version"    text, dot-separated numbers ("1.2.0")
//   "date"       optional text, shown by the page as is
//   "notes"      optional text, shown by the page as is
//   "url"        the update file's https address
//   "sha256"     the update file's SHA-256, 64 hexadecimal digits in either case
//   "signature"  the update file's minisign signature: the base64 of the text of its ".minisig" file, the
//                same wrapping as "latest.json.sig"
//
// Calls may come from several threads at once; calls on one update run one after the other. Every wait
// is bounded by a time-out of the options, measured on the host's clock, and ends at once when the host's
// quit token fires.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zuv/base/cancel.hpp"
#include "zuv/base/clock.hpp"

namespace zuv_desktop::updater {

namespace error {
// This installation does not replace itself; `why` says what it lacks.
struct NotSelfUpdating {
    std::string why;
};
// The configured endpoint, key or running version cannot be used.
struct Config {
    std::string text;
};
// The update server could not be reached or refused (the HTTP client's own text, or the status).
struct Http {
    std::string text;
};
// The check's time-out, or no byte of the update file for the stall time-out.
struct TimedOut {};
// The manifest's bytes verified but do not read as a release manifest.
struct BadManifest {
    std::string text;
};
// A signature did not verify; `what` names the signed file.
struct Signature {
    std::string what;
    std::string text;
};
// The downloaded file's digest differs from the manifest's.
struct Checksum {
    std::string expected;
    std::string got;
};
// The AppImage belongs to another user than the running one.
struct NotOwner {
    std::string path;
};
// The engine has a queued or running item.
struct Busy {};
// No staged update has this resource id (never offered, or closed).
struct UnknownResource {
    std::uint64_t rid;
};
// `install` before the update was downloaded.
struct NotDownloaded {};
// The quit token fired, or the update was closed while it was being fetched.
struct Cancelled {};
// A file operation failed (the system's text).
struct Io {
    std::string text;
};
}  // namespace error

using Error =
    std::variant<error::NotSelfUpdating, error::Config, error::Http, error::TimedOut, error::BadManifest,
                 error::Signature, error::Checksum, error::NotOwner, error::Busy, error::UnknownResource,
                 error::NotDownloaded, error::Cancelled, error::Io>;

// The display text of an error.
[[nodiscard]] std::string text(const Error& error);

struct Options {
    // The https address of the release manifest; its signature is at the same address with ".sig" added.
    std::string endpoint;
    // The update signing key: the base64 text of a minisign public-key file.
    std::string pubkey;
    // The running version ("1.1.0"); only a strictly greater one is offered.
    std::string current_version;
    // The whole check (manifest and signature) when the caller names no limit of its own.
    std::chrono::milliseconds check_timeout{30'000};
    // The update file: the longest wait for its first or next bytes.
    std::chrono::milliseconds stall_timeout{30'000};
    // Its largest size: an AppImage that bundles its libraries is 100 to 200 MB, so this leaves five times
    // room while a body without end cannot fill the AppImage's file system.
    std::uint64_t max_size = std::uint64_t{1} << 30;
    // Its lowest average rate (256 kbit/s), judged from `min_rate_grace` after the request on: a server
    // that drips cannot hold the download for hours.
    std::uint64_t min_rate = 32 * 1024;
    std::chrono::milliseconds min_rate_grace{60'000};
};

// What the updater needs from the program around it.
struct Host {
    // Reads an environment variable ($APPIMAGE, $APPDIR).
    std::function<std::optional<std::string>(std::string_view name)> getenv;
    // The running executable's path.
    std::function<std::optional<std::filesystem::path>()> executable;
    // The process's mount table, as /proc/self/mountinfo gives it.
    std::function<std::optional<std::string>()> mount_table;
    // True while the engine has a queued or running item. Without it every install is refused.
    std::function<bool()> busy;
    // The running user, who must own the AppImage to replace it.
    std::function<uid_t()> user = [] { return ::geteuid(); };
    zuv_base::Clock clock = zuv_base::Clock::system();
    // Fires at quit: every request in flight stops.
    zuv_base::CancelToken quit;

    // The process's own environment, /proc/self/exe and /proc/self/mountinfo, with the engine's test for
    // active items. A test build reads the mount table from the file $ZUV_TEST_MOUNTINFO names, when set.
    [[nodiscard]] static Host system(std::function<bool()> busy, zuv_base::CancelToken quit = {});
};

// One staged update, as `updater.check` answers it.
struct Offer {
    std::uint64_t rid = 0;
    std::string version;
    std::string current_version;
    std::optional<std::string> date;
    std::optional<std::string> notes;
};

// {"rid", "version", "current_version", "date", "notes"} in this order; a missing date or notes is null.
[[nodiscard]] nlohmann::ordered_json to_json(const Offer& offer);

// The endpoint and key of a plug-in configuration section {"endpoints": [address, …], "pubkey": key};
// missing or mistyped values read as empty texts (which `check` then refuses).
struct Source {
    std::string endpoint;
    std::string pubkey;
};
[[nodiscard]] Source read_section(const nlohmann::json& section);

class Updater {
  public:
    Updater(Options options, Host host);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // The newer release, staged under a fresh resource id, or none when the server offers nothing newer.
    // `timeout` bounds the whole check (the options' check_timeout when none).
    [[nodiscard]] std::expected<std::optional<Offer>, Error> check(
        std::optional<std::chrono::milliseconds> timeout);
    // Fetches and verifies the staged update; nothing to do when it is already downloaded.
    [[nodiscard]] std::expected<void, Error> download(std::uint64_t rid);
    // Puts the downloaded update in place of the AppImage; refused while the host is busy.
    [[nodiscard]] std::expected<void, Error> install(std::uint64_t rid);
    // Both, refused before any download while the host is busy (and again before the install).
    [[nodiscard]] std::expected<void, Error> download_and_install(std::uint64_t rid);
    // Drops the staged update (a download in flight stops) and its downloaded file.
    [[nodiscard]] std::expected<void, Error> close(std::uint64_t rid);

    // The program to execute for a restart once an update has been installed: the AppImage.
    [[nodiscard]] std::optional<std::filesystem::path> restart_target() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zuv_desktop::updater
