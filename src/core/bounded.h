#pragma once
// Running a job on a thread of its own and waiting for it at most a limit.
//
// run_bounded(job, limit) starts the job on a new thread and blocks the
// caller until the job has ended or the limit has passed, whichever comes
// first. A job still running at its limit is left behind: its thread goes on
// to the job's end and its result is then dropped, so the job must own what
// it uses (capture by value or through shared pointers). A job that throws
// ends as `threw` with the exception's text; nothing is thrown to the
// caller. When the system gives no thread, the job never runs
// (`not_started`, with the system's text).
//
// start_bounded(job) is the same start without the wait, for callers that
// wait in steps (a first short wait, a warning, then the rest).
//
// Thread rules: any thread may start a job; a BoundedRun is used by one
// thread at a time. The job runs on a thread of its own, so it must never
// need a lock that the waiting caller holds.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace core {

enum class BoundedEnd { finished, timed_out, threw, not_started };

// The outcome of a bounded job. `value` is set when it finished (a job
// without a value gives std::monostate); `error` holds the exception's text
// (threw) or the system's (not_started).
template <class T>
struct Bounded {
  BoundedEnd end = BoundedEnd::timed_out;
  std::optional<T> value;
  std::string error;

  bool finished() const { return end == BoundedEnd::finished; }
};

namespace detail {

template <class F>
using bounded_value_t =
    std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate, std::invoke_result_t<F&>>;

template <class T>
struct BoundedState {
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<Bounded<T>> outcome;  // set once, by the job's thread
};

}  // namespace detail

template <class T>
class BoundedRun {
 public:
  // Made by start_bounded.
  explicit BoundedRun(std::shared_ptr<detail::BoundedState<T>> state) : state_(std::move(state)) {}
  explicit BoundedRun(std::string not_started) {
    not_started_.end = BoundedEnd::not_started;
    not_started_.error = std::move(not_started);
  }

  // Waits up to d more for the job; true once it has ended.
  bool wait_for(std::chrono::milliseconds d) {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    auto ended = [&] { return state_->outcome.has_value(); };
    // A limit too far away to add to now is a wait without end.
    if (d >= std::chrono::hours(24 * 365)) {
      state_->ended.wait(lock, ended);
      return true;
    }
    return state_->ended.wait_for(lock, d, ended);
  }

  // The outcome as it stands: timed_out while the job still runs.
  Bounded<T> take() {
    if (!state_) return std::move(not_started_);
    std::lock_guard lock(state_->mutex);
    if (!state_->outcome) return Bounded<T>{};
    return std::move(*state_->outcome);
  }

 private:
  std::shared_ptr<detail::BoundedState<T>> state_;
  Bounded<T> not_started_;
};

template <class F>
BoundedRun<detail::bounded_value_t<F>> start_bounded(F job) {
  using T = detail::bounded_value_t<F>;
  auto state = std::make_shared<detail::BoundedState<T>>();
  try {
    std::thread([state, job = std::move(job)]() mutable {
      Bounded<T> out;
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
          job();
          out.value.emplace();
        } else {
          out.value.emplace(job());
        }
        out.end = BoundedEnd::finished;
      } catch (const std::exception& e) {
        out.end = BoundedEnd::threw;
        out.error = e.what();
      } catch (...) {
        out.end = BoundedEnd::threw;
        out.error = "unknown exception";
      }
      {
        std::lock_guard lock(state->mutex);
        state->outcome = std::move(out);
      }
      state->ended.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return BoundedRun<T>(std::string(e.what()));
  }
  return BoundedRun<T>(std::move(state));
}

template <class F>
Bounded<detail::bounded_value_t<F>> run_bounded(F job, std::chrono::milliseconds limit) {
  auto run = start_bounded(std::move(job));
  run.wait_for(limit);
  return run.take();
}

}  // namespace core
