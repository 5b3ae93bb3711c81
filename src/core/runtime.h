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
// Work that nobody awaits still reports how it failed: a pool job that
// throws is a failed job (its line on standard error; the pool serves on),
// and a coroutine spawned detached completes through ReportFailure.
//
// All functions may be called from any thread. Both are started on first use
// and live until the process ends.
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/cancel.h"

namespace core {

// Runs fn on a runtime thread.
void spawn(std::function<void()> fn);

// Runs fn on a thread of the blocking pool. An exception that escapes fn
// ends only fn: "[Runtime] 后台任务异常退出: " + its text on standard error.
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

// The text of an exception: its what(), or "unknown exception".
std::string exception_text(const std::exception_ptr& error);

// Writes "{tag} {what}异常退出: {reason}" on standard error and hands
// "{what}异常退出: {reason}" to error_row (when given) on the blocking pool.
void report_failure(std::string_view tag, std::string_view what, const std::exception_ptr& error,
                    const std::function<void(const std::string& message)>& error_row = {});

// The completion handler of a coroutine spawned on the runtime that nobody
// awaits: co_spawn(executor, task(), core::ReportFailure{"[DingTalk]",
// "Stream 连接任务", write_error_row}), which core::TaskGroup gives each of
// its children. A task that ends normally leaves no trace; one that throws
// is reported as report_failure says, where Asio's `detached` would drop
// the exception.
struct ReportFailure {
  std::string tag;   // the standard-error line's prefix, "[Feishu]"
  std::string what;  // the work that failed, "WebSocket 写入任务"
  std::function<void(const std::string& message)> error_row;  // the owner's error row; may be empty
  void operator()(std::exception_ptr error) const;
};

// Whether the calling thread is a runtime or blocking-pool thread (one that
// has a current asynchronous runtime); false on the main thread and on
// threads of one's own.
bool has_current_runtime();

// How many runtime threads run the event loop.
int runtime_threads();

}  // namespace core
