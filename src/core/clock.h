#pragma once
// Time as the program reads and waits for it, so that tests can move it.
//
// Code that waits, times out or reads the time for a schedule takes a Clock
// (or, where it only waits, a Sleeper) from its caller: real_clock() in the
// program, a ManualClock in tests, which moves only when the test says so
// and never makes a test wait real time.
//
// All members may be called from any thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "core/cancel.h"

namespace core {

// A wait used by retry schedules and loops. Every Clock is one.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
  // The same wait, cut short when cancel fires; false when cancelled. The
  // default asks the token before and after sleep_for.
  virtual bool sleep_cancellable(std::chrono::milliseconds d, const CancelToken& cancel);
};

class Clock : public Sleeper {
 public:
  using SystemTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  // A callback due at some time. Destroying the handle or cancel() keeps a
  // callback that has not started from running; one already running goes on.
  class Timer {
   public:
    Timer() = default;
    explicit Timer(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&& other) noexcept {
      if (this != &other) {
        cancel();
        cancelled_ = std::move(other.cancelled_);
      }
      return *this;
    }
    ~Timer() { cancel(); }
    void cancel() {
      if (cancelled_) cancelled_->store(true);
    }

   private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
  };

  // Wall-clock time, for what is shown or stored.
  virtual SystemTime now() const = 0;
  // Time that never goes back, for limits and schedules.
  virtual SteadyTime steady_now() const = 0;
  // Blocks the calling thread until t; answers false as soon as cancel (when
  // given) fires.
  virtual bool sleep_until(SteadyTime t, const CancelToken* cancel = nullptr) = 0;
  void sleep_for(std::chrono::milliseconds d) override { sleep_until(steady_now() + d); }
  bool sleep_cancellable(std::chrono::milliseconds d, const CancelToken& cancel) override {
    return sleep_until(steady_now() + d, &cancel);
  }
  // Runs fn once at t: on a runtime thread for the real clock (fn must not
  // block), on the thread that moves a manual clock past t.
  virtual Timer call_at(SteadyTime t, std::function<void()> fn) = 0;
  Timer call_after(std::chrono::milliseconds d, std::function<void()> fn) {
    return call_at(steady_now() + d, std::move(fn));
  }
};

// The system's clocks; lives until the process ends.
Clock& real_clock();
// The same object, for code that only waits.
Sleeper& real_sleeper();

// A clock for tests: time moves only through advance(), or, with
// Sleeps::pass, also by every sleep, which then returns at once.
//   hold   a sleeper blocks until advance() has moved time to its end, so a
//          test can step a loop pass by pass: wait_for_sleepers(1), check,
//          advance(...), wait_for_sleepers(1) again.
//   pass   a sleep moves time to its end and returns: a retry ladder runs in
//          no real time and sleeps() tells what it waited.
class ManualClock final : public Clock {
 public:
  enum class Sleeps { hold, pass };
  // Starts at 2026-01-01T00:00:00Z unless told otherwise.
  explicit ManualClock(Sleeps mode = Sleeps::hold, SystemTime start = SystemTime(std::chrono::seconds(1767225600)));
  ~ManualClock() override;

  SystemTime now() const override;
  SteadyTime steady_now() const override;
  bool sleep_until(SteadyTime t, const CancelToken* cancel = nullptr) override;
  Timer call_at(SteadyTime t, std::function<void()> fn) override;

  // Moves time forward by d: timers that come due run on this thread in
  // the order of their times (each seeing its own time as now), then
  // sleepers whose time has come are released. A released sleeper no longer
  // counts in sleepers(), even before its thread has run again.
  void advance(std::chrono::milliseconds d);
  // How many threads are blocked in a sleep whose end has not come.
  std::size_t sleepers() const;
  // Waits, at most `limit` of real time, until at least n threads are
  // blocked in a sleep; false when the limit passed first.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit);
  // Every sleep asked for so far, as a duration from the time it was asked.
  std::vector<std::chrono::milliseconds> sleeps() const;
  // Every timer asked for through call_at so far, the same way.
  std::vector<std::chrono::milliseconds> timers() const;
  // How many timers wait for their time and have not been cancelled.
  std::size_t pending_timers() const;
  // Waits, at most `limit` of real time, until at least n timers are
  // pending; false when the limit passed first. With it a test knows that
  // a coroutine has reached its wait before it moves time.
  bool wait_for_timers(std::size_t n, std::chrono::milliseconds limit);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace core
