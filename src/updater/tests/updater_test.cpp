// The updater against a loopback update server reached over real HTTPS (a test authority and the
// loopback TLS proxy, so no host name is ever resolved), with throw-away minisign keys and an AppImage
// that is only a file in a sandbox folder.

#include "zuv/desktop/updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <optional>

#include "mount_table.hpp"
#include "zuv/test/clock.hpp"
#include "zuv/test/file_mode.hpp"
#include "zuv/test/http_server.hpp"
#include "zuv/test/sign/keys.hpp"
#include "zuv/test/support.hpp"
#include "zuv/test/tls_proxy.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zuv_desktop::updater;
using zuv_sign::test::sha256_hex;
using zuv_sign::test::SigningKey;
using zuv_test::Reply;

// The manifest and the file live on different hosts, which lets the first test check the Host
// header of the file request. The test server is routed by the paths below.
constexpr const char* kEndpoint = "https://updates.zuvora.test/desktop/latest.json";
constexpr const char* kManifestPath = "/desktop/latest.json";
constexpr const char* kFilePath = "/releases/Zuvora-1.2.0-x86_64.AppImage";
constexpr const char* kFileUrl = "https://downloads.zuvora.test/releases/Zuvora-1.2.0-x86_64.AppImage";
// Both images begin with the ELF magic. The new one is far longer than the 1000 bytes after which
// the cut and stall replies stop, so those downloads are clearly incomplete.
const std::string kOldProgram =
    "\x7f"
    "ELF old program 1.1.0\n" +
    std::string(3000, 'o');
const std::string kNewProgram =
    "\x7f"
    "ELF new program 1.2.0\n" +
    std::string(200'000, 'n');

// What the update server publishes. Unset fields take the values of a good release of 1.2.0.
struct Publication {
    // Newer than the running version that options() reports (1.1.0), so the default publication is
    // offered.
    std::string version = "1.2.0";
    std::string file = kNewProgram;  // the update file as signed and hashed
    std::string url = kFileUrl;
    // The nullopt defaults are filled in by manifest_text and publish. Setting one replaces only
    // that piece, so a case can spoil a single part of an otherwise good release.
    std::optional<std::string> sha256 = std::nullopt;          // default: the file's digest
    std::optional<std::string> file_signature = std::nullopt;  // default: the file signed with the key
    std::optional<std::string> manifest = std::nullopt;        // default: built from the fields above
    std::optional<std::string> manifest_signature =
        std::nullopt;  // default: the manifest signed with the key
};

// Builds a sandbox: a fake running program inside $APPDIR, an AppImage file with mode 0755 in its
// own folder, and a mount table saying $APPDIR is mounted from that file's name. The Host handed
// out reads the public fields on each call, so a test changes the world by writing those fields.
class World {
  public:
    // The key is held by reference and must outlive the World. Members are initialised in
    // declaration order, so dir exists before the paths built from it, and all the members are set
    // before this body writes the files.
    explicit World(const SigningKey& key) : key_(key) {
        fs::create_directories(exe_.parent_path());
        zuv_test::write_file(exe_, "running");
        fs::create_directories(appimage_.parent_path());
        zuv_test::write_file(appimage_, kOldProgram);
        fs::permissions(appimage_, fs::perms(0755));
        // The AppImage's runtime mounts it at $APPDIR; the mount's source is the AppImage's file name.
        mounts = test::kRootMount + mount_line(appdir_, "Zuvora-x86_64.AppImage");
    }

    // The mount table's line of a FUSE mount of `source` at `point`.
    static std::string mount_line(const fs::path& point, const std::string& source) {
        // fs::canonical throws if the point does not exist, so the folder must already be there.
        // The canonical form keeps the line naming the same path even when the temporary folder is
        // reached through a link.
        return test::fuse_mount(fs::canonical(point).string(), source);
    }

    // ordered_json keeps the members in insertion order, so the text is the same each time it is
    // built. The "manifest changed after signing" case depends on this when it edits a fresh copy.
    std::string manifest_text(const Publication& p) const {
        if (p.manifest) return *p.manifest;
        nlohmann::ordered_json m;
        m["version"] = p.version;
        m["date"] = "2026-03-01T10:00:00Z";
        m["notes"] = "Faster downloads.";
        m["url"] = p.url;
        m["sha256"] = p.sha256.value_or(sha256_hex(p.file));
        m["signature"] = p.file_signature.value_or(key_.sign(p.file));
        return m.dump(2) + "\n";
    }

    // The .sig route signs the exact text served at the manifest's path. Calling publish again
    // replaces all three routes, as the time-out test does to get a fresh offer.
    void publish(const Publication& p) {
        const std::string manifest = manifest_text(p);
        server.route(kManifestPath, Reply::text(200, manifest, "application/json"));
        server.route(std::string(kManifestPath) + ".sig",
                     Reply::text(200, p.manifest_signature.value_or(key_.sign(manifest))));
        server.route(kFilePath, Reply::text(200, p.file, "application/octet-stream"));
    }

    // The lambdas capture this, so the Host and any Updater built from it must not outlive the
    // World. The clock is copied here, so w.clock must be set before updater() is called.
    Host host() {
        Host h;
        h.getenv = [this](std::string_view name) -> std::optional<std::string> {
            const auto it = env.find(std::string(name));
            return it == env.end() ? std::nullopt : std::optional(it->second);
        };
        h.executable = [this] { return std::optional(exe_); };
        h.busy = [this] { return busy.load(); };
        h.user = [this] { return user.load(); };
        h.mount_table = [this] { return mounts; };
        h.clock = clock;
        return h;
    }

    // Both time-outs are 5 s, which is the first deadline the stall test expects to see pending.
    Options options() const {
        return {.endpoint = kEndpoint,
                .pubkey = key_.public_key(),
                .current_version = "1.1.0",
                .check_timeout = 5'000ms,
                .stall_timeout = 5'000ms};
    }

    Updater updater() { return Updater(options(), host()); }

    [[nodiscard]] std::string program() const { return zuv_test::read_file(appimage_); }
    [[nodiscard]] unsigned mode() const { return zuv_test::mode_of(appimage_); }
    // The AppImage's folder, by name.
    [[nodiscard]] std::vector<std::string> folder() const {
        return zuv_test::names_in(appimage_.parent_path());
    }
    [[nodiscard]] const fs::path& appimage() const { return appimage_; }
    [[nodiscard]] const fs::path& appdir() const { return appdir_; }

    zuv_test::TempDir dir{"zuv-updater"};
    zuv_test::HttpServer server;
    // Atomic because tests flip these while an update may run on another thread started with
    // std::async.
    std::atomic<bool> busy{false};
    // Starts as this process's effective user, which owns the AppImage it created. Setting any
    // other value makes the updater treat the file as belonging to another user.
    std::atomic<uid_t> user{::geteuid()};
    // nullopt stands for a table that cannot be read.
    std::optional<std::string> mounts;  // the mount table
    zuv_base::Clock clock = zuv_base::Clock::system();

  private:
    const SigningKey& key_;
    fs::path appdir_ = dir / "mount" / "squashfs-root";
    fs::path exe_ = appdir_ / "usr" / "bin" / "zuvora";
    fs::path appimage_ = dir / "Applications" / "Zuvora-x86_64.AppImage";

  public:
    // Declared after appimage_ and appdir_ because its initialiser reads them.
    std::map<std::string, std::string> env{{"APPIMAGE", appimage_.string()}, {"APPDIR", appdir_.string()}};

  private:
    // Declared last so that dir and server, whose folder and port it takes, are built before it.
    zuv_test::LoopbackHttps https_{dir.path(), server.port()};
};

// The keys are made once for the suite and kept in static pointers so they live across every test.
// TearDownTestSuite deletes them in reverse order, so the keys go before the folder holding them.
// other_key_ only ever signs what must be refused.
class UpdaterTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        keys_ = new zuv_test::TempDir("zuv-updater-keys");
        fs::create_directory(keys_->path() / "good");
        fs::create_directory(keys_->path() / "other");
        key_ = new SigningKey(keys_->path() / "good");
        other_key_ = new SigningKey(keys_->path() / "other");
    }
    static void TearDownTestSuite() {
        delete other_key_;
        delete key_;
        delete keys_;
    }

    static inline zuv_test::TempDir* keys_ = nullptr;
    static inline SigningKey* key_ = nullptr;
    static inline SigningKey* other_key_ = nullptr;
};

std::string message(const Error& e) {
    return text(e);
}

// The first check on a new Updater gets rid 1, and the offer's JSON keeps the member order shown.
TEST_F(UpdaterTest, AGoodUpdateReplacesTheAppImageAndBecomesTheRestartTarget) {
    World w(*key_);
    w.publish({});
    Updater updater = w.updater();

    auto offer = updater.check(std::nullopt);
    ASSERT_TRUE(offer) << message(offer.error());
    ASSERT_TRUE(offer->has_value());
    EXPECT_EQ(to_json(**offer).dump(), R"({"rid":1,"version":"1.2.0","current_version":"1.1.0",)"
                                       R"("date":"2026-03-01T10:00:00Z","notes":"Faster downloads."})");

    // After download the folder still lists only the AppImage: the staged file has no name (see
    // unnamed_file_size). A second download of the same rid succeeds without fetching, as the
    // count of one request shows.
    ASSERT_TRUE(updater.download((*offer)->rid));
    // Downloaded and verified, but nothing is in place yet, and no named file shows in the folder.
    EXPECT_EQ(w.program(), kOldProgram);
    EXPECT_EQ(w.folder(), std::vector<std::string>{"Zuvora-x86_64.AppImage"});
    EXPECT_EQ(updater.restart_target(), std::nullopt);
    ASSERT_TRUE(updater.download((*offer)->rid));  // again: nothing to do
    EXPECT_EQ(w.server.count(kFilePath), 1u);

    // Install replaces the contents, keeps mode 0755, and only then is there a restart target: the
    // canonical AppImage path.
    auto installed = updater.install((*offer)->rid);
    ASSERT_TRUE(installed) << message(installed.error());
    EXPECT_EQ(w.program(), kNewProgram);
    EXPECT_EQ(w.mode(), 0755u);
    EXPECT_EQ(w.folder(), std::vector<std::string>{"Zuvora-x86_64.AppImage"});
    EXPECT_EQ(updater.restart_target(), fs::canonical(w.appimage()));

    // The requests: manifest, its signature, the file; every one over https to its own host, with the
    // program's user agent.
    const auto requests = w.server.requests();
    // Exactly three requests are made. ZUV_VERSION is a string macro pasted onto the literal.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) EXPECT_EQ(request.header("User-Agent"), "zuv-desktop/" ZUV_VERSION);
    EXPECT_EQ(requests[0].path, kManifestPath);
    EXPECT_EQ(requests[1].path, std::string(kManifestPath) + ".sig");
    EXPECT_EQ(requests[2].path, kFilePath);
    EXPECT_EQ(requests[2].header("Host"), "downloads.zuvora.test");
}

// The mount's source may also be the AppImage's whole canonical path. The appended line is later
// on the same point, so it is the one seen.
TEST_F(UpdaterTest, AMountThatNamesTheAppImageByItsWholePathCounts) {
    World w(*key_);
    w.publish({});
    *w.mounts += World::mount_line(w.appdir(), fs::canonical(w.appimage()).string());
    auto offer = w.updater().check(std::nullopt);
    ASSERT_TRUE(offer) << message(offer.error());
    EXPECT_TRUE(offer->has_value());
}

TEST_F(UpdaterTest, DownloadAndInstallInOneStepThroughASymbolicLink) {
    World w(*key_);
    // The link points at the AppImage. After install, the link's target holds the new program and
    // the restart target is the canonical target, not the link.
    w.publish({.version = "1.10.0"});
    // $APPIMAGE names a link: the file it points to is replaced, the link stays.
    const fs::path link = w.dir / "Zuvora.AppImage";
    fs::create_symlink(w.appimage(), link);
    w.env["APPIMAGE"] = link.string();
    Updater updater = w.updater();

    auto offer = updater.check(std::nullopt);
    ASSERT_TRUE(offer && offer->has_value());
    EXPECT_EQ((*offer)->version, "1.10.0");
    auto done = updater.download_and_install((*offer)->rid);
    ASSERT_TRUE(done) << message(done.error());
    EXPECT_EQ(w.program(), kNewProgram);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(updater.restart_target(), fs::canonical(w.appimage()));
}

// arrange edits the publication before it is published, and after changes routes once it is. Which
// error strings are empty picks the expected outcome.
TEST_F(UpdaterTest, NothingUntrustedIsOfferedOrInstalled) {
    const std::string other_file = kNewProgram + "tampered";
    struct Case {
        const char* name;
        std::function<void(Publication&)> arrange = {};
        std::function<void(World&)> after = {};  // changes to the server once published
        std::string check_error = {};  // empty: the check offers the update, and the download must fail …
        std::string download_error = {};  // … with this text; both empty: nothing is offered
    };
    const Case cases[] = {
        {.name = "manifest changed after signing",
         .after =
             [](World& w) {
                 // Rebuilds the default text and serves an edited copy, while the .sig route still
                 // covers the unedited text.
                 auto m = w.manifest_text({});
                 m.replace(m.find("Faster"), 6, "Slower");
                 w.server.route(kManifestPath, Reply::text(200, m));
             },
         .check_error = "the release manifest's signature does not verify"},
        {.name = "manifest signed by another key",
         .arrange =
             [&](Publication& p) { p.manifest_signature = other_key_->sign(World(*key_).manifest_text(p)); },
         .check_error = "the release manifest's signature does not verify"},
        {.name = "manifest signed the legacy way",
         .arrange =
             [&](Publication& p) {
                 p.manifest_signature = zuv_sign::test::base64(key_->sign_raw(
                     World(*key_).manifest_text(p), zuv_sign::test::SigForm::Legacy, "timestamp:1"));
             },
         .check_error = "the release manifest's signature does not verify"},
        {.name = "signature missing",
         .after = [](World& w) { w.server.route(std::string(kManifestPath) + ".sig", Reply::text(404, "")); },
         .check_error = "could not fetch the update: HTTP status 404 Not Found"},
        {.name = "older version", .arrange = [](Publication& p) { p.version = "1.0.9"; }},
        {.name = "equal version", .arrange = [](Publication& p) { p.version = "1.1.0"; }},
        {.name = "equal version with leading zeros",
         .arrange = [](Publication& p) { p.version = "01.1.00"; }},
        {.name = "shorter version", .arrange = [](Publication& p) { p.version = "1.1"; }},
        {.name = "http address for the file",
         .arrange =
             [](Publication& p) {
                 p.url = "http://downloads.zuvora.test/releases/Zuvora-1.2.0-x86_64.AppImage";
             },
         .check_error = "invalid release manifest: the update file's address is not https"},
        {.name = "manifest redirects to http",
         .after =
             [](World& w) {
                 w.server.route(kManifestPath,
                                Reply::redirect("http://updates.zuvora.test/desktop/latest.json"));
             },
         .check_error = "could not fetch the update: redirect to an address that is not https"},
        {.name = "file redirects to http",
         .after =
             [](World& w) { w.server.route(kFilePath, Reply::redirect("http://downloads.zuvora.test/x")); },
         .download_error = "could not fetch the update: redirect to an address that is not https"},
        {.name = "file served with other bytes",
         .after = [&](World& w) { w.server.route(kFilePath, Reply::text(200, other_file)); },
         .download_error = "the update file's SHA-256 is " + sha256_hex(other_file) +
                           " where the release manifest names " + sha256_hex(kNewProgram)},
        {.name = "file cut short",
         .after =
             [](World& w) {
                 Reply cut = Reply::text(200, kNewProgram);
                 // The cut reply sends 1000 of the 200000 bytes. The case checks only the error's
                 // prefix, because the rest depends on how the transfer ends.
                 cut.cut_after = 1000;
                 w.server.route(kFilePath, cut);
             },
         .download_error = "could not fetch the update: "},
        {.name = "file signed by another key",
         .arrange = [&](Publication& p) { p.file_signature = other_key_->sign(p.file); },
         .download_error = "the update file's signature does not verify"},
        {.name = "file's signature over other bytes (an older signed build)",
         .arrange = [&](Publication& p) { p.file_signature = key_->sign(kOldProgram); },
         .download_error = "the update file's signature does not verify"},
        {.name = "file missing",
         .after = [](World& w) { w.server.route(kFilePath, Reply::text(404, "")); },
         .download_error = "could not fetch the update: HTTP status 404 Not Found"},
    };
    // Each case gets a fresh World, so routes and files never carry over. Whatever the outcome,
    // the AppImage, its mode and its folder are unchanged and there is no restart target.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w(*key_);
        Publication p;
        if (c.arrange) c.arrange(p);
        w.publish(p);
        if (c.after) c.after(w);
        Updater updater = w.updater();

        auto offer = updater.check(std::nullopt);
        if (!c.check_error.empty()) {
            ASSERT_FALSE(offer);
            EXPECT_NE(message(offer.error()).find(c.check_error), std::string::npos)
                << message(offer.error());
        } else if (c.download_error.empty()) {
            ASSERT_TRUE(offer) << message(offer.error());
            EXPECT_FALSE(offer->has_value());
        } else {
            ASSERT_TRUE(offer && offer->has_value());
            auto done = updater.download_and_install((*offer)->rid);
            ASSERT_FALSE(done);
            EXPECT_NE(message(done.error()).find(c.download_error), std::string::npos)
                << message(done.error());
            // A failed download_and_install leaves nothing that install could use.
            EXPECT_FALSE(updater.install((*offer)->rid));
        }
        EXPECT_EQ(w.program(), kOldProgram);
        EXPECT_EQ(w.mode(), 0755u);
        EXPECT_EQ(w.folder(), std::vector<std::string>{"Zuvora-x86_64.AppImage"});
        EXPECT_EQ(updater.restart_target(), std::nullopt);
    }
}

// The server sees no request in any case, so these checks come before any network traffic. The
// error always has the same frame with the reason inside it.
TEST_F(UpdaterTest, OnlyAnAppImageUpdatesItself) {
    struct Case {
        const char* name;
        std::function<void(World&)> arrange;
        std::string why;
    };
    const Case cases[] = {
        {"no $APPIMAGE", [](World& w) { w.env.erase("APPIMAGE"); }, "$APPIMAGE is not set"},
        {"empty $APPIMAGE", [](World& w) { w.env["APPIMAGE"] = ""; }, "$APPIMAGE is not set"},
        {"no $APPDIR", [](World& w) { w.env.erase("APPDIR"); }, "$APPDIR is not set"},
        {"$APPIMAGE a folder", [](World& w) { w.env["APPIMAGE"] = w.dir.path().string(); },
         "$APPIMAGE is not a regular file"},
        {"$APPIMAGE missing", [](World& w) { w.env["APPIMAGE"] = (w.dir / "gone.AppImage").string(); },
         "$APPIMAGE is not a regular file"},
        {"program outside $APPDIR (a build tree or an install)",
         [](World& w) {
             fs::create_directories(w.dir / "elsewhere");
             w.env["APPDIR"] = (w.dir / "elsewhere").string();
         },
         "the running program is not inside $APPDIR"},
        {"$APPDIR beside the program's folder by name only",
         [](World& w) { w.env["APPDIR"] = (w.appdir().string() + "/usr/bi"); },
         "the running program is not inside $APPDIR"},
        {"an extracted copy: $APPDIR is a plain folder", [](World& w) { w.mounts = test::kRootMount; },
         "$APPDIR is not a mount point"},
        {"$APPIMAGE inherited from another AppImage",
         [](World& w) {
             zuv_test::write_file(w.dir / "Other.AppImage", "another program");
             w.env["APPIMAGE"] = (w.dir / "Other.AppImage").string();
         },
         "$APPDIR is not mounted from $APPIMAGE"},
        {"another AppImage's mount at $APPDIR, by its whole path",
         [](World& w) { *w.mounts += World::mount_line(w.appdir(), (w.dir / "Other.AppImage").string()); },
         "$APPDIR is not mounted from $APPIMAGE"},
        {"no mount table", [](World& w) { w.mounts.reset(); }, "the mount table cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w(*key_);
        w.publish({});
        c.arrange(w);
        auto offer = w.updater().check(std::nullopt);
        ASSERT_FALSE(offer);
        EXPECT_EQ(message(offer.error()),
                  "this copy does not update itself, only the AppImage does (" + c.why + ")");
        EXPECT_EQ(w.server.requests().size(), 0u);
        EXPECT_EQ(w.program(), kOldProgram);
    }
}

TEST_F(UpdaterTest, TheNewProgramKeepsTheAppImagesModeForItsOwnerOnly) {
    // Each mode, including the group bits of 0750, is carried over to the new program.
    for (const unsigned mode : {0700u, 0750u}) {
        SCOPED_TRACE(mode);
        World w(*key_);
        ASSERT_EQ(::chmod(w.appimage().c_str(), mode), 0);
        w.publish({});
        Updater updater = w.updater();
        auto offer = updater.check(std::nullopt);
        ASSERT_TRUE(offer && offer->has_value());
        auto done = updater.download_and_install((*offer)->rid);
        ASSERT_TRUE(done) << message(done.error());
        EXPECT_EQ(w.program(), kNewProgram);
        EXPECT_EQ(w.mode(), mode);
    }

    const auto refusal = [](const World& w) {
        return "the AppImage " + fs::canonical(w.appimage()).string() +
               " belongs to another user; only its owner can update it";
    };
    // Another user's AppImage is not offered an update …
    {
        World w(*key_);
        w.publish({});
        // Any user but the file's owner will do. The refusal comes before any request.
        w.user = ::geteuid() + 1;
        auto offer = w.updater().check(std::nullopt);
        ASSERT_FALSE(offer);
        EXPECT_EQ(message(offer.error()), refusal(w));
        EXPECT_EQ(w.server.requests().size(), 0u);
    }
    // … nor replaced when it changed hands after the check.
    World w(*key_);
    w.publish({});
    Updater updater = w.updater();
    auto offer = updater.check(std::nullopt);
    ASSERT_TRUE(offer && offer->has_value());
    ASSERT_TRUE(updater.download((*offer)->rid));
    // The owner changes between download and install, so install checks ownership again, and the
    // refused install leaves no file behind.
    w.user = ::geteuid() + 1;
    auto install = updater.install((*offer)->rid);
    ASSERT_FALSE(install);
    EXPECT_EQ(message(install.error()), refusal(w));
    EXPECT_EQ(w.program(), kOldProgram);
    EXPECT_EQ(w.folder(), std::vector<std::string>{"Zuvora-x86_64.AppImage"});
    EXPECT_EQ(updater.restart_target(), std::nullopt);
}

TEST_F(UpdaterTest, InstallIsRefusedWhileAnItemIsActive) {
    World w(*key_);
    w.publish({});
    Updater updater = w.updater();
    auto offer = updater.check(std::nullopt);
    ASSERT_TRUE(offer && offer->has_value());
    const std::uint64_t rid = (*offer)->rid;
    const std::string busy = "downloads or recordings are running; install the update once they are done";

    // A busy host blocks the combined call before the file is fetched. A plain download is still
    // allowed, but its install is not until busy clears.
    w.busy = true;
    // Refused before anything is fetched.
    auto both = updater.download_and_install(rid);
    ASSERT_FALSE(both);
    EXPECT_EQ(message(both.error()), busy);
    EXPECT_EQ(w.server.count(kFilePath), 0u);
    // A download is allowed; its install is not.
    ASSERT_TRUE(updater.download(rid));
    auto install = updater.install(rid);
    ASSERT_FALSE(install);
    EXPECT_EQ(message(install.error()), busy);
    EXPECT_EQ(w.program(), kOldProgram);
    EXPECT_EQ(updater.restart_target(), std::nullopt);

    w.busy = false;
    ASSERT_TRUE(updater.install(rid));
    EXPECT_EQ(w.program(), kNewProgram);
}

// Every check stages a new rid. install before download is refused. close discards the staged
// download, after which install, download and close on that rid all fail, while the second rid is
// unaffected.
TEST_F(UpdaterTest, StagedUpdatesByResourceId) {
    World w(*key_);
    w.publish({});
    Updater updater = w.updater();
    auto first = updater.check(std::nullopt);
    auto second = updater.check(std::nullopt);
    ASSERT_TRUE(first && first->has_value() && second && second->has_value());
    EXPECT_NE((*first)->rid, (*second)->rid);

    auto early = updater.install((*first)->rid);
    ASSERT_FALSE(early);
    EXPECT_EQ(message(early.error()), "the update has not been downloaded yet");

    ASSERT_TRUE(updater.download((*first)->rid));
    ASSERT_TRUE(updater.close((*first)->rid));
    for (auto result :
         {updater.install((*first)->rid), updater.download((*first)->rid), updater.close((*first)->rid)}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(message(result.error()), "no staged update has the id " + std::to_string((*first)->rid));
    }
    EXPECT_EQ(w.program(), kOldProgram);
    EXPECT_EQ(w.folder(), std::vector<std::string>{"Zuvora-x86_64.AppImage"});
    ASSERT_TRUE(updater.download_and_install((*second)->rid));
    EXPECT_EQ(w.program(), kNewProgram);
}

TEST_F(UpdaterTest, ClosingStopsADownloadInFlight) {
    World w(*key_);
    Publication p;
    w.publish(p);
    Reply held = Reply::text(200, kNewProgram);
    // Sends 1000 bytes and then holds the connection open. wait_for_requests makes sure the
    // download is in flight before close is called.
    held.stall_after = 1000;
    w.server.route(kFilePath, held);
    Updater updater = w.updater();
    auto offer = updater.check(std::nullopt);
    ASSERT_TRUE(offer && offer->has_value());

    auto download = std::async(std::launch::async, [&] { return updater.download((*offer)->rid); });
    ASSERT_TRUE(w.server.wait_for_requests(kFilePath, 1));
    ASSERT_TRUE(updater.close((*offer)->rid));
    auto result = download.get();
    ASSERT_FALSE(result);
    // The cancellation ends the download long before the 5 s stall time-out could.
    EXPECT_EQ(message(result.error()), "the update was cancelled");
    EXPECT_EQ(w.program(), kOldProgram);
    EXPECT_EQ(w.folder(), std::vector<std::string>{"Zuvora-x86_64.AppImage"});
}

// The size of the unnamed file (a download in progress) that this process has open in `folder`, or none.
std::optional<std::uintmax_t> unnamed_file_size(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // A descriptor may close between listing and reading, so errors skip the entry.
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (error || target.parent_path() != folder || !target.filename().string().starts_with('#')) continue;
        struct stat st {};
        // stat on the /proc descriptor path follows the link to the open file, giving its current
        // size.
        if (::stat(entry.path().c_str(), &st) == 0) return static_cast<std::uintmax_t>(st.st_size);
    }
    return std::nullopt;
}

// Every deadline comes from the ManualClock, so time only passes when the test advances it.
TEST_F(UpdaterTest, TimeOutsRunOnTheHostsClock) {
    zuv_base::ManualClock manual;
    World w(*key_);
    w.clock = manual.clock();
    w.publish({});
    Updater updater = w.updater();

    // The check: the page's limit covers the whole exchange, so the time the manifest took counts
    // against its signature.
    Reply manifest = Reply::text(200, w.manifest_text({}), "application/json");
    manifest.hold = std::make_shared<zuv_test::Gate>();
    w.server.route(kManifestPath, manifest);
    Reply silent;
    silent.stall_before_head = true;
    w.server.route(std::string(kManifestPath) + ".sig", silent);
    auto check = std::async(std::launch::async, [&] { return updater.check(1'500ms); });
    ASSERT_EQ(manual.next_deadline(), 1'500ms);
    manual.advance(1'000ms);
    manifest.hold->open();
    ASSERT_TRUE(w.server.wait_for_requests(std::string(kManifestPath) + ".sig", 1));
    EXPECT_TRUE(zuv_test::pending_is(manual, {500ms}));
    manual.advance(500ms);
    auto offer = check.get();
    ASSERT_FALSE(offer);
    EXPECT_EQ(message(offer.error()), "the update server took too long to answer");

    // The file: bytes start the stall time again; none for the stall time-out end the download.
    w.publish({});
    offer = updater.check(std::nullopt);
    ASSERT_TRUE(offer && offer->has_value());
    // The file is held first, so 3000 ms pass with no bytes and 2000 ms remain. After 1000 bytes
    // arrive it stalls, and the deadline is again a full 5000 ms: it ends at 4999 + 1 ms and not
    // before.
    Reply file = Reply::text(200, kNewProgram, "application/octet-stream");
    file.hold = std::make_shared<zuv_test::Gate>();
    file.stall_after = 1000;
    w.server.route(kFilePath, file);
    auto download = std::async(std::launch::async, [&] { return updater.download((*offer)->rid); });
    ASSERT_EQ(manual.next_deadline(), 5'000ms);
    manual.advance(3'000ms);
    EXPECT_TRUE(zuv_test::pending_is(manual, {2'000ms}));
    file.hold->open();
    // Every byte before the stall reaches the download before the clock moves on: a piece read after it
    // moved would start the stall time again later, and the time-out below would never come.
    const fs::path folder = fs::canonical(w.appimage().parent_path());
    ASSERT_TRUE(zuv_test::wait_for([&] { return unnamed_file_size(folder) == std::uintmax_t{1000}; }));
    EXPECT_TRUE(zuv_test::pending_is(manual, {5'000ms})) << "counted afresh from the bytes";
    manual.advance(4'999ms);
    EXPECT_EQ(download.wait_for(0ms), std::future_status::timeout);
    manual.advance(1ms);
    auto result = download.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(message(result.error()), "the update server took too long to answer");
    EXPECT_EQ(w.program(), kOldProgram);
    EXPECT_EQ(w.folder(), std::vector<std::string>{"Zuvora-x86_64.AppImage"});
}

TEST_F(UpdaterTest, AnUpdateFileOverItsCeilingOrBelowItsFloorIsRefused) {
    zuv_base::ManualClock manual;
    World w(*key_);
    w.clock = manual.clock();
    w.publish({});
    Options options = w.options();
    // The ceiling is one byte below the file's size. The floor is 100 bytes per second, judged
    // after a 1000 ms grace period.
    options.max_size = kNewProgram.size() - 1;
    options.min_rate = 100;
    options.min_rate_grace = 1'000ms;
    Updater updater(options, w.host());
    auto offer = updater.check(std::nullopt);
    ASSERT_TRUE(offer && offer->has_value());

    // Chunked, so only the bytes tell.
    Reply chunked = Reply::text(200, kNewProgram, "application/octet-stream");
    // Chunked replies carry no Content-Length, so the ceiling is hit only while the bytes are
    // counted, and no file is left in the folder.
    chunked.chunked = true;
    w.server.route(kFilePath, chunked);
    auto large = updater.download((*offer)->rid);
    ASSERT_FALSE(large);
    EXPECT_EQ(message(large.error()), "could not fetch the update: the download is larger than " +
                                          std::to_string(kNewProgram.size() - 1) + " bytes");
    EXPECT_EQ(w.folder(), std::vector<std::string>{"Zuvora-x86_64.AppImage"});

    // Ten bytes, then nothing: refused at the end of the grace period, long before the stall time-out.
    Reply drip = Reply::text(200, kNewProgram.substr(0, 1000), "application/octet-stream");
    // Only 10 bytes come in the grace period, below the 100 that one second needs at the floor
    // rate. The test expects the grace period's 1000 ms deadline to be pending.
    drip.stall_after = 10;
    w.server.route(kFilePath, drip);
    auto download = std::async(std::launch::async, [&] { return updater.download((*offer)->rid); });
    EXPECT_TRUE(zuv_test::pending_is(manual, {1'000ms}));
    manual.advance(1'000ms);
    auto slow = download.get();
    ASSERT_FALSE(slow);
    EXPECT_EQ(message(slow.error()),
              "could not fetch the update: the download came slower than 100 bytes per second");
    EXPECT_EQ(w.program(), kOldProgram);
    EXPECT_EQ(w.folder(), std::vector<std::string>{"Zuvora-x86_64.AppImage"});
}

// Each bad option is refused by check with a "not configured" error, and the server sees no
// request.
TEST_F(UpdaterTest, AConfigurationThatCannotWorkIsRefusedBeforeAnyRequest) {
    struct Case {
        const char* name;
        std::function<void(Options&)> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"no endpoint", [](Options& o) { o.endpoint.clear(); },
         "the updater is not configured: no update server"},
        {"http endpoint", [](Options& o) { o.endpoint = "http://updates.zuvora.test/latest.json"; },
         "the updater is not configured: the update server's address is not https"},
        {"endpoint names a folder", [](Options& o) { o.endpoint = "https://updates.zuvora.test/desktop/"; },
         "the updater is not configured: the update server's address has no file name"},
        {"no key", [](Options& o) { o.pubkey.clear(); }, "the updater is not configured: no update key"},
        {"running version unreadable", [](Options& o) { o.current_version = "dev"; },
         "the updater is not configured: the running version is not a version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w(*key_);
        w.publish({});
        Options options = w.options();
        c.arrange(options);
        auto offer = Updater(options, w.host()).check(std::nullopt);
        ASSERT_FALSE(offer);
        EXPECT_EQ(message(offer.error()), c.error);
        EXPECT_EQ(w.server.requests().size(), 0u);
    }
}

// read_section takes the endpoint from the "endpoints" array. A non-string entry and a null pubkey
// both read as empty strings. to_json writes null for an absent date or notes rather than leaving
// them out.
TEST(UpdaterRecords, TheSectionAndAnOfferWithoutDateOrNotes) {
    const auto source =
        read_section(nlohmann::json{{"endpoints", {"https://u.test/latest.json"}}, {"pubkey", "K"}});
    EXPECT_EQ(source.endpoint, "https://u.test/latest.json");
    EXPECT_EQ(source.pubkey, "K");
    const auto empty = read_section(nlohmann::json{{"endpoints", {1}}, {"pubkey", nullptr}});
    EXPECT_EQ(empty.endpoint, "");
    EXPECT_EQ(empty.pubkey, "");
    EXPECT_EQ(to_json(Offer{.rid = 7, .version = "2.0", .current_version = "1.1.0", .date = {}, .notes = {}})
                  .dump(),
              R"({"rid":7,"version":"2.0","current_version":"1.1.0","date":null,"notes":null})");
}

}  // namespace
