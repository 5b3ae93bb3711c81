#pragma once
// One background thread of an owner's, in one shape for every owner: started
// once, woken when there is work, stopped and joined by its owner, and the
// failure of its latest failed round kept where the owner can read it, so a
// job that never succeeds shows as more than its effects.
//
// The state the owner shares with its thread lives under the worker's lock,
// mutex(), so no change is missed between the thread's check and its wait:
//   - the owner changes its state under the lock and calls wake();
//   - the thread asks has_work with the lock held and, while it answers
//     true, runs work with the lock held; work lets go of the lock around
//     its slow part (a write, a copy) and holds it again when it returns;
//   - after each round the thread wakes whoever waits in wait(), so an owner
//     can wait there for what a round does (a flush, room in a queue).
// A round that answers an error is recorded; last_failure() answers the
// latest such error, kept after later rounds succeed.
//
// stop() lets the thread run while has_work still answers true (what was
// given before the stop is done first; has_work may ask stopping() to leave
// what need not be done), then joins it. The destructor stops.
//
// Thread rules: the owner calls start() and stop() once each; wake, wait,
// started and last_failure may be called from any thread; nap and stopping
// belong to has_work and work, on the worker's thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/result.h"
#include "core/thread_annotations.h"

namespace core {

class Worker {
 public:
  using Lock = std::unique_lock<std::mutex>;
  using HasWork = std::function<bool()>;
  using Work = std::function<Status(Lock&)>;

  Worker() = default;
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  std::mutex& mutex() { return mutex_; }

  // Starts the thread, with `held` holding mutex(): an owner may start it
  // from inside a change of its state (on its first piece of work, say).
  // A second start does nothing.
  void start(Lock& held, HasWork has_work, Work work);
  // Whether start() ran; with the lock held.
  bool started() const REQUIRES(mutex_) { return started_; }

  // Makes the thread ask has_work again.
  void wake() { wake_.notify_one(); }
  // With the lock held: returns once done() holds, looked at after each
  // round and at the thread's end.
  template <class Done>
  void wait(Lock& held, Done done) {
    rounds_.wait(held, done);
  }

  // Inside a round: waits, at most d, for a wake after which more() holds,
  // or for the stop; answers whether either came.
  template <class More>
  bool nap(Lock& held, std::chrono::milliseconds d, More more) {
    return wake_.wait_for(held, d, [&] { return stopping_ || more(); });
  }
  bool stopping() const REQUIRES(mutex_) { return stopping_; }

  // Ends the thread once has_work answers false, and joins it.
  void stop();

  // The error of the latest round that failed; empty while none has.
  std::optional<std::string> last_failure() const;

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_, rounds_;
  HasWork has_work_ GUARDED_BY(mutex_);
  Work work_ GUARDED_BY(mutex_);
  bool started_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::optional<std::string> failure_ GUARDED_BY(mutex_);
  std::thread thread_;
};

}  // namespace core
