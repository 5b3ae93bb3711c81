/*
 * Counts the signals sent in state shared by the channel, and in each receiver the count it has
 * taken. The difference is what waits, so no queue is kept. Polls and tokens read the counter
 * under the Waker's mutex, while sends and the close go through its change().
 */
#include "core/broadcast.h"

#include <mutex>

#include "core/waker.h"

namespace core {

namespace detail {

struct BroadcastState {
  Waker w;
  uint64_t sent = 0;  // the close is not counted
};

}  // namespace detail

BroadcastReceiver::Poll BroadcastReceiver::try_receive() {
  std::lock_guard lock(state_->w.m);
  const uint64_t waiting = state_->sent - taken_;
  if (waiting > 1) {
    // Leaves one signal waiting: with 5 sent and 2 taken, taken_ becomes 4 and the next poll
    // answers received.
    taken_ = state_->sent - 1;
    return Poll::lagged;
  }
  if (waiting == 1) {
    taken_ = state_->sent;
    return Poll::received;
  }
  // Reached only with nothing waiting, so signals sent before the close are taken first.
  return state_->w.closed ? Poll::closed : Poll::empty;
}

CancelToken BroadcastReceiver::pending_token() const {
  std::lock_guard lock(state_->w.m);
  return state_->w.token(state_->sent != taken_);
}

BroadcastSender::BroadcastSender() : state_(std::make_shared<detail::BroadcastState>()) {}

BroadcastSender& BroadcastSender::operator=(BroadcastSender&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

BroadcastSender::~BroadcastSender() { drop(); }

void BroadcastSender::send() const {
  if (state_) state_->w.change(false, [&] { ++state_->sent; });
}

void BroadcastSender::drop() {
  if (state_) state_->w.change(true, [] {});
}

BroadcastReceiver BroadcastSender::subscribe() const {
  auto state = state_;
  if (!state) {
    // A moved-from sender hands out a receiver of a closed channel.
    state = std::make_shared<detail::BroadcastState>();
    state->w.closed = true;
  }
  std::lock_guard lock(state->w.m);
  return BroadcastReceiver(state, state->sent);
}

}  // namespace core
