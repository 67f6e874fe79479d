#pragma once
// Every command call runs on a thread of its own, so a slow call (a folder picker, a removal waiting for
// its job) never holds up another or the GUI thread.
//
// The threads are detached and own everything they touch (the work is handed over whole): the process
// ends with _exit and never joins a call, so a call still running at exit cannot delay it. `wait_idle`
// lets tests wait until every call has finished before they tear their fixtures down.

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace zuv_desktop::commands {

class Calls {
  public:
    Calls();

    // Runs `work` on a new thread; when no thread can be made, `work` is not run and the system's text
    // is returned.
    [[nodiscard]] std::expected<void, std::string> start(std::function<void()> work);

    // Waits until every call started so far has returned and let go of its work.
    void wait_idle() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zuv_desktop::commands
