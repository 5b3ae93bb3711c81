#pragma once
// A broadcast of empty signals with room for one per receiver: a channel's
// stop signal. The start keeps the sender, the task it starts holds a
// receiver; a stop sends, and a later start replaces the sender, which
// closes the old channel, so the old task stops either way.
//
// Sending never blocks and never fails (a send nobody hears is lost). A
// receiver takes signals in order; one that missed more than one is told
// it lagged once and then takes the newest. Dropping the sender (drop() or
// its destruction) closes the channel for good; the receivers first take
// what was sent before.
//
// Waiting: pending_token() fires at the first signal a receiver has not
// taken, or at the close, so anything that stops on a CancelToken (a
// socket receive, run_blocking, a sleep) ends on a signal too.
//
// Cheap to include. Every member may be called from any thread; one
// receiver object is used by one task at a time.
#include <cstdint>
#include <memory>

#include "core/cancel.h"

namespace core {

namespace detail {
struct BroadcastState;
}

class BroadcastReceiver {
 public:
  enum class Poll {
    received,  // a signal was taken
    empty,     // nothing new, the sender is still there
    lagged,    // signals were lost; the next poll takes the newest
    closed,    // nothing new and the sender is gone
  };
  // Takes the next signal without waiting.
  Poll try_receive();
  // Cancelled once there is a signal to take or the channel is closed.
  CancelToken pending_token() const;

 private:
  friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState> state, uint64_t taken)
      : state_(std::move(state)), taken_(taken) {}
  std::shared_ptr<detail::BroadcastState> state_;
  uint64_t taken_ = 0;
};

class BroadcastSender {
 public:
  BroadcastSender();
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  // The sender replaced is dropped first.
  BroadcastSender& operator=(BroadcastSender&& other) noexcept;
  BroadcastSender(const BroadcastSender&) = delete;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  ~BroadcastSender();

  void send() const;
  // Closes the channel. Idempotent.
  void drop();
  // A receiver that takes only what is sent from now on.
  BroadcastReceiver subscribe() const;

 private:
  std::shared_ptr<detail::BroadcastState> state_;
};

}  // namespace core
