#include "core/watch.h"

#include <mutex>

namespace core {

namespace detail {

struct WatchState {
  std::mutex m;
  bool value = false;
  uint64_t version = 0;  // one more for every send and for the drop
  bool closed = false;
  // Cancelled by the next change; replaced each time, so a token handed
  // out fires exactly at the change after it was taken.
  CancelToken next;

  void change(bool* value_to_set, bool close) {
    CancelToken fired;
    {
      std::lock_guard lock(m);
      if (closed) return;
      if (value_to_set) value = *value_to_set;
      closed = close;
      ++version;
      fired = std::exchange(next, CancelToken());
    }
    // Wake-ups run outside our lock: they may read the watch.
    fired.cancel();
  }
};

}  // namespace detail

namespace {

CancelToken fired_token() {
  CancelToken t;
  t.cancel();
  return t;
}

std::shared_ptr<detail::WatchState> closed_state() {
  auto s = std::make_shared<detail::WatchState>();
  s->closed = true;
  return s;
}

}  // namespace

bool WatchReceiver::value() const {
  std::lock_guard lock(state_->m);
  return state_->value;
}

bool WatchReceiver::has_changed() const {
  std::lock_guard lock(state_->m);
  return state_->version != seen_;
}

bool WatchReceiver::value_and_mark_seen() {
  std::lock_guard lock(state_->m);
  seen_ = state_->version;
  return state_->value;
}

bool WatchReceiver::closed() const {
  std::lock_guard lock(state_->m);
  return state_->closed;
}

CancelToken WatchReceiver::changed_token() const {
  std::lock_guard lock(state_->m);
  if (state_->version != seen_ || state_->closed) return fired_token();
  return state_->next;
}

WatchSender::WatchSender(bool initial) : state_(std::make_shared<detail::WatchState>()) {
  state_->value = initial;
}

WatchSender& WatchSender::operator=(WatchSender&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

WatchSender::~WatchSender() { drop(); }

void WatchSender::send(bool value) {
  if (state_) state_->change(&value, false);
}

void WatchSender::drop() {
  if (state_) state_->change(nullptr, true);
}

WatchReceiver WatchSender::subscribe() const {
  // A moved-from sender hands out a receiver of a closed watch.
  auto state = state_ ? state_ : closed_state();
  std::lock_guard lock(state->m);
  return WatchReceiver(state, state->version);
}

}  // namespace core
