// An update and the restart into it, through the page's channel: the program runs as an AppImage would
// ($APPIMAGE a file, $APPDIR the folder of its executable) against a loopback HTTPS update server whose
// release is signed with a throw-away minisign key. The new release is a script that notes how it was
// started, so the test sees what the restart ran, in which process, and what it inherited.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gui.hpp"
#include "zuv/test/file_mode.hpp"
#include "zuv/test/tls_ca.hpp"
#include "zuv/test/tls_proxy.hpp"
#include "zuv/test/ytdlp/fixtures.hpp"
#include "zuv/test/ytdlp/update_world.hpp"

namespace {

using namespace zuv_gui_test;
using nlohmann::json;
using zuv_test::Reply;

constexpr const char* kManifestPath = "/desktop/latest.json";
constexpr const char* kReleasePath = "/releases/Zuvora-1.2.0-x86_64.AppImage";
const std::string kBusy = "downloads or recordings are running; install the update once they are done";

// A fake AppImage and an update server that offers a newer one.
struct UpdateServer {
    zuv_test::TempDir dir{"zuv-restart"};
    fs::path appimage = dir / "Applications" / "Zuvora-x86_64.AppImage";
    // The program's mount table: $APPDIR as the AppImage's FUSE mount, whose source is its file name.
    fs::path mounts = dir / "mountinfo";
    fs::path started = dir / "started";  // what the new release noted: its pid, then its arguments
    fs::path fds = dir / "fds";          // the descriptors it was started with, as `ls -l` lists them
    fs::path environ = dir / "environ";  // its environment, as /proc lists it
    std::string old_release = "#!/bin/sh\nexit 7\n";
    // The new release notes its pid and arguments, then lists what it inherited: `ls` in its place holds
    // those descriptors and its own handle on the listed folder.
    std::string new_release =
        "#!/bin/sh\n"
        "{ echo \"$$\"; for arg in \"$0\" \"$@\"; do echo \"$arg\"; done; } >> '" +
        started.string() +
        "'\n"
        "tr '\\0' '\\n' < /proc/$$/environ > '" +
        environ.string() +
        "'\n"
        "exec ls -l /proc/self/fd > '" +
        fds.string() + "'\n";

    zuv_test::TempDir keys{"zuv-restart-key"};
    zuv_ytdlp::test::SigningKey key{keys.path()};
    zuv_test::HttpServer server;
    zuv_test::TestCa ca{dir.path()};
    zuv_test::TlsServer https{ca, server.port()};

    UpdateServer() {
        fs::create_directories(appimage.parent_path());
        zuv_test::write_file(appimage, old_release);
        fs::permissions(appimage, fs::perms(0755));
        zuv_test::write_file(mounts, "1247 22 0:85 / " +
                                         fs::canonical(test_program().parent_path()).string() +
                                         " ro,nosuid,nodev,relatime - fuse.Zuvora-x86_64.AppImage "
                                         "Zuvora-x86_64.AppImage ro,user_id=0,group_id=0\n");
        const std::string manifest = json{
            {"version", "1.2.0"},
            {"date", "2026-03-01"},
            {"notes", "The restart test's release."},
            {"url", https.url(kReleasePath)},
            {"sha256", zuv_ytdlp::test::sha256_hex(new_release)},
            {"signature",
             key.sign(new_release)}}.dump();
        server.route(kManifestPath, Reply::text(200, manifest, "application/json"));
        server.route(std::string(kManifestPath) + ".sig", Reply::text(200, key.sign(manifest)));
        server.route(kReleasePath, Reply::text(200, new_release, "application/octet-stream"));
    }

    // The program's view: an AppImage whose executable is the test program, pointed at this server, with
    // variables that its start script pointed into the mount beside others that only look alike.
    [[nodiscard]] std::map<std::string, std::optional<std::string>> env() const {
        const std::string mount = test_program().parent_path().string();
        return {{"APPIMAGE", appimage.string()},
                {"APPDIR", mount},
                {"ZUV_UPDATER_ENDPOINT", https.url(kManifestPath)},
                {"ZUV_UPDATER_PUBKEY", key.public_key()},
                {"SSL_CERT_FILE", ca.cert_file().string()},
                {"PYTHONHOME", mount + "/usr"},
                {"ZUV_HOOK_FILE", mount + "/etc/hook.conf"},
                {"ZUV_NEAR_MOUNT", mount + "d/etc/hook.conf"},
                {"XDG_DATA_DIRS", mount + "/usr/share:/usr/local/share:/usr/share"}};
    }
};

using zuv_test::lines_of;

// The descriptors of an `ls -l /proc/PID/fd` listing, by number, with what each names.
std::map<int, std::string> descriptors(const std::string& listing) {
    std::map<int, std::string> out;
    for (const std::string& line : lines_of(listing)) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const auto space = line.rfind(' ', arrow - 1);
        out[std::stoi(line.substr(space + 1, arrow - space - 1))] = line.substr(arrow + 4);
    }
    return out;
}

TEST(Restart, InstallsTheUpdateAndExecutesItInPlaceAfterTheExitHook) {
    ZUV_NEEDS_TEST_BUILD();
    Home home;
    UpdateServer updates;
    HeldService service;
    store_items(home, {queued_item("a1", 1)});
    auto env = updates.env();
    env["ZUV_API_URL"] = service.service.base();
    env["ZUV_TEST_MOUNTINFO"] = updates.mounts.string();
    // Long enough for a cancelled job to store its end on a loaded machine; short of the standard wait.
    env["ZUV_TEST_SHUTDOWN_LIMIT_MS"] = "60000";
    Program program(home, {.env = std::move(env)});
    WebDriver page(program);
    page.wait_ready();
    ASSERT_TRUE(service.resolving()) << program.output();

    const json offer = page.call("updater.check", {{"timeout_ms", 15000}});
    ASSERT_TRUE(offer.contains("ok")) << offer;
    const json rid = offer["ok"]["rid"];
    EXPECT_EQ(offer["ok"], (json{{"rid", rid},
                                 {"version", "1.2.0"},
                                 {"current_version", "1.1.0"},
                                 {"date", "2026-03-01"},
                                 {"notes", "The restart test's release."}}));

    // While a1 runs nothing is installed, whichever way the page asks; a download alone may go ahead.
    EXPECT_EQ(page.call("updater.download_and_install", {{"rid", rid}}), err(kBusy));
    EXPECT_EQ(page.call("updater.download", {{"rid", rid}}), ok(nullptr));
    EXPECT_EQ(page.call("updater.install", {{"rid", rid}}), err(kBusy));
    EXPECT_EQ(zuv_test::read_file(updates.appimage), updates.old_release);

    // Once the stopped job has ended, the update replaces the AppImage.
    EXPECT_EQ(page.call("stop", {{"id", "a1"}}), ok(nullptr));
    json installed;
    ASSERT_TRUE(eventually([&] {
        installed = page.call("updater.download_and_install", {{"rid", rid}});
        return installed != err(kBusy);
    }));
    ASSERT_EQ(installed, ok(nullptr));
    EXPECT_EQ(stored_state(home, "a1").first, "canceled");
    EXPECT_EQ(zuv_test::read_file(updates.appimage), updates.new_release);
    EXPECT_EQ(zuv_test::mode_of(updates.appimage), 0755u);

    // A job runs when the restart is asked for: the exit hook stores its end before the process goes on.
    const json started = page.call(
        "start", {{"item", {{"url", "https://site.test/next"}, {"kind", "video"}, {"quality", "720"}}}});
    ASSERT_TRUE(started.contains("ok")) << started;
    const std::string next = started["ok"]["id"];
    ASSERT_TRUE(service.resolving(2)) << program.output();
    // The script that asks for the restart may lose its answer: the program can end its loop and replace
    // itself before WebDriver has heard back. What the restart did is checked below instead.
    try {
        call_later(page, "process.restart");
    } catch (const std::exception&) {
    }

    const auto ended = program.wait_exit();
    ASSERT_TRUE(ended) << program.output();
    EXPECT_TRUE(ended->success()) << ended->describe() << " (the old release exits 7)\n" << program.output();
    EXPECT_EQ(stored_state(home, next), (std::pair<std::string, std::string>("failed", "interrupted")));

    // The new release ran once, in the program's own process, started as the AppImage with no arguments.
    EXPECT_EQ(lines_of(zuv_test::read_file(updates.started)),
              (std::vector<std::string>{std::to_string(program.pid()), updates.appimage.string()}));
    // Nothing that named the old mount came along; what only looks like it did.
    const auto environment = lines_of(zuv_test::read_file(updates.environ));
    const std::string mount = test_program().parent_path().string();
    for (const std::string& entry : environment) {
        EXPECT_FALSE(entry.starts_with("APPDIR=") || entry.starts_with("APPIMAGE=")) << entry;
        EXPECT_EQ(entry.find(mount + "/"), std::string::npos) << entry;
    }
    for (const std::string& kept : {"ZUV_NEAR_MOUNT=" + mount + "d/etc/hook.conf",
                                    std::string("XDG_DATA_DIRS=/usr/local/share:/usr/share")})
        EXPECT_NE(std::ranges::find(environment, kept), environment.end()) << kept;

    // No descriptor of the old image came along: the standard streams are all the new one got.
    const auto held = descriptors(zuv_test::read_file(updates.fds));
    EXPECT_TRUE(held.contains(1)) << "the listing was made";
    for (const auto& [fd, target] : held) {
        if (fd > 2) {
            EXPECT_EQ(target, "/proc/" + std::to_string(program.pid()) + "/fd") << "descriptor " << fd;
        }
    }
}

// Without an update the restart runs the program itself again, in place: the new image takes zuv.lock and
// the single-instance name afresh, so the next launch is handed over to it.
TEST(Restart, TheRestartedProgramIsTheSingleInstanceHoldingTheLock) {
    ZUV_NEEDS_TEST_BUILD();
    Home home;
    X11 x11;
    Program program(home);
    static_cast<void>(program.main_window(x11));
    std::optional<Process> web;
    {
        WebDriver page(program);
        page.wait_ready();
        web = web_process_of(program.pid());  // there once the page has loaded, not yet when the window maps
        ASSERT_TRUE(web);
        try {
            call_later(page, "process.restart");
        } catch (const std::exception&) {
            // The answer may be lost: the process can replace itself before WebDriver hears back.
        }
    }
    // The new image has a web process of its own, and its window.
    ASSERT_TRUE(eventually([&] {
        const auto now = web_process_of(program.pid());
        return now && now->pid != web->pid;
    })) << program.output();
    const XWindow after = program.main_window(x11);

    // The set-up step takes zuv.lock once the window is there.
    EXPECT_TRUE(eventually([&] {
        const int fd = ::open((home.data_dir() / "zuv.lock").c_str(), O_RDONLY | O_CLOEXEC);
        const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (fd >= 0) ::close(fd);
        return held;
    })) << "the restarted program holds zuv.lock";

    x11.take_focus();
    Home elsewhere;
    Program second(elsewhere, {.webdriver = false});
    const auto ended = second.wait_exit();
    ASSERT_TRUE(ended) << second.output();
    EXPECT_TRUE(ended->success()) << ended->describe() << "\n" << second.output();
    EXPECT_TRUE(eventually([&] { return x11.focused_toplevel() == after; })) << "handed over to the restart";
    EXPECT_FALSE(fs::exists(elsewhere.data_dir()));
    EXPECT_TRUE(program.running());
}

}  // namespace
