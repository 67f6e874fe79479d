#pragma once
// The real program under test: a home of its own (XDG folders, a download folder), the program started
// in it as a child with its output collected, and a WebDriver session on its page.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "x11.hpp"
#include "zuv/base/process.hpp"
#include "zuv/test/sockets.hpp"
#include "zuv/test/support.hpp"

namespace zuv_gui_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a test waits for something that happens unless the program is broken (a safety net only).
using zuv_test::kPatience;

// The title of the program's main window.
inline const std::string kTitle = "ZUV \xE2\x80\x94 Save videos, audio and live streams";

// The program's home: HOME and the XDG folders in a temporary folder, with a configured download folder.
struct Home {
    zuv_test::TempDir dir{"zuv-gui"};
    Home();

    [[nodiscard]] fs::path data_dir() const;      // the program's data folder (zuv.db, zuv.lock)
    [[nodiscard]] fs::path downloads() const;     // the desktop's download folder
    [[nodiscard]] fs::path download_dir() const;  // where the program saves: downloads()/ZUV_Downloads
    [[nodiscard]] std::map<std::string, std::optional<std::string>> env() const;
};

using zuv_test::free_port;

// The test program (the shell with its test page), the same with the shell of a release build (without the
// test option), or the program as built for users.
[[nodiscard]] fs::path test_program();
[[nodiscard]] fs::path release_program();
[[nodiscard]] fs::path real_program();

struct Launch {
    fs::path binary = test_program();
    std::vector<std::string> args{};
    std::map<std::string, std::optional<std::string>> env{};  // on top of the home's
    bool webdriver = true;
    std::optional<fs::path> cwd{};  // the working folder; the test's own when none
};

class Program {
  public:
    Program(const Home& home, Launch launch = {});
    ~Program();  // kills the program when it still runs
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    [[nodiscard]] pid_t pid() const { return child_->pid(); }
    [[nodiscard]] int inspector_port() const { return inspector_port_; }

    // Waits for the program to end; none when it is still running after kPatience (or `patience`).
    [[nodiscard]] std::optional<zuv_base::ExitStatus> wait_exit(
        std::chrono::milliseconds patience = kPatience);
    [[nodiscard]] bool running() { return !child_->try_wait().has_value(); }
    void signal(int number) const;

    // What it wrote to standard output and standard error so far.
    [[nodiscard]] std::string output() const;

    // Waits for its main window (the one with the window's title).
    [[nodiscard]] XWindow main_window(const X11& x11) const;
    // Waits for its first top-level window, found by the process alone, whatever its title.
    [[nodiscard]] XWindow first_window(const X11& x11) const;

  private:
    std::optional<zuv_base::Child> child_;
    int inspector_port_ = 0;
    mutable std::mutex mutex_;
    std::string output_;
    std::jthread reader_;
};

// The main window (the one with the window's title) among the windows of process `pid`, or 0.
[[nodiscard]] XWindow main_window_of(const X11& x11, pid_t pid);
// A dialog window of process `pid` over its window `main`, or 0.
[[nodiscard]] XWindow dialog_over(const X11& x11, pid_t pid, XWindow main);

// A W3C WebDriver session on the program's page, through WebKitWebDriver.
class WebDriver {
  public:
    explicit WebDriver(const Program& program);
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    // Runs a script in the page and gives its value (WebDriver's "execute script"); throws on an error.
    nlohmann::json run(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // The same with a callback: the script ends by calling `done(value)`.
    nlohmann::json run_async(const std::string& body, const nlohmann::json& args = nlohmann::json::array());
    // A command of the page through its channel: {"ok": …} or {"err": …} as the page received it.
    nlohmann::json call(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
    // Clicks the first element matching the selector, as the user does.
    void click(const std::string& selector);

    // Waits until the page's script has run and its listener is registered.
    void wait_ready();

    // A WebDriver command; its "value", or throws with the error.
    nlohmann::json command(const std::string& method, const std::string& path,
                           const std::optional<nlohmann::json>& body = std::nullopt);

  private:
    const Program& program_;
    std::optional<zuv_base::Child> driver_;
    int port_ = 0;
    std::string session_;
    struct Client;
    std::unique_ptr<Client> client_;
};

// A process as /proc tells of it.
struct Process {
    pid_t pid = 0;
    pid_t parent = 0;
    std::string name;
};
// Empty (pid 0) once the process is gone.
[[nodiscard]] Process process_of(pid_t pid);
// A descendant of the program whose name holds `name`, or none.
[[nodiscard]] std::optional<Process> descendant_of(pid_t program, std::string_view name);
// The web process of the program's view (a descendant of the program: its child, or inside bubblewrap),
// or none.
[[nodiscard]] std::optional<Process> web_process_of(pid_t program);

// Waits for the predicate, polling; a safety net of kPatience.
bool eventually(const std::function<bool()>& predicate);

}  // namespace zuv_gui_test
