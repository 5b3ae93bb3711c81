#pragma once
// The bridge from coroutines on the runtime to the blocking pool, for the
// socket code that must call blocking work (an HTTP request, a database
// write) without blocking a runtime thread:
//
//   std::optional<R> r = co_await core::run_blocking(
//       [](const core::CancelToken& cancel) { return work(cancel); }, cancel);
//
// The job runs on the blocking pool with the token; the coroutine resumes
// on its own executor with the job's result. Cancelling the token (a stop,
// a time limit run by the caller) resumes the coroutine at once with
// nullopt; the job is told through the same token and its late result is
// dropped, so the job must own what it uses. A job that throws resumes the
// coroutine with nullopt, as a cancel does, and is reported by the pool.
//
// Include this only in the few files that run coroutines: it brings Asio.
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>

#include "core/cancel.h"
#include "core/runtime.h"

namespace core {

namespace detail {

// The awaiting side's handler, completed once by whichever comes first:
// the job's result or a cancel.
template <class R, class Handler>
struct BlockingCompletion {
  explicit BlockingCompletion(Handler h) : handler(std::move(h)) {}
  Handler handler;
  std::atomic<bool> done{false};

  void finish(std::optional<R> result) {
    if (done.exchange(true)) return;
    auto ex = boost::asio::get_associated_executor(handler);
    // Resuming from here would run the coroutine on this thread.
    boost::asio::post(ex, [h = std::move(handler), r = std::move(result)]() mutable {
      std::move(h)(std::move(r));
    });
  }
};

}  // namespace detail

template <class F, class CompletionToken = const boost::asio::use_awaitable_t<>&>
auto run_blocking(F fn, CancelToken cancel = {},
                  CompletionToken&& token = boost::asio::use_awaitable) {
  using R = std::invoke_result_t<F&, const CancelToken&>;
  static_assert(!std::is_void_v<R>, "the job answers a value (a Status, say)");
  using Signature = void(std::optional<R>);
  return boost::asio::async_initiate<CompletionToken, Signature>(
      [](auto handler, F fn, CancelToken cancel) {
        using Handler = decltype(handler);
        auto done = std::make_shared<detail::BlockingCompletion<R, Handler>>(std::move(handler));
        auto wake = std::make_shared<CancelToken::Registration>(
            cancel.on_cancel([done] { done->finish(std::nullopt); }));
        auto job = std::make_shared<F>(std::move(fn));
        spawn_blocking([done, job, cancel, wake]() mutable {
          try {
            if (!cancel.cancelled()) done->finish((*job)(cancel));
          } catch (...) {
            done->finish(std::nullopt);
            wake.reset();
            throw;
          }
          // Drop the wake-up on this thread, never inside cancel().
          wake.reset();
        });
      },
      token, std::move(fn), std::move(cancel));
}

}  // namespace core
