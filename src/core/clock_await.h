#pragma once
// Waits for coroutines on the runtime, on the program's clock:
//
//   bool slept = co_await core::async_sleep(clock, 5s, stop);
//   core::WatchWake w = co_await core::async_changed(stop_rx, cancel);
//   int which = co_await core::async_first(done, quit);
//
// async_sleep ends when the duration has passed on `clock` (true) or when
// `cancel` fires (false), whichever comes first; a token that has already
// fired ends it at once. async_changed ends at the receiver's next unseen
// change (marking it seen) or when `cancel` fires. A sleep that also ends
// on a watch's change takes the receiver's changed_token() as its token.
// async_first ends when the first of two tokens fires: 1 for the first, 2
// for the second.
//
// The coroutine resumes on its own executor, never on the thread that
// moved the clock or cancelled the token. The timer and the token's wake-up
// are dropped there too, so nothing runs inside CancelToken::cancel() but a
// post. Under a ManualClock the sleep is one of its timers: the test waits
// for it with wait_for_timers() and ends it with advance().
//
// Include this only in the few files that run coroutines: it brings Asio.
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/cancel.h"
#include "core/clock.h"
#include "core/watch.h"

namespace core {

// How async_changed ended.
enum class WatchWake {
  changed,    // a value was sent
  closed,     // the sender is gone (also every time after the drop)
  cancelled,  // the token fired first
};

namespace detail {

// The first of a timer and two tokens completes the handler, once.
// Which: 0 the timer, 1 the first token, 2 the second.
template <class Handler>
struct FirstWake : std::enable_shared_from_this<FirstWake<Handler>> {
  explicit FirstWake(Handler h)
      : handler(std::move(h)), work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}
  Handler handler;
  // A pending wait is work of the executor, as a pending socket operation is.
  decltype(boost::asio::make_work_guard(boost::asio::get_associated_executor(std::declval<Handler&>()))) work;
  std::atomic<bool> done{false};
  std::mutex m;  // guards the three below while they are being set up
  Clock::Timer timer;
  CancelToken::Registration first;
  CancelToken::Registration second;

  void finish(int which) {
    if (done.exchange(true)) return;
    boost::asio::post(work.get_executor(), [self = this->shared_from_this(), which]() mutable {
      Clock::Timer timer;
      CancelToken::Registration a, b;
      {
        std::lock_guard lock(self->m);
        timer = std::move(self->timer);
        a = std::move(self->first);
        b = std::move(self->second);
      }
      timer.cancel();
      a = {};
      b = {};
      auto work = std::move(self->work);
      std::move(self->handler)(which);
    });
  }
};

template <class CompletionToken>
auto first_wake(Clock* clock, std::optional<std::chrono::milliseconds> after, CancelToken a, CancelToken b,
                CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(int)>(
      [](auto handler, Clock* clock, std::optional<std::chrono::milliseconds> after, CancelToken a,
         CancelToken b) {
        using Handler = decltype(handler);
        auto wake = std::make_shared<FirstWake<Handler>>(std::move(handler));
        std::lock_guard lock(wake->m);
        wake->first = a.on_cancel([wake] { wake->finish(1); });
        wake->second = b.on_cancel([wake] { wake->finish(2); });
        if (wake->done || !after) return;
        if (after->count() <= 0) {
          wake->finish(0);
          return;
        }
        wake->timer = clock->call_after(*after, [wake] { wake->finish(0); });
      },
      token, clock, after, std::move(a), std::move(b));
}

}  // namespace detail

// True when d passed, false when cancel fired first.
inline boost::asio::awaitable<bool> async_sleep(Clock& clock, std::chrono::milliseconds d, CancelToken cancel = {}) {
  const int which = co_await detail::first_wake(&clock, d, std::move(cancel), CancelToken(), boost::asio::use_awaitable);
  co_return which == 0;
}

inline boost::asio::awaitable<int> async_first(CancelToken a, CancelToken b) {
  co_return co_await detail::first_wake(nullptr, std::nullopt, std::move(a), std::move(b), boost::asio::use_awaitable);
}

// Waits for the next change of rx that it has not seen.
inline boost::asio::awaitable<WatchWake> async_changed(WatchReceiver& rx, CancelToken cancel = {}) {
  const int which =
      co_await detail::first_wake(nullptr, std::nullopt, rx.changed_token(), std::move(cancel), boost::asio::use_awaitable);
  if (which != 1) co_return WatchWake::cancelled;
  rx.value_and_mark_seen();
  co_return rx.closed() ? WatchWake::closed : WatchWake::changed;
}

}  // namespace core
