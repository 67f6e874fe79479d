/*
 * Starts the program under test as a child in a temporary home, gathers its output on a reader
 * thread, and drives its page through a WebKitWebDriver child over HTTP. Program builds the
 * environment from the Home, then the WebDriver variables, then the Launch's own, and opens an
 * inspector port when WebDriver is on. WebDriver starts a driver aimed at that port and opens a
 * session, retrying until both are up. Helpers read /proc to find the program's descendants, such
 * as its web process, and poll X11 for its windows.
 */
#include "program.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "zuv/net/http.hpp"

namespace zuv_gui_test {

// A process that has ended or cannot be read gives an empty line, no parentheses are found, and
// the default Process with pid 0 comes back.
Process process_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "PID (NAME) STATE PPID …": the name may hold spaces and parentheses.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return {};
    Process process{.pid = pid, .name = line.substr(open + 1, close - open - 1)};
    // After the last ')' come the state, read only to skip it, then the parent's pid: "12 (a) b) S
    // 1" gives name "a) b" and parent 1.
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    rest >> state >> process.parent;
    return process;
}

// Returns the first match in /proc's listing order, so with several matching descendants which one
// comes back is not fixed.
std::optional<Process> descendant_of(pid_t program, std::string_view name) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        // Skips entries that are not processes, such as "self".
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const Process candidate = process_of(std::stoi(pid));
        // A substring match, because /proc gives the name cut to 15 characters.
        if (candidate.name.find(name) == std::string::npos) continue;
        // The walk starts at the parent, so the program itself never matches; it stops at pid 1,
        // or at 0 once a process on the way has ended.
        for (Process above = process_of(candidate.parent); above.pid > 1; above = process_of(above.parent)) {
            if (above.pid == program) return candidate;
        }
    }
    return std::nullopt;
}

std::optional<Process> web_process_of(pid_t program) {
    return descendant_of(program, "WebKitWebProc");
}

bool eventually(const std::function<bool()>& predicate) {
    return zuv_test::wait_for(predicate, kPatience);
}

// The runtime folder is owner-only, and user-dirs.dirs places the desktop's download folder inside
// this temporary home.
Home::Home() {
    for (const char* name : {"home", "config", "data", "cache", "state", "runtime", "home/Downloads"})
        fs::create_directories(dir / name);
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    zuv_test::write_file(dir / "config" / "user-dirs.dirs",
                         "XDG_DOWNLOAD_DIR=\"" + downloads().string() + "\"\n");
}

fs::path Home::data_dir() const {
    return dir / "data" / "app.zuvora.desktop";
}
fs::path Home::downloads() const {
    return dir / "home" / "Downloads";
}
fs::path Home::download_dir() const {
    return downloads() / "ZUV_Downloads";
}

std::map<std::string, std::optional<std::string>> Home::env() const {
    return {{"HOME", (dir / "home").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"XDG_DATA_HOME", (dir / "data").string()},
            {"XDG_CACHE_HOME", (dir / "cache").string()},
            {"XDG_STATE_HOME", (dir / "state").string()},
            {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
            // Nothing the program does in a test may reach the compiled-in service or update host.
            {"ZUV_API_URL", "http://127.0.0.1:9/api/v1"},
            {"ZUV_UPDATER_ENDPOINT", "http://127.0.0.1:9/latest.json"}};
}

fs::path test_program() {
    return ZUV_TEST_PROGRAM;
}
fs::path release_program() {
    return ZUV_RELEASE_PROGRAM;
}
fs::path real_program() {
    return ZUV_REAL_PROGRAM;
}

// The Launch's env is applied last, so it overrides both the home's variables and the WebDriver
// ones.
Program::Program(const Home& home, Launch launch) {
    zuv_base::SpawnOpts opts;
    opts.argv = {launch.binary.string()};
    opts.argv.insert(opts.argv.end(), launch.args.begin(), launch.args.end());
    opts.env = home.env();
    if (launch.webdriver) {
        inspector_port_ = free_port();
        opts.env["ZUV_TEST_WEBDRIVER"] = "1";
        // WebKit's inspector listens on this port; WebDriver's constructor points WebKitWebDriver
        // at it.
        opts.env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(inspector_port_);
    }
    for (auto& [name, value] : launch.env) opts.env[name] = value;
    if (launch.cwd) opts.cwd = launch.cwd->string();
    auto child = zuv_base::Child::spawn(opts);
    if (!child)
        throw std::runtime_error("cannot start " + launch.binary.string() + ": " + child.error().message());
    child_.emplace(std::move(*child));
    // Standard output and standard error both land in output_, interleaved in arrival order;
    // mutex_ guards output_ against output() on the test's thread.
    reader_ = std::jthread([this] {
        const auto keep = [this](std::span<const char> chunk) {
            std::lock_guard lock(mutex_);
            output_.append(chunk.data(), chunk.size());
        };
        static_cast<void>(child_->read_output(keep, keep, zuv_base::CancelToken()));
    });
}

// Kills first, so the reader's read can end before the join; then reaps the child.
Program::~Program() {
    child_->kill();
    reader_.join();
    static_cast<void>(child_->wait());
}

std::optional<zuv_base::ExitStatus> Program::wait_exit(std::chrono::milliseconds patience) {
    auto ended = child_->wait(zuv_base::CancelToken(), zuv_base::Clock::system().monotonic() + patience);
    // None when the child is still running at the deadline.
    if (!ended) return std::nullopt;
    return *ended;
}

void Program::signal(int number) const {
    ::kill(child_->pid(), number);
}

std::string Program::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

// Returns 0 when no window of the process has the title yet.
XWindow main_window_of(const X11& x11, pid_t pid) {
    for (const XWindow window : x11.windows_of(pid)) {
        if (x11.title(window) == kTitle) return window;
    }
    return 0;
}

XWindow dialog_over(const X11& x11, pid_t pid, XWindow main) {
    for (const XWindow window : x11.windows_of(pid)) {
        if (window != main && x11.transient_for(window) == main) return window;
    }
    return 0;
}

XWindow Program::main_window(const X11& x11) const {
    XWindow found = 0;
    // The poll's result is not used; found decides, and a miss throws with the program's output so
    // the failure shows what it printed.
    eventually([&] {
        found = main_window_of(x11, child_->pid());
        return found != 0;
    });
    if (found == 0) throw std::runtime_error("the program showed no main window; its output: " + output());
    return found;
}

XWindow Program::first_window(const X11& x11) const {
    XWindow found = 0;
    eventually([&] {
        const auto windows = x11.windows_of(child_->pid());
        // The first window windows_of lists, whatever its title.
        found = windows.empty() ? 0 : windows.front();
        return found != 0;
    });
    if (found == 0) throw std::runtime_error("the program showed no window; its output: " + output());
    return found;
}

struct WebDriver::Client {
    zuv_net::Client http;
};

WebDriver::WebDriver(const Program& program) : program_(program) {
    port_ = free_port();
    zuv_base::SpawnOpts opts;
    opts.argv = {"WebKitWebDriver", "--port=" + std::to_string(port_),
                 "--target=127.0.0.1:" + std::to_string(program.inspector_port())};
    // The driver's own output is thrown away; errors surface through the HTTP replies instead.
    opts.out = zuv_base::Stdio::Null;
    opts.err = zuv_base::Stdio::Null;
    auto driver = zuv_base::Child::spawn(opts);
    if (!driver) throw std::runtime_error("cannot start WebKitWebDriver: " + driver.error().message());
    driver_.emplace(std::move(*driver));
    zuv_net::Options options;
    // Every request is bounded by kPatience, so a hung driver fails a command instead of blocking
    // the test.
    options.total_timeout = std::chrono::milliseconds(kPatience);
    auto client = zuv_net::Client::create(options);
    if (!client) throw std::runtime_error(client.error());
    client_ = std::make_unique<Client>(Client{std::move(*client)});

    // The driver, then the program's inspector, come up in their own time.
    const nlohmann::json capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions",
             {{"targetAddr", "127.0.0.1:" + std::to_string(program.inspector_port())}}}}}}}};
    std::string last_error;
    // Session creation is retried every 50 ms until kPatience; the last error is kept for the
    // message if no session comes.
    eventually([&] {
        try {
            session_ = command("POST", "/session", capabilities)["sessionId"];
            return true;
        } catch (const std::exception& error) {
            last_error = error.what();
            std::this_thread::sleep_for(50ms);
            return false;
        }
    });
    // session_ stays empty only when no attempt succeeded.
    if (session_.empty())
        throw std::runtime_error("no WebDriver session: " + last_error +
                                 "; program output: " + program.output());
}

WebDriver::~WebDriver() {
    try {
        // Errors are swallowed because the program may already have ended or replaced itself, and
        // a destructor must not throw.
        if (!session_.empty()) command("DELETE", "/session/" + session_);
    } catch (...) {
    }
}

// Throws on a transport failure, a reply that is not JSON, or a status other than 200; otherwise
// returns the reply's "value", or null JSON when it has none.
nlohmann::json WebDriver::command(const std::string& method, const std::string& path,
                                  const std::optional<nlohmann::json>& body) {
    zuv_net::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    request.headers.push_back({"Content-Type", "application/json"});
    if (body) request.body = body->dump();
    std::string reply;
    auto response = client_->http.fetch(request, reply, zuv_base::CancelToken());
    if (!response) throw std::runtime_error(method + " " + path + ": " + response.error().text);
    // Parsed without exceptions; a bad reply is reported with its text.
    const auto parsed = nlohmann::json::parse(reply, nullptr, false);
    if (parsed.is_discarded()) throw std::runtime_error(method + " " + path + ": not JSON: " + reply);
    if (response->status != 200)
        throw std::runtime_error(method + " " + path + ": " + parsed.dump() + "\nthe program's output:\n" +
                                 program_.output());
    return parsed.contains("value") ? parsed["value"] : nlohmann::json();
}

nlohmann::json WebDriver::run(const std::string& script, const nlohmann::json& args) {
    return command("POST", "/session/" + session_ + "/execute/sync",
                   nlohmann::json{{"script", script}, {"args", args}});
}

nlohmann::json WebDriver::run_async(const std::string& body, const nlohmann::json& args) {
    // WebDriver hands the async script its callback as the last argument; binding it to `done`
    // lets each body finish with done(value).
    const std::string script = "const done = arguments[arguments.length - 1];\n" + body;
    return command("POST", "/session/" + session_ + "/execute/async",
                   nlohmann::json{{"script", script}, {"args", args}});
}

nlohmann::json WebDriver::call(const std::string& name, const nlohmann::json& args) {
    // A rejected call becomes {thrown: "…"}, a value instead of a script error, so the test sees
    // what the page raised.
    return run_async(
        "zuvFixture.call(arguments[0], arguments[1]).then(done, (e) => done({thrown: String(e)}));",
        nlohmann::json::array({name, args}));
}

void WebDriver::click(const std::string& selector) {
    const auto element = command("POST", "/session/" + session_ + "/element",
                                 nlohmann::json{{"using", "css selector"}, {"value", selector}});
    // The find reply is an object with one member, the element reference, so its first value is
    // the element's id.
    const std::string id = element.begin().value();
    command("POST", "/session/" + session_ + "/element/" + id + "/click", nlohmann::json::object());
}

void WebDriver::wait_ready() {
    // A page that is still (re)loading may fail a script outright; ask again.
    const bool ready = eventually([&] {
        try {
            return run("return typeof zuvFixture === 'object' && document.readyState === 'complete'") == true;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(50ms);
            return false;
        }
    });
    if (!ready) throw std::runtime_error("the page did not load");
    // Then waits for the fixture's listening promise, so calls made after wait_ready reach a
    // registered listener.
    run_async("zuvFixture.listening.then(() => done(true));");
}

}  // namespace zuv_gui_test
