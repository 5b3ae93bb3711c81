/*
 * Provides the real clock, which waits on the system or the runtime, and a manual clock whose time
 * is a stored offset. In the manual clock, move_to() is the one place where time changes: it runs
 * due timers in order and wakes sleepers, which check the new time themselves. Its state sits
 * behind one mutex, which is released while timer callbacks run. Every change that a waiting
 * thread may depend on is followed by a notify on the shared condition variable.
 */
#include "core/clock.h"

#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "core/runtime.h"

namespace core {

namespace {

using std::chrono::milliseconds;

// Rounds up so that a wait does not end before t: 1.2 ms left gives 2 ms, and a time already past
// gives 0.
milliseconds until_from(Clock::SteadyTime from, Clock::SteadyTime t) {
  if (t <= from) return milliseconds(0);
  return std::chrono::ceil<milliseconds>(t - from);
}

class RealClock final : public Clock {
 public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }

  bool sleep_until(SteadyTime t, const CancelToken* cancel) override {
    if (!cancel) {
      std::this_thread::sleep_until(t);
      return true;
    }
    // wait_for answers true on a cancel, the opposite of what this method reports.
    return !cancel->wait_for(until_from(steady_now(), t));
  }

  Timer call_at(SteadyTime t, std::function<void()> fn) override {
    // Shared by the handle and the queued callback: a cancelled timer still comes due in the
    // runtime, but then does nothing.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    run_after(until_from(steady_now(), t), [cancelled, fn = std::move(fn)] {
      if (!cancelled->load()) fn();
    });
    return Timer(cancelled);
  }
};

}  // namespace

bool Sleeper::sleep_cancellable(milliseconds d, const CancelToken& cancel) {
  if (cancel.cancelled()) return false;
  sleep_for(d);
  return !cancel.cancelled();
}

Clock& real_clock() {
  // Never deleted, so threads still running while the process exits can go on using it.
  static RealClock* clock = new RealClock();
  return *clock;
}

Sleeper& real_sleeper() { return real_clock(); }

// ---------------------------------------------------------------------------

struct ManualClock::State {
  Sleeps mode;
  SystemTime start;
  mutable std::mutex m;
  std::condition_variable_any cv;
  std::chrono::steady_clock::duration elapsed{};
  std::multiset<SteadyTime> blocked;  // ends of the sleeps in progress
  // Due time to cancel flag and callback; equal times keep the order in which they were added. A
  // cancelled entry stays until time reaches it, so live_timers() has to check the flags.
  std::multimap<SteadyTime, std::pair<std::shared_ptr<std::atomic<bool>>, std::function<void()>>> timers;
  std::vector<milliseconds> sleeps;
  std::vector<milliseconds> timer_durations;

  SteadyTime steady() const { return SteadyTime(elapsed); }
  std::size_t live_timers() const {
    std::size_t n = 0;
    for (const auto& [t, entry] : timers) n += entry.first->load() ? 0 : 1;
    return n;
  }
  std::size_t still_blocked() const {
    // Counts only ends later than now: at time 5, with sleeps ending at 5 and 8, the answer is 1,
    // even if the first thread has not yet woken to erase its entry.
    return static_cast<std::size_t>(std::distance(blocked.upper_bound(steady()), blocked.end()));
  }

  // Moves time to `target`, running the timers due on the way.
  void move_to(SteadyTime target) {
    std::unique_lock lock(m);
    for (;;) {
      // Looked up afresh on each pass, because a callback may add a timer that is itself due
      // before target.
      auto due = timers.begin();
      if (due == timers.end() || due->first > target) break;
      // A timer set for a time already past must not move the clock back.
      if (due->first > steady()) elapsed = due->first.time_since_epoch();
      auto [cancelled, fn] = std::move(due->second);
      timers.erase(due);
      cv.notify_all();
      // The callback may read this clock or set another timer, and both take the mutex.
      lock.unlock();
      if (!cancelled->load()) fn();
      lock.lock();
    }
    // A callback or another thread may have moved time beyond target while the mutex was free.
    if (target > steady()) elapsed = target.time_since_epoch();
    cv.notify_all();
  }
};

ManualClock::ManualClock(Sleeps mode, SystemTime start) : s_(std::make_unique<State>()) {
  s_->mode = mode;
  s_->start = start;
}

ManualClock::~ManualClock() = default;

Clock::SystemTime ManualClock::now() const {
  std::lock_guard lock(s_->m);
  return s_->start + std::chrono::duration_cast<SystemTime::duration>(s_->elapsed);
}

Clock::SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(s_->m);
  return s_->steady();
}

bool ManualClock::sleep_until(SteadyTime t, const CancelToken* cancel) {
  // The token's wake-up runs under the token's lock, so nothing here asks
  // the token while holding ours.
  std::atomic<bool> cancelled{false};
  // Declared before the lock below, so on return the mutex is released first and the registration
  // second. The other order could deadlock with a cancel() that holds the token's lock and waits
  // for this mutex.
  CancelToken::Registration wake;
  if (cancel) {
    wake = cancel->on_cancel([&] {
      cancelled = true;
      // Taking the mutex after setting the flag means a sleeper has either yet to check the flag
      // or is already waiting, so the notify is not missed.
      std::lock_guard lock(s_->m);
      s_->cv.notify_all();
    });
  }
  std::unique_lock lock(s_->m);
  s_->sleeps.push_back(until_from(s_->steady(), t));
  // Also catches a token cancelled beforehand, since on_cancel then ran the wake-up at once.
  if (cancelled) return false;
  if (t <= s_->steady()) return true;
  if (s_->mode == Sleeps::pass) {
    // move_to takes the mutex itself.
    lock.unlock();
    s_->move_to(t);
    return true;
  }
  auto mine = s_->blocked.insert(t);
  s_->cv.notify_all();
  s_->cv.wait(lock, [&] { return cancelled || s_->steady() >= t; });
  // Erased by iterator, since erasing by value would also remove other sleepers with the same end.
  s_->blocked.erase(mine);
  s_->cv.notify_all();
  return !cancelled;
}

Clock::Timer ManualClock::call_at(SteadyTime t, std::function<void()> fn) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(s_->m);
    s_->timer_durations.push_back(until_from(s_->steady(), t));
    // A time already past does not run fn here; it waits for the next move of the clock, even one
    // of zero length.
    s_->timers.emplace(t, std::make_pair(cancelled, std::move(fn)));
  }
  s_->cv.notify_all();
  return Timer(cancelled);
}

void ManualClock::advance(milliseconds d) {
  SteadyTime target;
  {
    std::lock_guard lock(s_->m);
    target = s_->steady() + d;
  }
  s_->move_to(target);
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(s_->m);
  return s_->still_blocked();
}

bool ManualClock::wait_for_sleepers(std::size_t n, milliseconds limit) {
  std::unique_lock lock(s_->m);
  // The limit runs in real time, while the count depends on manual time.
  return s_->cv.wait_for(lock, limit, [&] { return s_->still_blocked() >= n; });
}

std::vector<milliseconds> ManualClock::sleeps() const {
  std::lock_guard lock(s_->m);
  return s_->sleeps;
}

std::vector<milliseconds> ManualClock::timers() const {
  std::lock_guard lock(s_->m);
  return s_->timer_durations;
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lock(s_->m);
  return s_->live_timers();
}

bool ManualClock::wait_for_timers(std::size_t n, milliseconds limit) {
  std::unique_lock lock(s_->m);
  return s_->cv.wait_for(lock, limit, [&] { return s_->live_timers() >= n; });
}

}  // namespace core
