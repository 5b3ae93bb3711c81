#pragma once
// An unbounded queue with any number of senders and one receiver: a
// connection's outgoing messages, put by several tasks and written by one.
//
// Sending never waits. The queue closes when the last sender is gone (each
// sender handle counts, copies too) or when the receiver is gone; a send to
// a closed queue fails and the item is dropped. The receiver takes what
// was sent before the close first, and only then sees the close.
//
// Waiting: a coroutine awaits core::async_receive (core/unbounded_await.h);
// ready_token() fires once an item waits or the queue is closed.
//
// Cheap to include. Senders may be used from any thread; the receiver by
// one task at a time.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/cancel.h"

namespace core {

namespace detail {

template <class T>
struct UnboundedState {
  std::mutex m;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
  // Cancelled by the next send or the close; replaced each time.
  CancelToken next;

  bool closed_locked() const { return senders == 0 || receiver_gone; }
  void wake_locked(CancelToken& fired) { fired = std::exchange(next, CancelToken()); }
};

}  // namespace detail

template <class T>
class UnboundedSender;
template <class T>
class UnboundedReceiver;
template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded();

template <class T>
class UnboundedSender {
 public:
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) { attach(); }
  UnboundedSender(UnboundedSender&& other) noexcept : state_(std::move(other.state_)) {}
  UnboundedSender& operator=(UnboundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~UnboundedSender() { drop(); }

  // False when the queue is closed; the item is then dropped.
  bool send(T item) const {
    if (!state_) return false;
    CancelToken fired;
    {
      std::lock_guard lock(state_->m);
      if (state_->closed_locked()) return false;
      state_->items.push_back(std::move(item));
      state_->wake_locked(fired);
    }
    fired.cancel();
    return true;
  }
  // Lets go of this handle; the last one closes the queue. Idempotent.
  void drop() {
    if (!state_) return;
    CancelToken fired;
    {
      std::lock_guard lock(state_->m);
      if (--state_->senders == 0) state_->wake_locked(fired);
    }
    state_.reset();
    fired.cancel();
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> make_unbounded();
  explicit UnboundedSender(std::shared_ptr<detail::UnboundedState<T>> state) : state_(std::move(state)) { attach(); }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->m);
    ++state_->senders;
  }
  std::shared_ptr<detail::UnboundedState<T>> state_;
};

template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver(UnboundedReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  UnboundedReceiver(const UnboundedReceiver&) = delete;
  UnboundedReceiver& operator=(const UnboundedReceiver&) = delete;
  ~UnboundedReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->m);
    state_->receiver_gone = true;
    state_->items.clear();
  }

  // The next item without waiting; nullopt when none waits.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->m);
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }
  // No item waits and none can come.
  bool closed() const {
    std::lock_guard lock(state_->m);
    return state_->items.empty() && state_->closed_locked();
  }
  std::size_t size() const {
    std::lock_guard lock(state_->m);
    return state_->items.size();
  }
  // Cancelled once an item waits or the queue is closed.
  CancelToken ready_token() const {
    std::lock_guard lock(state_->m);
    if (!state_->items.empty() || state_->closed_locked()) {
      CancelToken t;
      t.cancel();
      return t;
    }
    return state_->next;
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> make_unbounded();
  explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::UnboundedState<T>> state_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded() {
  auto state = std::make_shared<detail::UnboundedState<T>>();
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace core
