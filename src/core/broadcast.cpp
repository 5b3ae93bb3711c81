#include "core/broadcast.h"

#include <mutex>
#include <utility>

namespace core {

namespace detail {

struct BroadcastState {
  std::mutex m;
  uint64_t sent = 0;
  bool closed = false;
  // Cancelled by the next send or the close; replaced each time.
  CancelToken next;

  void wake(bool close) {
    CancelToken fired;
    {
      std::lock_guard lock(m);
      if (closed) return;
      if (close) {
        closed = true;
      } else {
        ++sent;
      }
      fired = std::exchange(next, CancelToken());
    }
    // Outside the lock: a wake-up may poll the channel.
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

}  // namespace

BroadcastReceiver::Poll BroadcastReceiver::try_receive() {
  std::lock_guard lock(state_->m);
  const uint64_t waiting = state_->sent - taken_;
  if (waiting > 1) {
    taken_ = state_->sent - 1;
    return Poll::lagged;
  }
  if (waiting == 1) {
    taken_ = state_->sent;
    return Poll::received;
  }
  return state_->closed ? Poll::closed : Poll::empty;
}

CancelToken BroadcastReceiver::pending_token() const {
  std::lock_guard lock(state_->m);
  if (state_->sent != taken_ || state_->closed) return fired_token();
  return state_->next;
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
  if (state_) state_->wake(false);
}

void BroadcastSender::drop() {
  if (state_) state_->wake(true);
}

BroadcastReceiver BroadcastSender::subscribe() const {
  auto state = state_;
  if (!state) {
    // A moved-from sender hands out a receiver of a closed channel.
    state = std::make_shared<detail::BroadcastState>();
    state->closed = true;
  }
  std::lock_guard lock(state->m);
  return BroadcastReceiver(state, state->sent);
}

}  // namespace core
