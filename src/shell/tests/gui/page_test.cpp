// The page in the real view: its policy, its origin, its permissions and its recovery.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "gui.hpp"
#include "zuv/test/http_server.hpp"

namespace {

using namespace zuv_gui_test;
using nlohmann::json;

TEST(Page, LoadsUnderItsContentSecurityPolicy) {
    ZUV_NEEDS_TEST_BUILD();
    Home home;
    zuv_test::HttpServer other;  // another origin the page must not reach
    other.route("/", zuv_test::Reply::text(200, "hello"));
    Program program(home);
    WebDriver page(program);
    page.wait_ready();

    EXPECT_EQ(page.run("return document.documentElement.dataset.module"), "ran") << "the module script ran";
    EXPECT_EQ(page.run("return getComputedStyle(document.body).backgroundColor"), "rgb(1, 2, 3)")
        << "the stylesheet applies";
    EXPECT_EQ(page.run("return getComputedStyle(document.getElementById('status')).paddingTop"), "1px")
        << "inline styles apply";
    EXPECT_EQ(page.run("return window.inlineScriptRan === undefined"), true)
        << "the page's inline script was refused";
    EXPECT_TRUE(
        eventually([&] { return page.run("return document.getElementById('mascot').naturalWidth") == 64; }));

    // An injected inline script does not run either.
    page.run(
        "const s = document.createElement('script'); s.textContent = 'window.injected = 1'; "
        "document.head.append(s);");
    EXPECT_EQ(page.run("return window.injected === undefined"), true);
    // The page connects nowhere: not to another origin, not even to its own.
    const json fetched = page.run_async(
        "Promise.allSettled([fetch(arguments[0]), fetch('zuv://localhost/index.html')]).then((r) => "
        "done(r.map((x) => x.status)));",
        json::array({other.url("/")}));
    EXPECT_EQ(fetched, (json::array({"rejected", "rejected"})));
    EXPECT_EQ(other.requests().size(), 0u);
    // Paths outside the page are not found.
    EXPECT_EQ(page.run_async("const i = new Image(); i.onload = () => done('loaded'); i.onerror = () => "
                             "done('error'); i.src = '/other.png';"),
              "error");
}

TEST(Page, StaysOnItsOriginAndOpensLinksOutside) {
    ZUV_NEEDS_TEST_BUILD();
    Home home;
    FakeDesktop desktop(home);
    zuv_test::HttpServer other;
    other.route("/", zuv_test::Reply::text(200, "<p>elsewhere</p>", "text/html"));
    Program program(home);
    WebDriver page(program);
    page.wait_ready();
    page.run("window.marker = 7;");

    page.run("location.href = arguments[0];", json::array({other.url("/")}));
    EXPECT_EQ(page.run("return window.open(arguments[0])"), nullptr) << "no second window";
    page.run(
        "const a = document.createElement('a'); a.id = 'out'; a.href = arguments[0]; a.target = '_blank';"
        "a.textContent = 'help'; document.body.append(a);"
        "const m = document.createElement('a'); m.id = 'mail'; m.href = arguments[1]; m.target = '_blank';"
        "m.textContent = 'mail'; document.body.append(m);"
        "const d = document.createElement('a'); d.id = 'save'; d.href = '/mascot.png'; d.download = 'm.png';"
        "d.textContent = 'save'; document.body.append(d);",
        json::array({other.url("/help"), "mailto:Jo Doe <jo@a.test>?subject=Hi"}));
    page.click("#out");
    page.click("#mail");
    page.click("#save");
    ASSERT_TRUE(eventually([&] { return desktop.opened().size() >= 2; }));
    // The address the rule checked is the one handed on: the opener's normalised form, as `open_url` has
    // it, not WebKit's text.
    auto opened = desktop.opened();  // each click opens on a thread of its own, in either order
    std::ranges::sort(opened);
    EXPECT_EQ(opened,
              (std::vector<std::string>{other.url("/help"), "mailto:Jo%20Doe%20%3Cjo@a.test%3E?subject=Hi"}))
        << "the links went to the default application";
    EXPECT_EQ(page.run("return [location.href, window.marker]"), (json::array({"zuv://localhost/", 7})));
    EXPECT_EQ(other.requests().size(), 0u) << "nothing left the page";
    EXPECT_TRUE(fs::is_empty(home.downloads())) << "the view downloads nothing";
}

TEST(Page, OnlyTheClipboardIsGranted) {
    ZUV_NEEDS_TEST_BUILD();
    Home home;
    Program program(home);
    WebDriver page(program);
    page.wait_ready();
    // Reading the clipboard needs a click of the user's.
    page.run(
        "const b = document.createElement('button'); b.id = 'paste'; b.textContent = 'paste';"
        "b.onclick = () => navigator.clipboard.readText().then(() => { window.pasted = 'granted'; }, (e) => "
        "{ window.pasted = e.name; });"
        "document.body.append(b);");
    page.click("#paste");
    ASSERT_TRUE(eventually([&] { return page.run("return window.pasted !== undefined") == true; }));
    EXPECT_EQ(page.run("return window.pasted"), "granted");
    EXPECT_EQ(page.run_async("Notification.requestPermission().then(done);"), "denied");
    EXPECT_EQ(page.run_async(
                  "navigator.geolocation.getCurrentPosition(() => done('granted'), (e) => done(e.code));"),
              1);
}

std::string pid_namespace(pid_t pid) {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", error).string();
}

const std::string kNoSandbox = "the page runs without WebKit's sandbox: ";

// Whether WebKit's sandbox runs on this machine (a container may refuse bubblewrap its namespaces), asked
// of WebKit itself: a bare web view with the sandbox on loads a page, or WebKit gives up.
bool webkit_sandbox_runs_here() {
    static const bool runs = [] {
        const Home home;
        zuv_base::SpawnOpts opts;
        opts.argv = {ZUV_SANDBOX_PROBE};
        opts.env = home.env();
        const auto ran = zuv_base::run_to_end(opts, zuv_base::CancelToken(),
                                              zuv_base::Clock::system().monotonic() + kPatience);
        const bool ok = ran && ran->status && ran->status->success();
        if (!ok) std::cerr << "WebKit's sandbox does not run here: " << (ran ? ran->err : "no probe") << "\n";
        return ok;
    }();
    return runs;
}

fs::path executable(const fs::path& path, std::string_view text) {
    zuv_test::write_file(path, text);
    fs::permissions(path, fs::perms(0755));
    return path;
}

// Where WebKit's sandbox runs (on our machines it does), the web process runs inside bubblewrap, in
// namespaces of its own, with WebKit's D-Bus proxy beside it. Where the start's check finds a piece of it
// that cannot run (the test's fakes stand in for the check's bubblewrap and proxy; WebKit itself always
// runs the two from their fixed paths), the program says so once, names what failed, and its page works
// without the sandbox.
TEST(Page, TheWebProcessRunsInWebKitsSandboxWhereItCan) {
    ZUV_NEEDS_TEST_BUILD();
    const bool here = webkit_sandbox_runs_here();
    zuv_test::TempDir dir("zuv-bwrap");
    const fs::path refusing = executable(
        dir / "bwrap", "#!/bin/sh\necho 'bwrap: No permissions to create a new namespace' >&2\nexit 1\n");
    const fs::path hanging = executable(dir / "hanging-bwrap", "#!/bin/sh\nexec sleep 600\n");
    const fs::path idle = dir / "idle-proxy";  // runs under bubblewrap, ends without listening
    fs::copy_file("/bin/false", idle);
    const fs::path plain = dir / "plain-proxy";
    zuv_test::write_file(plain, "#!/bin/sh\n");
    fs::permissions(plain, fs::perms(0644));
    using Env = std::map<std::string, std::optional<std::string>>;
    struct Case {
        std::string name;
        Env env;
        bool sandboxed;
        std::string said;  // the line on standard error; for the proxy's cases, where bubblewrap runs
    } cases[] = {
        {"the machine's own bubblewrap and proxy", {}, here, ""},
        {"bubblewrap refuses",
         {{"ZUV_TEST_BWRAP", refusing.string()}},
         false,
         refusing.string() + " failed (exit status 1): bwrap: No permissions to create a new namespace"},
        {"bubblewrap missing",
         {{"ZUV_TEST_BWRAP", (dir / "missing").string()}},
         false,
         (dir / "missing").string() + " cannot be started: No such file or directory"},
        {"bubblewrap hangs",
         {{"ZUV_TEST_BWRAP", hanging.string()}, {"ZUV_TEST_SANDBOX_LIMIT_MS", "100"}},
         false,
         hanging.string() + " did not finish"},
        {"the proxy missing",
         {{"ZUV_TEST_DBUS_PROXY", (dir / "missing-proxy").string()}},
         false,
         "the D-Bus proxy " + (dir / "missing-proxy").string() +
             " cannot be started: No such file or directory"},
        {"the proxy not executable",
         {{"ZUV_TEST_DBUS_PROXY", plain.string()}},
         false,
         "the D-Bus proxy " + plain.string() + " cannot be started: Permission denied"},
        {"the proxy does not listen",
         {{"ZUV_TEST_DBUS_PROXY", idle.string()}},
         false,
         "the D-Bus proxy " + idle.string() + " does not start under /usr/bin/bwrap (exit status 1)"},
    };
    if (!here) std::cerr << "the first case expects no sandbox, the proxy's cases bubblewrap's own reason\n";
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!here && c.env.contains("ZUV_TEST_DBUS_PROXY")) c.said.clear();
        Home home;
        Program program(home, {.env = c.env});
        WebDriver page(program);
        page.wait_ready();
        EXPECT_EQ(page.call("list_items"), ok(json::array())) << "the page works";
        const auto web = web_process_of(program.pid());
        ASSERT_TRUE(web) << program.output();
        EXPECT_EQ(process_of(web->parent).name == "bwrap", c.sandboxed) << process_of(web->parent).name;
        EXPECT_EQ(pid_namespace(web->pid) != pid_namespace(program.pid()), c.sandboxed);
        const auto proxy = descendant_of(program.pid(), "xdg-dbus-proxy");
        EXPECT_EQ(proxy.has_value(), c.sandboxed) << "WebKit's D-Bus proxy runs with the sandbox only";
        if (proxy) {
            EXPECT_EQ(process_of(proxy->parent).name, "bwrap");
        }
        const std::string output = program.output();
        const auto said = output.find(kNoSandbox);
        if (c.sandboxed) {
            EXPECT_EQ(said, std::string::npos) << output;
            continue;
        }
        ASSERT_NE(said, std::string::npos) << output;
        const std::string line = output.substr(said, output.find('\n', said) - said);
        if (!c.said.empty()) {
            EXPECT_EQ(line, kNoSandbox + c.said);
        }
        EXPECT_EQ(output.find(kNoSandbox, said + 1), std::string::npos) << "said once";
    }
}

// The check runs beside the start: the window is there while bubblewrap has not answered yet, and the page
// follows once it has.
TEST(Page, TheWindowDoesNotWaitForTheSandboxCheck) {
    ZUV_NEEDS_TEST_BUILD();
    zuv_test::TempDir dir("zuv-bwrap");
    const fs::path gate = dir / "gate";
    const fs::path slow =
        executable(dir / "bwrap", "#!/bin/sh\nwhile [ ! -e '" + gate.string() +
                                      "' ]; do sleep 0.05; done\necho 'bwrap: released' >&2\nexit 1\n");
    Home home;
    X11 x11;
    Program program(home,
                    {.env = {{"ZUV_TEST_BWRAP", slow.string()}, {"ZUV_TEST_SANDBOX_LIMIT_MS", "600000"}}});
    static_cast<void>(program.main_window(x11));
    EXPECT_EQ(program.output().find(kNoSandbox), std::string::npos)
        << "the window came before the check's answer";
    zuv_test::write_file(gate, "");
    WebDriver page(program);
    page.wait_ready();
    EXPECT_EQ(page.call("list_items"), ok(json::array()));
    EXPECT_NE(
        program.output().find(kNoSandbox + slow.string() + " failed (exit status 1): bwrap: released\n"),
        std::string::npos)
        << program.output();
}

TEST(Page, ACrashedPageIsLoadedAgain) {
    ZUV_NEEDS_TEST_BUILD();
    Home home;
    Program program(home);
    {
        WebDriver page(program);
        page.wait_ready();
        page.run("window.marker = 7;");
    }
    const auto web = web_process_of(program.pid());
    ASSERT_TRUE(web);
    ::kill(web->pid, SIGKILL);
    ASSERT_TRUE(eventually([&] {
        const auto now = web_process_of(program.pid());
        return now && now->pid != web->pid;
    }));
    WebDriver page(program);
    page.wait_ready();
    EXPECT_EQ(page.run("return [location.href, location.search, window.marker === undefined]"),
              (json::array({"zuv://localhost/?reloaded=crash", "?reloaded=crash", true})));
    EXPECT_EQ(page.call("list_items"), (json{{"ok", json::array()}}));
}

}  // namespace
