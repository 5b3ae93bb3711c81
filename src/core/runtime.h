#pragma once
// The shared asynchronous runtime and the blocking pool.
//
// The runtime is one event loop run by a few threads: timers, sockets and
// short non-blocking tasks live there. The blocking pool grows a thread per
// waiting job (up to a cap) and lets idle threads go: model calls, SQLite
// work, child processes and every asynchronous command body run there.
// Code on the runtime never blocks; it hands blocking work to the pool.
// What a runtime task posts runs on the same thread after it, so a task
// that blocked would also hold up what it posted.
//
// All functions may be called from any thread. Both are started on first use
// and live until the process ends.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "core/cancel.h"

namespace core {

// Runs fn on a runtime thread.
void spawn(std::function<void()> fn);

// Runs fn on a thread of the blocking pool.
void spawn_blocking(std::function<void()> fn);

// Runs fn on a runtime thread after delay (fn must not block).
void run_after(std::chrono::milliseconds delay, std::function<void()> fn);

// Runs fn on the blocking pool and gives its result as a future.
template <class F>
auto blocking(F fn) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto fut = task->get_future();
  spawn_blocking([task] { (*task)(); });
  return fut;
}

// Whether the calling thread is a runtime or blocking-pool thread (one that
// has a current asynchronous runtime); false on the main thread and on
// threads of one's own.
bool has_current_runtime();

// How many runtime threads run the event loop.
int runtime_threads();

}  // namespace core
