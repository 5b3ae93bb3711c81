#pragma once
// A bounded queue of turns for one channel: at most `limit` turns run at
// once, the rest wait in the order they came, holding no thread. A turn may
// name a key (a conversation): a turn waits while an earlier turn of its
// key runs or waits, so one conversation's messages are handled in order
// while other conversations go ahead.
//
//   auto place = co_await queue.enter(conversation, stop);
//   if (!place) co_return;              // the stop came first
//   co_await core::run_blocking(job);   // at most `limit` of these at once
//   // the place ends here and lets the next turn in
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/clock_await.h"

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
    Place(Place&& other) noexcept : queue_(other.queue_), key_(std::move(other.key_)) { other.queue_ = nullptr; }
    Place& operator=(Place&& other) noexcept {
      if (this != &other) {
        release();
        queue_ = other.queue_;
        key_ = std::move(other.key_);
        other.queue_ = nullptr;
      }
      return *this;
    }
    ~Place() { release(); }

   private:
    friend class TurnQueue;
    Place(TurnQueue* queue, std::optional<std::string> key) : queue_(queue), key_(std::move(key)) {}
    void release() {
      if (queue_) queue_->leave(key_);
      queue_ = nullptr;
    }
    TurnQueue* queue_ = nullptr;
    std::optional<std::string> key_;
  };

  // Waits for this turn's place: none when `cancel` fires first (the turn
  // then never runs and leaves no trace in the queue).
  boost::asio::awaitable<std::optional<Place>> enter(std::optional<std::string> key, CancelToken cancel = {}) {
    auto waiter = std::make_shared<Waiter>();
    waiter->key = key;
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(waiter);
    }
    admit();
    if (!waiter->go.cancelled()) {
      const int which = co_await async_first(waiter->go, cancel);
      if (which != 1) {
        // Admitted while the stop came: give the place back at once.
        if (!withdraw(waiter)) leave(key);
        co_return std::nullopt;
      }
    }
    co_return Place(this, std::move(key));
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
    std::optional<std::string> key;
    CancelToken go;  // cancelled when the turn is admitted
  };

  // Lets in, in order, every waiting turn that fits: a free slot and no
  // turn of its key running.
  void admit() {
    std::vector<std::shared_ptr<Waiter>> admitted;
    {
      std::lock_guard lock(mutex_);
      // A turn left waiting here waits for its key: every later turn of that
      // key finds the key busy too, so the order within a key holds.
      for (auto it = waiting_.begin(); it != waiting_.end() && running_ < limit_;) {
        const auto& key = (*it)->key;
        if (key && busy_.contains(*key)) {
          ++it;
          continue;
        }
        ++running_;
        if (key) ++busy_[*key];
        admitted.push_back(*it);
        it = waiting_.erase(it);
      }
    }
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

  void leave(const std::optional<std::string>& key) {
    {
      std::lock_guard lock(mutex_);
      --running_;
      if (key) {
        auto it = busy_.find(*key);
        if (it != busy_.end() && --it->second == 0) busy_.erase(it);
      }
    }
    admit();
  }

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  std::map<std::string, std::size_t> busy_;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace core
