#pragma once
// A record behind its own reader-writer lock, for the channels' status
// cells: the manager, its connection task, its message handler and the
// status commands share one (usually through std::shared_ptr).
//
// get() copies the record under the read lock, so a reader never sees half
// of an update; read(fn) and update(fn) run fn on it under the read or the
// write lock and answer what fn answers. fn copies or assigns: it must not
// wait for anything or take another lock. A database call inside it is the
// one nesting allowed: the database lock is innermost, and the database runs
// none of its callers' code on their thread (its loss listeners, which take
// a cell's lock, run on its writer of kept rows).
//
// Any thread may call every member.
#include <mutex>
#include <shared_mutex>

namespace core {

template <class T>
class Guarded {
 public:
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  template <class F>
  auto read(F&& fn) const {
    std::shared_lock lock(mutex_);
    return fn(static_cast<const T&>(value_));
  }
  template <class F>
  auto update(F&& fn) {
    std::unique_lock lock(mutex_);
    return fn(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace core
