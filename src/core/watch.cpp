/*
 * Keeps one boolean with a version counter in a state shared by the sender and its receivers. A
 * send or the drop raises the version through Waker::change, which also fires the token that
 * waiting receivers hold. Each receiver compares the version with the last one it saw, so it
 * notices that something changed but not how many sends it missed. The waker's mutex guards value,
 * version and closed flag alike.
 */
#include "core/watch.h"

#include <mutex>

#include "core/waker.h"

namespace core {

namespace detail {

struct WatchState {
  Waker w;
  bool value = false;
  uint64_t version = 0;  // one more for every send and for the drop
};

}  // namespace detail

namespace {

std::shared_ptr<detail::WatchState> closed_state() {
  auto s = std::make_shared<detail::WatchState>();
  s->w.closed = true;
  return s;
}

}  // namespace

bool WatchReceiver::value() const {
  std::lock_guard lock(state_->w.m);
  return state_->value;
}

bool WatchReceiver::has_changed() const {
  std::lock_guard lock(state_->w.m);
  return state_->version != seen_;
}

bool WatchReceiver::value_and_mark_seen() {
  std::lock_guard lock(state_->w.m);
  // Marked under the same lock as the read, so a send coming in between cannot count as seen
  // without its value being returned.
  seen_ = state_->version;
  return state_->value;
}

bool WatchReceiver::closed() const {
  std::lock_guard lock(state_->w.m);
  return state_->w.closed;
}

CancelToken WatchReceiver::changed_token() const {
  std::lock_guard lock(state_->w.m);
  // With seen_ at 3 and the version at 4 the token comes back already fired; with both at 4 it
  // fires at the next send or the drop.
  return state_->w.token(state_->version != seen_);
}

WatchSender::WatchSender(bool initial) : state_(std::make_shared<detail::WatchState>()) {
  state_->value = initial;
}

WatchSender& WatchSender::operator=(WatchSender&& other) noexcept {
  // Without this check a move onto itself would close the sender's own watch.
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

WatchSender::~WatchSender() { drop(); }

void WatchSender::send(bool value) {
  if (state_) state_->w.change(false, [&] {
    state_->value = value;
    ++state_->version;
  });
}

void WatchSender::drop() {
  // A second drop changes nothing, as change() returns early once closed. The state is kept, so
  // subscribe() still works afterwards.
  if (state_) state_->w.change(true, [&] { ++state_->version; });
}

WatchReceiver WatchSender::subscribe() const {
  // A moved-from sender hands out a receiver of a closed watch.
  auto state = state_ ? state_ : closed_state();
  std::lock_guard lock(state->w.m);
  return WatchReceiver(state, state->version);
}

}  // namespace core
