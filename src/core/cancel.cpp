/*
 * Keeps a flag, a condition variable for waiting threads and a map of wake-ups in one shared
 * state, ordered by one mutex. A wake-up is either in the map when cancel() walks it or run at
 * once by on_cancel(), so none falls between. A Registration holds the state weakly and takes its
 * wake-up out of the map when it is destroyed.
 */
#include "core/cancel.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace core {

struct CancelToken::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> cancelled{false};
  std::map<uint64_t, std::function<void()>> wakeups;
  uint64_t next_id = 1;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  std::lock_guard lock(state_->mutex);
  // A second caller blocks on the mutex while the first runs the wake-ups, then returns here.
  if (state_->cancelled.exchange(true)) return;
  state_->cv.notify_all();
  // The mutex is held and not recursive, so a wake-up must not register, wait or release a
  // registration on this token.
  for (auto& [id, fn] : state_->wakeups) fn();
  state_->wakeups.clear();
}

bool CancelToken::cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

bool CancelToken::wait_for(std::chrono::milliseconds d) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, d, [this] { return state_->cancelled.load(); });
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> fn) const {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) {
    fn();
    return {};
  }
  // Ids start at 1 because 0 marks a Registration that holds nothing.
  uint64_t id = state_->next_id++;
  state_->wakeups.emplace(id, std::move(fn));
  return Registration(std::static_pointer_cast<void>(state_), id);
}

CancelToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelToken::Registration::~Registration() { release(); }

void CancelToken::Registration::release() {
  if (id_ == 0) return;
  if (auto shared = state_.lock()) {
    auto* state = static_cast<CancelToken::State*>(shared.get());
    std::lock_guard lock(state->mutex);
    state->wakeups.erase(id_);
  }
  id_ = 0;
  state_.reset();
}

}  // namespace core
