// The page in the real view: its policy, its origin, its permissions and its recovery.

#include <gtest/gtest.h>
#include <signal.h>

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
        "const d = document.createElement('a'); d.id = 'save'; d.href = '/mascot.png'; d.download = 'm.png';"
        "d.textContent = 'save'; document.body.append(d);",
        json::array({other.url("/help")}));
    page.click("#out");
    page.click("#save");
    ASSERT_TRUE(eventually([&] { return !desktop.opened().empty(); }));
    EXPECT_EQ(desktop.opened(), std::vector<std::string>{other.url("/help")})
        << "the link went to the default application";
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

// Whether this machine lets bubblewrap make the namespaces WebKit's sandbox asks for (a container may
// refuse them).
bool machine_runs_bubblewrap() {
    return std::system(
               "bwrap --unshare-pid --unshare-net --unshare-ipc --unshare-uts --ro-bind / / "
               "--proc /proc --dev /dev /bin/true >/dev/null 2>&1") == 0;
}

// Where bubblewrap can run (on our machines it can), the web process runs inside it, in namespaces of its
// own; where the start's check fails, the program says so once and its page works without it.
TEST(Page, TheWebProcessRunsInWebKitsSandboxWhereItCan) {
    ZUV_NEEDS_TEST_BUILD();
    const bool here = machine_runs_bubblewrap();
    if (!here) std::cerr << "bubblewrap cannot make namespaces here: the first case expects no sandbox\n";
    zuv_test::TempDir dir("zuv-bwrap");
    const fs::path refusing = dir / "bwrap";
    zuv_test::write_file(refusing,
                         "#!/bin/sh\necho 'bwrap: No permissions to create a new namespace' >&2\nexit 1\n");
    fs::permissions(refusing, fs::perms(0755));
    struct Case {
        std::optional<std::string> bwrap;
        bool sandboxed;
        std::string said;
    } cases[] = {
        {std::nullopt, here, here ? "" : kNoSandbox},
        {refusing.string(), false,
         kNoSandbox + refusing.string() +
             " failed (exit status 1): bwrap: No permissions to create a new namespace\n"},
        {(dir / "missing").string(), false, kNoSandbox + (dir / "missing").string() + " cannot be started: "},
    };
    for (const Case& c : cases) {
        Home home;
        Program program(home, {.env = {{"ZUV_TEST_BWRAP", c.bwrap}}});
        WebDriver page(program);
        page.wait_ready();
        EXPECT_EQ(page.call("list_items"), ok(json::array())) << "the page works";
        const auto web = web_process_of(program.pid());
        ASSERT_TRUE(web) << program.output();
        const Process parent = process_of(web->parent);
        EXPECT_EQ(parent.name == "bwrap", c.sandboxed) << parent.name;
        EXPECT_EQ(pid_namespace(web->pid) != pid_namespace(program.pid()), c.sandboxed);
        const std::string output = program.output();
        const auto said = output.find(kNoSandbox);
        if (c.sandboxed) {
            EXPECT_EQ(said, std::string::npos) << output;
        } else {
            ASSERT_NE(said, std::string::npos) << output;
            EXPECT_EQ(output.substr(said, c.said.size()), c.said);
            EXPECT_EQ(output.find(kNoSandbox, said + 1), std::string::npos) << "said once";
        }
    }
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
