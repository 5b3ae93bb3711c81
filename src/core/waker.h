#pragma once
// The wake-up shared by the broadcast and the watch signals: the close and
// the token that the next change fires, behind one mutex. Their states hold
// one and keep their own counters under its mutex.
#include <mutex>
#include <utility>

#include "core/cancel.h"

namespace core::detail {

struct Waker {
  std::mutex m;
  bool closed = false;
  // Cancelled by the next change; replaced each time, so a token handed
  // out fires exactly at the change after it was taken.
  CancelToken next;

  // Runs set under the lock and wakes the waiters, closing for good when
  // `close`; does nothing once closed. The token fires outside the lock: a
  // wake-up may read the signal again.
  template <class F>
  void change(bool close, F&& set) {
    CancelToken fired;
    {
      std::lock_guard lock(m);
      if (closed) return;
      set();
      closed = close;
      fired = std::exchange(next, CancelToken());
    }
    fired.cancel();
  }

  // A waiter's token: one already fired when something waits to be taken
  // (`pending`) or the signal is closed. Call it with the lock held.
  CancelToken token(bool pending) const { return pending || closed ? fired() : next; }

  static CancelToken fired() {
    CancelToken t;
    t.cancel();
    return t;
  }
};

}  // namespace core::detail
