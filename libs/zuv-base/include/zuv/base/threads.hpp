#pragma once
// The one way the program starts a thread: a set of threads that owns every thread it started.
//
// Each piece of work runs on a new thread and is destroyed on that thread once it has returned, before the
// thread counts as finished (what `wait_idle` waits for). A thread that
// has ended is joined by the next one to end, so finished threads do not pile up, and no thread is ever
// detached while it can still touch what it was given. Destroying the set joins every thread still running,
// except the destroying thread itself (the last reference to the set's owner may go with one of its own
// threads, which then only returns). A set that lives as long as the process (the shell's) is never
// destroyed: the process ends with _exit and never waits for its threads.

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace zuv_base {

class Threads {
  public:
    Threads();
    ~Threads();
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;

    // Runs `work` on a new thread; when no thread can be made, `work` is not run and the system's text is
    // returned.
    [[nodiscard]] std::expected<void, std::string> start(std::function<void()> work);

    // Waits until every piece of work started so far has returned and has been let go of.
    void wait_idle() const;

  private:
    struct State;
    std::shared_ptr<State> state_;  // shared with the threads, which may outlive the set
};

}  // namespace zuv_base
