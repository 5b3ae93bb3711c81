#pragma once
// A watch of one boolean: one sending side that sets the value, any number
// of receivers that read it and learn of each change. A channel's stop
// signal is one: the start keeps the sender, the task it starts holds a
// receiver, and a stop sends true and drops the sender.
//
// Every send counts as a change, also of an equal value; dropping the
// sender (drop() or its destruction) counts as one too and closes the
// watch for good, keeping the last value. A receiver remembers which
// changes it has seen: a new one has seen the value it was made with.
//
// Waiting: a coroutine on the runtime awaits core::async_changed
// (core/clock_await.h). Anything that stops on a CancelToken (the clock's
// async_sleep, run_blocking, an HTTP request) waits for a change together
// with its own event through changed_token().
//
// Cheap to include. Every member may be called from any thread; one
// receiver object is used by one task at a time (copies are independent).
#include <cstdint>
#include <memory>
#include <utility>

#include "core/cancel.h"

namespace core {

namespace detail {
struct WatchState;
}

class WatchReceiver {
 public:
  // The last value sent (the first one until a send).
  bool value() const;
  // Whether a send or the drop came that this receiver has not seen.
  bool has_changed() const;
  // The value, marking every change so far as seen.
  bool value_and_mark_seen();
  // Whether the sender is gone; nothing can change any more.
  bool closed() const;
  // A token cancelled by the first change this receiver has not seen: at
  // once when there is one already or the watch is closed. Seeing is not
  // marked; async_changed or value_and_mark_seen() do that.
  CancelToken changed_token() const;

 private:
  friend class WatchSender;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState> state, uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}
  std::shared_ptr<detail::WatchState> state_;
  uint64_t seen_ = 0;
};

class WatchSender {
 public:
  explicit WatchSender(bool initial = false);
  WatchSender(WatchSender&& other) noexcept = default;
  // The sender replaced is dropped first.
  WatchSender& operator=(WatchSender&& other) noexcept;
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender();

  // Sets the value and wakes every receiver. Does nothing after drop().
  void send(bool value);
  // Closes the watch; the receivers see a change. Idempotent.
  void drop();
  // A new receiver, which has seen everything so far.
  WatchReceiver subscribe() const;

 private:
  std::shared_ptr<detail::WatchState> state_;
};

}  // namespace core
