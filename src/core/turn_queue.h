#pragma once
// A bounded queue of turns for one channel: at most `limit` turns run at
// once, the rest wait in the order they came, holding no thread. A turn
// that waits while its stop comes leaves the queue and never runs, so a
// channel's stop withdraws every turn that has not begun.
//
//   auto place = co_await queue.enter(signals.stop);
//   if (!place) co_return;              // stopped while waiting: not run
//   co_await core::run_blocking(job);   // at most `limit` of these at once
//   // the place ends with its scope and lets the next turn in
//
// The order within one conversation is the caller's to keep: a transport
// that reads its next message only after answering the last (the custom
// channel's WebSocket and polling loops) never has two turns of it here.
//
// enter() is for coroutines on the runtime; a Place may be dropped on any
// thread. Every other member may be called from any thread. The queue must
// outlive its places (share it with a shared_ptr).
//
// Include this only in the few files that run coroutines: it brings Asio.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/cancel.h"
#include "core/clock_await.h"
#include "core/thread_annotations.h"

namespace core {

class TurnQueue {
 public:
  explicit TurnQueue(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}
  TurnQueue(const TurnQueue&) = delete;
  TurnQueue& operator=(const TurnQueue&) = delete;

  // A running turn's slot; its end admits the next waiting turn.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
    Place& operator=(Place&& other) noexcept {
      if (this != &other) {
        release();
        queue_ = std::exchange(other.queue_, nullptr);
      }
      return *this;
    }
    ~Place() { release(); }

   private:
    friend class TurnQueue;
    explicit Place(TurnQueue* queue) : queue_(queue) {}
    void release() {
      if (queue_) queue_->leave();
      queue_ = nullptr;
    }
    TurnQueue* queue_ = nullptr;
  };

  // Waits for this turn's place: none when `stop` fires first (the turn
  // then never runs and leaves no trace in the queue).
  boost::asio::awaitable<std::optional<Place>> enter(CancelToken stop = {}) {
    if (stop.cancelled()) co_return std::nullopt;
    auto waiter = std::make_shared<Waiter>();
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(waiter);
    }
    admit();
    if (!waiter->go.cancelled()) {
      const int which = co_await async_first(waiter->go, stop);
      if (which != 1) {
        // Admitted while the stop came: give the place back at once.
        if (!withdraw(waiter)) leave();
        co_return std::nullopt;
      }
    }
    co_return Place(this);
  }

  std::size_t limit() const { return limit_; }
  std::size_t running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }

 private:
  struct Waiter {
    CancelToken go;  // cancelled when the turn is admitted
  };

  // Lets in, in order, as many waiting turns as there are free slots.
  void admit() {
    std::vector<std::shared_ptr<Waiter>> admitted;
    {
      std::lock_guard lock(mutex_);
      while (!waiting_.empty() && running_ < limit_) {
        ++running_;
        admitted.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
    }
    // Outside the lock: the wake-up posts the turn's resumption.
    for (auto& w : admitted) w->go.cancel();
  }

  // Takes a waiting turn out; false when it was admitted meanwhile.
  bool withdraw(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    auto it = std::find(waiting_.begin(), waiting_.end(), waiter);
    if (it == waiting_.end()) return false;
    waiting_.erase(it);
    return true;
  }

  void leave() {
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    admit();
  }

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t running_ GUARDED_BY(mutex_) = 0;
  std::deque<std::shared_ptr<Waiter>> waiting_ GUARDED_BY(mutex_);
};

}  // namespace core
