#include "zuv/base/cancel.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace zuv_base {

struct CancelToken::State {
    std::stop_source source;
    std::mutex mutex;
    std::condition_variable_any cv;
    // Links a child to its parent: fires this state's source when the parent's fires. Declared last so
    // that it is unregistered (waiting for a call running on another thread) before the mutex and the
    // condition variable that the call uses are destroyed.
    std::optional<std::stop_callback<std::function<void()>>> parent_link;
};

struct CancelToken::Callback::Impl {
    explicit Impl(std::stop_token token, std::function<void()> fn)
        : callback(std::move(token), std::move(fn)) {}
    std::stop_callback<std::function<void()>> callback;
};

CancelToken::Callback::~Callback() = default;

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}
CancelToken::CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

bool CancelToken::cancel() const noexcept {
    if (!state_->source.request_stop()) return false;
    // Waiters sleep on the condition variable with the stop token; taking the mutex orders the
    // notification after their predicate check.
    std::lock_guard lock(state_->mutex);
    state_->cv.notify_all();
    return true;
}

bool CancelToken::cancelled() const noexcept {
    return state_->source.stop_requested();
}

std::stop_token CancelToken::stop_token() const noexcept {
    return state_->source.get_token();
}

CancelToken CancelToken::child() const {
    auto state = std::make_shared<State>();
    // The link holds a raw pointer to the child's state: the link is a member of that state, so it is
    // unregistered (and a running call waited for) before the state goes away.
    State* raw = state.get();
    state->parent_link.emplace(state_->source.get_token(), std::function<void()>([raw] {
                                   if (raw->source.request_stop()) {
                                       std::lock_guard lock(raw->mutex);
                                       raw->cv.notify_all();
                                   }
                               }));
    return CancelToken(std::move(state));
}

void CancelToken::wait() const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, state_->source.get_token(), [] { return false; });
}

bool CancelToken::wait_until(Clock::time_point deadline) const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_until(lock, state_->source.get_token(), deadline, [] { return false; });
    return cancelled();
}

CancelToken::Callback CancelToken::on_cancel(std::function<void()> fn) const {
    Callback handle;
    handle.impl_ = std::make_unique<Callback::Impl>(state_->source.get_token(), std::move(fn));
    return handle;
}

WakeFd::WakeFd(const CancelToken& token) {
    if (event_.fd() < 0) return;
    callback_ = token.on_cancel([this] { event_.signal(); });
}

}  // namespace zuv_base
