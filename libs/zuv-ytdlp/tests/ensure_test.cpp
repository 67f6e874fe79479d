/*
 * Tests install::ensure end to end against an UpdateWorld, which holds a local update server, a
 * data folder with its tool folder, a signing key and a manual clock. One parameterised test runs
 * each Case row: arrange prepares the server and the folder, ensure runs, and the result,
 * warnings, request counts, .newest, version folders and hidden files are compared with the row.
 * The other tests cover the download's size and rate limits, a trial run that hangs or is killed,
 * stops at different points, waiting for the folder lock, and two processes sharing one tool
 * folder through the driver executable.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "zuv/base/files.hpp"
#include "zuv/base/process.hpp"
#include "zuv/test/clock.hpp"
#include "zuv/test/file_mode.hpp"
#include "zuv/test/processes.hpp"
#include "zuv/test/ytdlp/fixtures.hpp"
#include "zuv/test/ytdlp/update_world.hpp"
#include "zuv/ytdlp/install.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zuv_ytdlp;
using namespace zuv_ytdlp::test;

// The version a default Release carries, and so the folder most rows expect to find installed.
constexpr const char* kVersion = "2024.10.22";
// The start of the warning ensure gives when it falls back to a build that is already installed;
// rows append the reason and a line break.
const std::string kSkipped = "yt-dlp update skipped, using the installed version: ";

class Ensure : public ::testing::Test {
  protected:
    // The keys are made once for the whole suite. key_ lives at the key folder's root and
    // other_key_ in a subfolder, so the two are different keys. TearDownTestSuite frees them in
    // reverse order, the folder last.
    static void SetUpTestSuite() {
        keys_dir_ = new zuv_test::TempDir("zuv-keys");
        key_ = new SigningKey(keys_dir_->path() / "");
        fs::create_directory(keys_dir_->path() / "other");
        other_key_ = new SigningKey(keys_dir_->path() / "other");
    }
    static void TearDownTestSuite() {
        delete other_key_;
        delete key_;
        delete keys_dir_;
    }

    // Counts every request that is neither the manifest nor its .sig, which means the release and
    // each redirect hop. Each bool adds as 0 or 1.
    static std::size_t release_requests(const UpdateWorld& w) {
        std::size_t n = 0;
        for (const auto& r : w.server.requests())
            n += r.path != kManifestPath && r.path != std::string(kManifestPath) + ".sig";
        return n;
    }

  public:
    // Public, so the rows, which are built outside the fixture, can sign with the keys when they
    // run.
    static const SigningKey& key() { return *key_; }
    static const SigningKey& other_key() { return *other_key_; }

  protected:
    static inline zuv_test::TempDir* keys_dir_ = nullptr;
    static inline SigningKey* key_ = nullptr;
    static inline SigningKey* other_key_ = nullptr;
};

// The archive is written to disk by write_zip and read back as the bytes a release serves.
std::string zip_bytes(const fs::path& dir, const std::vector<ZipEntry>& entries) {
    const auto file = dir / "release.zip";
    write_zip(file, entries);
    return zuv_test::read_file(file);
}

// A redirect chain of `hops` steps from the official release address to the body.
void redirect_chain(UpdateWorld& w, int hops, const std::string& body) {
    // With hops 2, the release path redirects to /hop/1, that redirects to /hop/2, and /hop/2
    // serves the body: hops + 1 release requests in all.
    std::string from = release_path(kVersion);
    for (int i = 1; i <= hops; ++i) {
        const std::string to = "/hop/" + std::to_string(i);
        w.server.route(from, zuv_test::Reply::redirect("https://objects.githubusercontent.com" + to));
        from = to;
    }
    w.server.route(from, zuv_test::Reply::text(200, body, "application/octet-stream"));
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// A build that writes its pid to `pid_file` and then runs `rest`.
std::string build_with_pid(const fs::path& pid_file, const std::string& rest) {
    // The pid goes to a .tmp file that is then moved into place, so a test that sees the file also
    // sees the whole number.
    return "#!/bin/sh\necho $$ > '" + pid_file.string() + ".tmp'\nmv '" + pid_file.string() + ".tmp' '" +
           pid_file.string() + "'\n" + rest + "\n";
}

// One edge case of the update: what the server and the tool folder hold, and what `ensure` gives and
// leaves behind.
struct Case {
    const char* name;
    std::function<void(UpdateWorld&)> arrange;
    std::string url = kManifestUrl;
    std::optional<std::string> returned = std::nullopt;  // relative to the tool folder
    std::string error = {};                              // when nothing is returned
    std::vector<std::string> warnings = {};
    // The defaults fit a row that fetches the manifest once and downloads nothing.
    std::size_t manifest_requests = 1;
    std::size_t release_requests = 0;
    // nullopt means no .newest file is expected, which also decides which hidden files are
    // checked.
    std::optional<std::string> newest = std::nullopt;
    std::vector<std::string> folders = {};
    // Extra checks for the row; may be null.
    std::function<void(UpdateWorld&)> check = nullptr;
};

// Lets gtest print a failing row by its name instead of dumping its bytes.
void PrintTo(const Case& row, std::ostream* out) {
    *out << row.name;
}

// The row's name in ctest: its words run together, each begun in capitals ("zip with a link" →
// ZipWithALink).
std::string row_name(std::string_view name) {
    // Characters other than letters and digits are dropped and start a new word, so "manifest of
    // exactly 1 MiB" becomes ManifestOfExactly1MiB.
    std::string out;
    bool begin = true;
    for (const char c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            begin = true;
            continue;
        }
        out += begin ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        begin = false;
    }
    return out;
}

// The rows are made before the suite's signing keys: they read them through Ensure::key() when they run.
std::vector<Case> update_cases() {
    // plain is the default release; exe_script is the build text that such a release serves and
    // that the checks compare against.
    const Release plain;
    const std::string exe_script = build_script(kVersion);

    // The helpers copy their arguments into the lambdas they return, so each row keeps its own
    // release after update_cases returns.
    const auto publish = [](Release r) { return [r](UpdateWorld& w) { w.publish(r); }; };
    const auto publish_zip = [](std::vector<ZipEntry> entries) {
        return [entries](UpdateWorld& w) {
            Release r;
            r.kind = "zip";
            r.body = zip_bytes(w.dir.path(), entries);
            w.publish(r);
        };
    };
    const auto with_url = [](std::string url) {
        Release r;
        r.url = std::move(url);
        return r;
    };
    // The error text for an asset address that is not an official https release.
    const auto official_refused = [](const std::string& url) {
        return "invalid yt-dlp manifest: asset is not an official https release: " + url;
    };
    return {
        {.name = "fresh install of a plain file",
         .arrange = publish(plain),
         .returned = "2024.10.22/yt-dlp",
         .release_requests = 1,
         .newest = kVersion,
         .folders = {kVersion},
         .check =
             [=](UpdateWorld& w) {
                 // The plain file gets mode 0755 and a marker that names it, and no .newest.tmp is
                 // left behind.
                 EXPECT_EQ(zuv_test::mode_of(w.tool_dir() / kVersion / "yt-dlp"), 0755u);
                 EXPECT_EQ(zuv_test::read_file(w.tool_dir() / kVersion / "installed.json"),
                           R"({"exe":"yt-dlp"})");
                 EXPECT_EQ(zuv_test::read_file(w.tool_dir() / kVersion / "yt-dlp"), exe_script);
                 EXPECT_FALSE(fs::exists(w.tool_dir() / ".newest.tmp"));
             }},
        {.name = "zip release",
         .arrange =
             [=](UpdateWorld& w) {
                 Release r;
                 r.kind = "zip";
                 r.body = zip_bytes(w.dir.path(),
                                    {{.name = "yt-dlp_linux", .data = exe_script, .unix_mode = 0100644},
                                     {.name = "_internal/lib.so", .data = "x", .unix_mode = 0100644}});
                 w.publish(r);
             },
         .returned = "2024.10.22/yt-dlp_linux",
         .release_requests = 1,
         .newest = kVersion,
         .folders = {kVersion},
         .check =
             [](UpdateWorld& w) {
                 // The root executable ends up at 0755 even though its entry had 0644, and the
                 // marker names it.
                 EXPECT_EQ(zuv_test::mode_of(w.tool_dir() / kVersion / "yt-dlp_linux"), 0755u);
                 EXPECT_EQ(zuv_test::read_file(w.tool_dir() / kVersion / "installed.json"),
                           R"({"exe":"yt-dlp_linux"})");
                 EXPECT_TRUE(fs::exists(w.tool_dir() / kVersion / "_internal/lib.so"));
             }},
        {.name = "manifest address over http",
         .arrange = publish(plain),
         .url = "http://updates.zuvora.test/tools/yt-dlp.json",
         .error = "invalid yt-dlp manifest: manifest URL must be https",
         .manifest_requests = 0},
        {.name = "manifest address over http, with a build to fall back on",
         .arrange =
             [=](UpdateWorld& w) {
                 // The http address is refused before any request is made. With a build installed,
                 // ensure returns that build and warns with the reason.
                 w.publish(plain);
                 w.install_build("2024.9.1");
             },
         .url = "http://updates.zuvora.test/tools/yt-dlp.json",
         .returned = "2024.9.1/yt-dlp",
         .warnings = {kSkipped + "invalid yt-dlp manifest: manifest URL must be https\n"},
         .manifest_requests = 0,
         .folders = {"2024.9.1"}},
        {.name = "manifest address with a query",
         .arrange = publish(plain),
         .url = std::string(kManifestUrl) + "?channel=stable",
         .returned = "2024.10.22/yt-dlp",
         .release_requests = 1,
         .newest = kVersion,
         .folders = {kVersion},
         .check =
             [](UpdateWorld& w) {
                 // The manifest's query string is carried over to the signature request as well.
                 const auto sig = w.server.requests(std::string(kManifestPath) + ".sig");
                 ASSERT_EQ(sig.size(), 1u);
                 EXPECT_EQ(sig[0].target, "/tools/yt-dlp.json.sig?channel=stable");
                 const auto all = w.server.requests();
                 EXPECT_EQ(all.front().target, "/tools/yt-dlp.json?channel=stable");
             }},
        {.name = "signed with another key",
         .arrange =
             [=](UpdateWorld& w) { w.publish(plain, Ensure::other_key().sign(w.manifest_text(plain))); },
         .error = "yt-dlp manifest signature check failed: signature made by another key"},
        {.name = "legacy signature",
         .arrange =
             [=](UpdateWorld& w) {
                 // A signature in the legacy form is refused even when it was made with the right
                 // key.
                 w.publish(plain, Ensure::key().sign(w.manifest_text(plain), SigForm::Legacy));
             },
         .error = "yt-dlp manifest signature check failed: legacy signatures are not accepted"},
        {.name = "manifest changed after signing",
         .arrange =
             [=](UpdateWorld& w) { w.publish(plain, Ensure::key().sign(w.manifest_text(plain) + " ")); },
         .error = "yt-dlp manifest signature check failed: signature does not match the data"},
        {.name = "duplicate keys",
         .arrange =
             [=](UpdateWorld& w) {
                 // A field given twice is refused by name, instead of letting the later value win.
                 Release r;
                 r.manifest = R"({"version":"2024.10.22","version":"2024.10.23","assets":{}})";
                 w.publish(r);
             },
         .error = "invalid yt-dlp manifest: duplicate field `version`"},
        {.name = "bad version",
         .arrange =
             [=](UpdateWorld& w) {
                 Release r;
                 r.version = R"(v2024\t1)";  // a tab, escaped in the JSON text
                 w.publish(r);
             },
         .error = "invalid yt-dlp manifest: bad version \"v2024\\t1\""},
        {.name = "older than the newest installed",
         .arrange =
             [=](UpdateWorld& w) {
                 // The offered version is older than the installed build recorded in .newest. The
                 // update is refused, and the installed build is returned with a warning.
                 Release r;
                 r.version = "2024.10.1";
                 w.publish(r);
                 w.install_build("2024.10.2");
                 w.write_newest("2024.10.2");
             },
         .returned = "2024.10.2/yt-dlp",
         .warnings = {kSkipped + "refusing yt-dlp 2024.10.1: 2024.10.2 is already installed\n"},
         .newest = "2024.10.2",
         .folders = {"2024.10.2"}},
        {.name = "older than .newest with nothing installed",
         .arrange =
             [=](UpdateWorld& w) {
                 // With no build to fall back on, the same refusal becomes the error, and .newest
                 // stays as it was.
                 Release r;
                 r.version = "2024.10.1";
                 w.publish(r);
                 w.write_newest("2024.10.2");
             },
         .error = "refusing yt-dlp 2024.10.1: 2024.10.2 is already installed",
         .newest = "2024.10.2"},
        {.name = ".newest with a line break refuses nothing",
         .arrange =
             [=](UpdateWorld& w) {
                 // The line break keeps .newest from reading as a version, so nothing is refused;
                 // the older release installs and rewrites .newest.
                 Release r;
                 r.version = "2024.10.1";
                 r.body = build_script("2024.10.1");
                 w.publish(r);
                 w.write_newest("2024.10.2\n");
             },
         .returned = "2024.10.1/yt-dlp",
         .release_requests = 1,
         .newest = "2024.10.1",
         .folders = {"2024.10.1"}},
        {.name = "already installed",
         .arrange =
             [=](UpdateWorld& w) {
                 // The offered version is already installed, so nothing is downloaded and no older
                 // build is pruned.
                 w.publish(plain);
                 w.install_build(kVersion);
                 w.install_build("2024.9.1");
                 w.install_build("2024.8.1");
             },
         .returned = "2024.10.22/yt-dlp",
         .folders = {"2024.10.22", "2024.8.1", "2024.9.1"}},
        {.name = "installed under another spelling",
         .arrange =
             [=](UpdateWorld& w) {
                 // 01.2 and 1.2 are the same version, so the installed folder is returned under
                 // its own spelling, without a download.
                 Release r;
                 r.version = "1.2";
                 w.publish(r);
                 w.install_build("01.2");
             },
         .returned = "01.2/yt-dlp",
         .folders = {"01.2"}},
        {.name = "installed build lost its executable",
         .arrange =
             [=](UpdateWorld& w) {
                 // The marker is present but the executable is gone, so the release is downloaded
                 // again into the same folder.
                 w.publish(plain);
                 w.install_build(kVersion, false);
             },
         .returned = "2024.10.22/yt-dlp",
         .release_requests = 1,
         .newest = kVersion,
         .folders = {kVersion}},
        {.name = "a half-installed folder is replaced",
         .arrange =
             [=](UpdateWorld& w) {
                 // A folder without a marker counts as half-installed and is replaced as a whole,
                 // junk included.
                 w.publish(plain);
                 w.install_build(kVersion, true, false);
                 zuv_test::write_file(w.tool_dir() / kVersion / "junk", "left over");
             },
         .returned = "2024.10.22/yt-dlp",
         .release_requests = 1,
         .newest = kVersion,
         .folders = {kVersion},
         .check = [](UpdateWorld& w) { EXPECT_FALSE(fs::exists(w.tool_dir() / kVersion / "junk")); }},
        {.name = "no asset for the platform",
         .arrange =
             [=](UpdateWorld& w) {
                 // Only an arm64 asset is listed, so the linux-x64 platform finds none.
                 Release r;
                 r.manifest =
                     R"({"version":"2024.10.22","assets":{"linux-arm64":{"url":"u","sha256":"s","kind":"file"}}})";
                 w.publish(r);
             },
         .error = "invalid yt-dlp manifest: no asset for linux-x64"},
        {.name = "asset on another host",
         .arrange = publish(with_url("https://example.com/yt-dlp/yt-dlp/releases/download/1/yt-dlp")),
         .error = official_refused("https://example.com/yt-dlp/yt-dlp/releases/download/1/yt-dlp")},
        {.name = "asset on the official host over http",
         .arrange = publish(with_url("http://github.com" + release_path(kVersion))),
         .error = official_refused("http://github.com" + release_path(kVersion))},
        {.name = "asset with user information",
         .arrange = publish(with_url("https://me@github.com" + release_path(kVersion))),
         .error = official_refused("https://me@github.com" + release_path(kVersion))},
        {.name = "asset with a port",
         .arrange = publish(with_url("https://github.com:8443" + release_path(kVersion))),
         .error = official_refused("https://github.com:8443" + release_path(kVersion))},
        {.name = "asset with an encoded dot segment",
         .arrange =
             publish(with_url("https://github.com/yt-dlp/yt-dlp/releases/download/%2e%2e/%2E%2e/evil")),
         .error = official_refused("https://github.com/yt-dlp/yt-dlp/releases/download/%2e%2e/%2E%2e/evil")},
        {.name = "asset address in capitals is normalised",
         .arrange = publish(with_url("HTTPS://GitHub.COM" + release_path(kVersion))),
         .returned = "2024.10.22/yt-dlp",
         .release_requests = 1,
         .newest = kVersion,
         .folders = {kVersion}},
        {.name = "five redirects to another https host are followed",
         .arrange =
             [=](UpdateWorld& w) {
                 // The first request plus five hops make six release requests, and all of them are
                 // followed.
                 w.publish(plain);
                 redirect_chain(w, 5, exe_script);
             },
         .returned = "2024.10.22/yt-dlp",
         .release_requests = 6,
         .newest = kVersion,
         .folders = {kVersion}},
        {.name = "six redirects are too many",
         .arrange =
             [=](UpdateWorld& w) {
                 // A sixth hop is refused after six requests, before the body is fetched.
                 w.publish(plain);
                 redirect_chain(w, 6, exe_script);
             },
         .error = "error following redirect: too many redirects",
         .release_requests = 6},
        {.name = "redirect to http",
         .arrange =
             [=](UpdateWorld& w) {
                 // A redirect from https to http is refused at the first hop.
                 w.publish(plain);
                 w.server.route(release_path(kVersion),
                                zuv_test::Reply::redirect("http://objects.githubusercontent.com/x"));
             },
         .error = "error following redirect: redirect to a non-https URL",
         .release_requests = 1},
        {.name = "upper-case digest",
         .arrange =
             [=](UpdateWorld& w) {
                 // The digest comparison ignores case, so an upper-case digest still matches.
                 Release r;
                 r.sha256 = upper(sha256_hex(r.body));
                 w.publish(r);
             },
         .returned = "2024.10.22/yt-dlp",
         .release_requests = 1,
         .newest = kVersion,
         .folders = {kVersion}},
        {.name = "checksum mismatch",
         .arrange =
             [=](UpdateWorld& w) {
                 // The message repeats the expected digest as published, in upper case, and gives
                 // the computed one in lower case.
                 Release r;
                 r.sha256 = upper(sha256_hex("something else"));
                 w.publish(r);
             },
         .error = "yt-dlp sha256 mismatch: expected " + upper(sha256_hex("something else")) + ", got " +
                  sha256_hex(exe_script),
         .release_requests = 1},
        {.name = "manifest missing",
         .arrange = [](UpdateWorld&) {},
         .error = "HTTP status client error (404 Not Found)"},
        {.name = "release missing",
         .arrange =
             [=](UpdateWorld& w) {
                 // With no build installed, the server's error on the release is passed through as
                 // the error.
                 w.publish(plain);
                 w.server.route(release_path(kVersion), zuv_test::Reply::text(503, "busy"));
             },
         .error = "HTTP status server error (503 Service Unavailable)",
         .release_requests = 1},
        {.name = "build that prints nothing",
         .arrange =
             [=](UpdateWorld& w) {
                 // The build exits 0 but prints no version, so the trial run fails. The folder
                 // stays without a marker, and the message quotes the empty output.
                 Release r;
                 r.body = "#!/bin/sh\nexit 0\n";
                 w.publish(r);
             },
         .error = "downloaded yt-dlp does not run: --version: exit status 0, printed \"\"",
         .release_requests = 1,
         .folders = {kVersion},
         .check =
             [](UpdateWorld& w) { EXPECT_FALSE(fs::exists(w.tool_dir() / kVersion / "installed.json")); }},
        {.name = "build that prints another version and fails",
         .arrange =
             [=](UpdateWorld& w) {
                 // The trial output is trimmed and its quotes escaped in the message. The failed
                 // folder stays beside the fallback build.
                 Release r;
                 r.body = "#!/bin/sh\necho '  9.9 \"x\"'\nexit 1\n";
                 w.publish(r);
                 w.install_build("2024.9.1");
             },
         .returned = "2024.9.1/yt-dlp",
         .warnings =
             {kSkipped +
              "downloaded yt-dlp does not run: --version: exit status 1, printed \"9.9 \\\"x\\\"\"\n"},
         .release_requests = 1,
         .folders = {"2024.10.22", "2024.9.1"}},
        {.name = "update prunes all but the previous build",
         .arrange =
             [=](UpdateWorld& w) {
                 // Of the builds present before the update, only the newest older one is kept
                 // beside the new one. The others, including the marker-less one, are removed,
                 // while a file that is no version stays.
                 w.publish(plain);
                 w.install_build("2024.9.2");
                 w.install_build("2024.9.1");
                 w.install_build("2024.8.1", true, false);
                 zuv_test::write_file(w.tool_dir() / "notes.txt", "kept");
             },
         .returned = "2024.10.22/yt-dlp",
         .release_requests = 1,
         .newest = kVersion,
         .folders = {"2024.10.22", "2024.9.2"},
         .check = [](UpdateWorld& w) { EXPECT_TRUE(fs::exists(w.tool_dir() / "notes.txt")); }},
        {.name = "reinstalling the newest build keeps the one before it",
         .arrange =
             [=](UpdateWorld& w) {
                 // The offered version's folder has lost its executable. After reinstalling it,
                 // the next newest build is kept as the previous one and the oldest is pruned.
                 w.publish(plain);
                 w.install_build(kVersion, false);
                 w.install_build("2024.9.1");
                 w.install_build("2024.8.1");
             },
         .returned = "2024.10.22/yt-dlp",
         .release_requests = 1,
         .newest = kVersion,
         .folders = {"2024.10.22", "2024.9.1"}},
        {.name = "manifest of exactly 1 MiB",
         .arrange =
             [=](UpdateWorld& w) {
                 // Padding with spaces makes the manifest exactly 1 MiB, which is still accepted.
                 Release r;
                 r.manifest = w.manifest_text(r);
                 r.manifest->resize(1024 * 1024, ' ');
                 w.publish(r);
             },
         .returned = "2024.10.22/yt-dlp",
         .release_requests = 1,
         .newest = kVersion,
         .folders = {kVersion}},
        {.name = "manifest one byte over 1 MiB",
         .arrange =
             [=](UpdateWorld& w) {
                 // One byte more is refused as too large.
                 Release r;
                 r.manifest = w.manifest_text(r);
                 r.manifest->resize(1024 * 1024 + 1, ' ');
                 w.publish(r);
             },
         .error = "invalid yt-dlp manifest: manifest too large"},
        {.name = "signature over 1 MiB",
         .arrange =
             [=](UpdateWorld& w) {
                 // The signature file has its own 1 MiB limit and gives the same message.
                 w.publish(plain, Ensure::key().sign(w.manifest_text(plain)) + std::string(1024 * 1024, ' '));
             },
         .error = "invalid yt-dlp manifest: manifest too large"},
        {.name = "zip with a traversal entry",
         .arrange =
             [=](UpdateWorld& w) {
                 // An entry that climbs out fails the extraction. The fallback build is returned,
                 // nothing is written above the tool folder, and the failed version folder stays.
                 Release r;
                 r.kind = "zip";
                 r.body =
                     zip_bytes(w.dir.path(), {{.name = "yt-dlp", .data = exe_script, .unix_mode = 0100755},
                                              {.name = "../../evil", .data = "x", .unix_mode = 0100755}});
                 w.publish(r);
                 w.install_build("2024.9.1");
             },
         .returned = "2024.9.1/yt-dlp",
         .warnings = {kSkipped + "bad yt-dlp archive: unsafe entry \"../../evil\"\n"},
         .release_requests = 1,
         .folders = {"2024.10.22", "2024.9.1"},
         .check = [](UpdateWorld& w) { EXPECT_FALSE(fs::exists(w.tool_dir().parent_path() / "evil")); }},
        {.name = "zip that brings its own marker",
         .arrange =
             publish_zip({{.name = "installed.json", .data = R"({"exe":"yt-dlp"})", .unix_mode = 0100644},
                          {.name = "yt-dlp", .data = "#!/bin/sh\nexit 1\n", .unix_mode = 0100755}}),
         .error = "bad yt-dlp archive: unsafe entry \"installed.json\"",
         .release_requests = 1,
         .folders = {kVersion},
         .check =
             [](UpdateWorld& w) {
                 EXPECT_FALSE(fs::exists(w.tool_dir() / kVersion / "installed.json"));
                 // The archive's own marker was refused, and a second ensure must not treat the
                 // folder as installed either.
                 auto again = w.ensure();
                 EXPECT_FALSE(again.has_value()) << "counted as installed: " << *again;
             }},
        {.name = "zip with the marker's temporary name",
         .arrange =
             publish_zip({{.name = "yt-dlp", .data = exe_script, .unix_mode = 0100755},
                          {.name = "installed.tmp", .data = R"({"exe":"yt-dlp"})", .unix_mode = 0100644}}),
         .error = "bad yt-dlp archive: unsafe entry \"installed.tmp\"",
         .release_requests = 1,
         .folders = {kVersion},
         .check =
             [](UpdateWorld& w) { EXPECT_FALSE(fs::exists(w.tool_dir() / kVersion / "installed.json")); }},
        {.name = "zip with a link",
         .arrange = publish_zip({{.name = "yt-dlp", .data = "/bin/sh", .unix_mode = 0120777}}),
         .error = "bad yt-dlp archive: unsafe entry \"yt-dlp\"",
         .release_requests = 1,
         .folders = {kVersion}},
    };
}

// The fixture's keys, with the row as the test parameter.
class Update : public Ensure, public ::testing::WithParamInterface<Case> {};

TEST_P(Update, EdgeCase) {
    const Case& c = GetParam();
    SCOPED_TRACE(c.name);
    // Each row gets a fresh world signed with the suite's key.
    UpdateWorld w(*key_);
    c.arrange(w);
    auto result = w.ensure(c.url);
    // Non-fatal checks only: every difference of the row is reported.
    if (c.returned) {
        EXPECT_TRUE(result.has_value()) << text(result.error());
        if (result) {
            EXPECT_EQ(*result, w.tool_dir() / *c.returned);
        }
    } else {
        EXPECT_FALSE(result.has_value()) << *result;
        if (!result) {
            EXPECT_EQ(text(result.error()), c.error);
        }
    }
    EXPECT_EQ(w.warnings(), c.warnings);
    EXPECT_EQ(w.server.count(kManifestPath), c.manifest_requests);
    EXPECT_EQ(release_requests(w), c.release_requests);
    EXPECT_EQ(w.newest(), c.newest);
    EXPECT_EQ(w.version_folders(), c.folders);
    // Beside the lock and the version file nothing hidden is left: no download, no half-written file.
    std::vector<std::string> hidden;
    std::ranges::copy_if(zuv_test::names_in(w.tool_dir()), std::back_inserter(hidden),
                         [](const std::string& name) { return name.starts_with('.'); });
    // .lock is expected in every row, including rows that fail before any request; .newest is
    // expected only where the row names one.
    std::vector<std::string> expected_hidden{".lock"};
    if (c.newest) expected_hidden.emplace_back(".newest");
    EXPECT_EQ(hidden, expected_hidden);
    if (c.check) c.check(w);
}

INSTANTIATE_TEST_SUITE_P(Rows, Update, ::testing::ValuesIn(update_cases()),
                         [](const ::testing::TestParamInfo<Case>& row) { return row_name(row.param.name); });

TEST_F(Ensure, AReleaseOverItsCeilingOrBelowItsFloorIsRefusedAndFreesTheFolder) {
    using namespace std::chrono_literals;
    UpdateWorld w(*key_);
    const Release release;
    w.publish(release);
    // The limit is one byte below the body size, so the download is refused and the tool folder
    // keeps only its lock.
    w.options.max_release = release.body.size() - 1;
    auto large = w.ensure();
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(text(large.error()), "yt-dlp release refused: the download is larger than " +
                                       std::to_string(release.body.size() - 1) + " bytes");
    EXPECT_EQ(zuv_test::names_in(w.tool_dir()), std::vector<std::string>{".lock"});

    // 100 bytes per second after a second: a body that stops after ten bytes is refused at that second,
    // long before the read time-out.
    w.options.max_release = release.body.size();
    w.options.min_rate = 100;
    w.options.min_rate_grace = 1'000ms;
    // The reply sends ten bytes and then stalls, so the rate check fires when the one-second grace
    // ends on the manual clock.
    auto drip = zuv_test::Reply::text(200, release.body, "application/octet-stream");
    drip.stall_after = 10;
    w.server.route(release_path(kVersion), drip);
    std::optional<std::expected<fs::path, Error>> slow;
    std::jthread caller([&] { slow = w.ensure(); });
    // Before the clock moves, the only pending wait must be that one-second grace.
    EXPECT_TRUE(zuv_test::pending_is(w.clock, {1'000ms})) << "the release is on its way";
    w.clock.advance(1'000ms);
    caller.join();
    ASSERT_TRUE(slow.has_value() && !slow->has_value());
    EXPECT_EQ(text(slow->error()),
              "yt-dlp release refused: the download came slower than 100 bytes per second");
    EXPECT_EQ(zuv_test::names_in(w.tool_dir()), std::vector<std::string>{".lock"});
    // With nothing installed, a refused download is an error and not a warning.
    EXPECT_TRUE(w.warnings().empty());

    // The lock is free again: the next call installs the release.
    w.publish(release);
    // The refused attempts released the lock, so this call installs normally.
    auto installed = w.ensure();
    ASSERT_TRUE(installed.has_value()) << text(installed.error());
    EXPECT_EQ(*installed, w.tool_dir() / kVersion / "yt-dlp");
}

TEST_F(Ensure, UnreachableServerWithNothingInstalledGivesTheClientError) {
    UpdateWorld w(*key_);
    // The proxy refuses tunnels to any port but 443.
    auto result = w.ensure("https://updates.zuvora.test:8443/tools/yt-dlp.json");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(std::holds_alternative<error::Http>(result.error())) << text(result.error());
    EXPECT_TRUE(w.warnings().empty());
    EXPECT_TRUE(w.version_folders().empty());
}

TEST_F(Ensure, TrialRunThatHangsIsKilledWithItsGroupAtItsLimit) {
    UpdateWorld w(*key_);
    const auto pid_file = w.dir / "smoke.pid";
    Release r;
    // The build starts a long sleep in the background and waits for it, so the trial run never
    // ends on its own.
    r.body = build_with_pid(pid_file, "sleep 1000 &\nwait");
    w.publish(r);
    std::optional<std::expected<fs::path, Error>> result;
    std::jthread caller([&] { result = w.ensure(); });
    // Once the build runs, the only wait left is the trial run's limit.
    ASSERT_TRUE(zuv_test::wait_for([&] { return fs::exists(pid_file); }));
    // 120 000 ms is the trial run's limit, the only deadline left once the build is running.
    EXPECT_EQ(w.clock.next_deadline(), std::chrono::milliseconds(120'000));
    w.clock.advance_to_next();
    caller.join();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(text(result->error()), "downloaded yt-dlp does not run: timed out");
    const int group = std::stoi(zuv_test::read_file(pid_file));
    // The group is looked up by the build shell's pid, and it must end, background sleep included.
    EXPECT_TRUE(zuv_test::wait_for([&] { return !group_alive(group); }));
    // A failed trial writes no .newest.
    EXPECT_FALSE(w.newest().has_value());
}

TEST_F(Ensure, WithSigchldIgnoredTheTrialRunStillGetsItsStatus) {
    UpdateWorld w(*key_);
    const auto pid_file = w.dir / "smoke.pid";
    Release r;
    r.body = build_with_pid(pid_file, "sleep 1000 >/dev/null 2>&1 &\nwait");
    w.publish(r);
    // The system reaps the build's keeper by itself; the keeper has reported the build's end before.
    const zuv_test::IgnoredSigchld ignored;
    std::optional<std::expected<fs::path, Error>> result;
    std::jthread caller([&] { result = w.ensure(); });
    ASSERT_TRUE(zuv_test::wait_for([&] { return fs::exists(pid_file); }));
    const int leader = std::stoi(zuv_test::read_file(pid_file));
    // The leader is killed only after zuv_test::watched reports it.
    ASSERT_TRUE(zuv_test::wait_for([&] { return zuv_test::watched(leader); }));
    ASSERT_EQ(::kill(leader, SIGKILL), 0);
    caller.join();
    ASSERT_TRUE(result && !*result);
    // Even with SIGCHLD ignored, the status still arrives, and the message carries signal 9.
    EXPECT_EQ(text(result->error()), "downloaded yt-dlp does not run: --version: signal 9, printed \"\"");
    EXPECT_TRUE(zuv_test::wait_for([&] { return !group_alive(leader); }));
}

// The clock of `manual`, which also fires `token` as soon as a wait through it ends once `ready()` holds:
// a stop that comes right after that wait, before the code under test goes on.
zuv_base::Clock firing_after_wait(const zuv_base::ManualClock& manual, std::function<bool()> ready,
                                  const zuv_base::CancelToken& token) {
    zuv_base::Clock clock = manual.clock();
    // Wraps the clock's jumps hook. Deadlines go on to the inner watch; when the wait ends, the
    // inner watch is dropped first and the token is fired if ready() holds. The watch is shared
    // because both callbacks need it.
    clock.jumps = [inner = clock.jumps, ready = std::move(ready), token](std::function<void()> on_move) {
        auto watch = std::make_shared<zuv_base::ClockWatch>(inner(std::move(on_move)));
        return zuv_base::ClockWatch([watch](auto deadline) { watch->expect(deadline); },
                                    [watch, ready, token] {
                                        *watch = zuv_base::ClockWatch();
                                        if (ready()) token.cancel();
                                    });
    };
    return clock;
}

TEST_F(Ensure, AStopRightAfterAFailedUpdateStillTakesTheFallback) {
    UpdateWorld w(*key_);
    // The pid of the process whose end the trial run's wait collects: the build's keeper, its parent.
    const auto pid_file = w.dir / "smoke.pid";
    Release r;
    // This build records its parent's pid and then prints a version the trial does not accept, so
    // the update fails.
    r.body = "#!/bin/sh\necho $PPID > '" + pid_file.string() + ".tmp'\nmv '" + pid_file.string() + ".tmp' '" +
             pid_file.string() + "'\necho 9.9\n";
    w.publish(r);
    w.install_build("2024.9.1");
    // The stop comes the moment the trial run's wait has collected the build's exit: the update has
    // failed by then, with no wait left in it.
    zuv_base::CancelToken token;
    // True once the recorded process has no proc entry left, meaning its end has been collected.
    const auto reaped = [&] {
        if (!fs::exists(pid_file)) return false;
        return !fs::exists("/proc/" + std::to_string(std::stoi(zuv_test::read_file(pid_file))));
    };
    w.options.clock = firing_after_wait(w.clock, reaped, token);
    auto result = w.ensure(kManifestUrl, token);
    // The stop did arrive, yet the failed update still falls back to the installed build.
    EXPECT_TRUE(token.cancelled());
    ASSERT_TRUE(result.has_value()) << text(result.error());
    EXPECT_EQ(*result, w.tool_dir() / "2024.9.1" / "yt-dlp");
    EXPECT_EQ(w.warnings(),
              std::vector<std::string>{kSkipped + "downloaded yt-dlp does not run: --version: exit status 0, "
                                                  "printed \"9.9\"\n"});
}

TEST_F(Ensure, WaitsForTheLockInStepsOfItsClock) {
    UpdateWorld w(*key_);
    w.publish(Release{});
    fs::create_directories(w.tool_dir());
    // Because this process holds the lock, ensure retries; each retry is a 100 ms wait on the
    // manual clock.
    auto held = zuv_base::lock_exclusive(w.tool_dir() / ".lock");
    ASSERT_TRUE(held.has_value());
    std::optional<std::expected<fs::path, Error>> result;
    std::jthread caller([&] { result = w.ensure(); });
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_EQ(w.clock.advance_to_next(), std::chrono::milliseconds(100)) << attempt;
    EXPECT_EQ(w.clock.next_deadline(), std::chrono::milliseconds(100));
    // Nothing is requested while the lock is held.
    EXPECT_TRUE(w.server.requests().empty());
    *held = zuv_base::FileLock();
    // The lock was released just above, so one more 100 ms step lets the next attempt take it.
    EXPECT_EQ(w.clock.advance_to_next(), std::chrono::milliseconds(100));
    caller.join();
    ASSERT_TRUE(result && *result) << text(result->error());
    EXPECT_EQ(**result, w.tool_dir() / kVersion / "yt-dlp");
}

TEST_F(Ensure, CancelWhileWaitingForTheLockLeavesTheFolderAlone) {
    UpdateWorld w(*key_);
    w.publish(Release{});
    fs::create_directories(w.tool_dir());
    auto held = zuv_base::lock_exclusive(w.tool_dir() / ".lock");
    ASSERT_TRUE(held.has_value());
    zuv_base::CancelToken token;
    std::optional<std::expected<fs::path, Error>> result;
    std::jthread caller([&] { result = w.ensure(kManifestUrl, token); });
    EXPECT_EQ(w.clock.next_deadline(), std::chrono::milliseconds(100));  // waiting for the lock
    // The stop comes during a 100 ms lock wait. ensure returns Cancelled without any request,
    // leaving only the lock file.
    token.cancel();
    caller.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_TRUE(std::holds_alternative<error::Cancelled>(result->error()));
    EXPECT_TRUE(w.server.requests().empty());
    const std::vector<std::string> names = zuv_test::names_in(w.tool_dir());
    EXPECT_EQ(names, std::vector<std::string>{".lock"});
    EXPECT_TRUE(w.warnings().empty());
}

TEST_F(Ensure, CancelDuringTheManifestRequestTakesNoFallback) {
    UpdateWorld w(*key_);
    w.install_build("2024.9.1");
    auto gate = std::make_shared<zuv_test::Gate>();
    // The gate holds the manifest reply open, so the stop arrives in the middle of the request.
    auto held = zuv_test::Reply::text(200, "{}", "application/json");
    held.hold = gate;
    w.server.route(kManifestPath, held);
    zuv_base::CancelToken token;
    std::optional<std::expected<fs::path, Error>> result;
    std::jthread caller([&] { result = w.ensure(kManifestUrl, token); });
    ASSERT_TRUE(w.server.wait_for_requests(kManifestPath, 1));
    token.cancel();
    caller.join();
    // The gate opens only after the call has returned, so the stop ended the call, not the reply.
    gate->open();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value()) << result->value();
    // A stop is not a failed update: there is no fallback to the installed build and no warning.
    EXPECT_TRUE(std::holds_alternative<error::Cancelled>(result->error())) << text(result->error());
    EXPECT_TRUE(w.warnings().empty());
    EXPECT_EQ(w.version_folders(), std::vector<std::string>{"2024.9.1"});
}

TEST_F(Ensure, TwoProcessesTakeTurnsOnOneToolFolder) {
    UpdateWorld w(*key_);
    const Release release;
    const auto manifest = w.manifest_text(release);
    w.publish(release);
    auto gate = std::make_shared<zuv_test::Gate>();
    auto held = zuv_test::Reply::text(200, manifest, "application/json");
    held.hold = gate;
    // The first manifest request is held at the gate; the second is answered at once.
    w.server.script(kManifestPath, {held, zuv_test::Reply::text(200, manifest, "application/json")});

    const auto spawn = [&] {
        zuv_base::SpawnOpts opts;
        opts.argv = {(zuv_test::exe_dir() / "zuv-ytdlp-ensure-driver").string(), w.data_dir().string(),
                     kManifestUrl, w.public_key()};
        return zuv_base::Child::spawn(opts);
    };
    auto first = spawn();
    ASSERT_TRUE(first.has_value());
    // The first process holds the lock while its request waits at the gate.
    ASSERT_TRUE(w.server.wait_for_requests(kManifestPath, 1));  // the first one holds the lock
    auto second = spawn();
    ASSERT_TRUE(second.has_value());
    // The second process has the lock file open and has made no request yet, so it is waiting for
    // the lock.
    ASSERT_TRUE(zuv_test::wait_for([&] { return open_count(second->pid(), w.tool_dir() / ".lock") == 1; }));
    EXPECT_EQ(w.server.count(kManifestPath), 1u);
    gate->open();

    std::string out1, out2;
    const auto collect = [](std::string& text) {
        return [&text](std::span<const char> bytes) { text.append(bytes.data(), bytes.size()); };
    };
    // Each child's standard output is read to its end; standard error is not collected.
    first->read_output(collect(out1), nullptr, zuv_base::CancelToken{});
    second->read_output(collect(out2), nullptr, zuv_base::CancelToken{});
    EXPECT_TRUE(first->wait()->success()) << out1;
    EXPECT_TRUE(second->wait()->success()) << out2;
    const auto expected = (w.tool_dir() / kVersion / "yt-dlp").string() + "\n";
    EXPECT_EQ(out1, expected);
    EXPECT_EQ(out2, expected);
    std::vector<std::string> order;
    for (const auto& r : w.server.requests()) order.push_back(r.path);
    const auto sig = std::string(kManifestPath) + ".sig";
    // The second process fetches the manifest and its signature but downloads no release, finding
    // the build the first one installed.
    EXPECT_EQ(order,
              (std::vector<std::string>{kManifestPath, sig, release_path(kVersion), kManifestPath, sig}));
}

}  // namespace
