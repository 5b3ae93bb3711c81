#pragma once
// Awaiting the next item of an unbounded queue (core/unbounded.h) in a
// coroutine on the runtime:
//
//   std::optional<T> item = co_await core::async_receive(rx, cancel);
//
// Answers the next item, or nullopt once the queue is closed and empty or
// when `cancel` fires first. Include this only in the few files that run
// coroutines: it brings Asio.
#include "core/clock_await.h"
#include "core/unbounded.h"

namespace core {

template <class T>
boost::asio::awaitable<std::optional<T>> async_receive(UnboundedReceiver<T>& rx, CancelToken cancel = {}) {
  for (;;) {
    if (auto item = rx.try_receive()) co_return item;
    if (rx.closed() || cancel.cancelled()) co_return std::nullopt;
    const int which = co_await detail::first_wake(nullptr, std::nullopt, rx.ready_token(), cancel,
                                                  boost::asio::use_awaitable);
    if (which != 1) co_return std::nullopt;
  }
}

}  // namespace core
