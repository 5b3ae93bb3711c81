/*
 * Runs an owner's rounds on one thread: start() stores the callbacks, run() alternates waiting and
 * working under a single mutex, and stop() raises a flag that ends the loop once no work is left.
 */
#include "core/worker.h"

namespace core {

Worker::~Worker() { stop(); }

void Worker::start(Lock&, HasWork has_work, Work work) {
  if (started_) return;
  has_work_ = std::move(has_work);
  work_ = std::move(work);
  started_ = true;
  // The thread's first look waits for the caller to let go of the lock.
  thread_ = std::thread([this] { run(); });
}

void Worker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // A thread cannot join itself, so a stop from inside a round only raises the flag.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::optional<std::string> Worker::last_failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void Worker::run() {
  Lock lock(mutex_);
  for (;;) {
    bool more = false;
    wake_.wait(lock, [&] { return (more = has_work_()) || stopping_; });
    if (!more) break;
    Status done = work_(lock);
    if (!done) failure_ = std::move(done.error());
    rounds_.notify_all();
  }
  rounds_.notify_all();
}

}  // namespace core
