#pragma once
// A process-wide setting that is replaced whole and read as a copy, such as
// the time limits that tests shorten. Thread-safe; the lock is held only
// for the copy.
#include <mutex>

namespace core {

template <class T>
class Tunable {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(const T& value) {
    std::lock_guard lock(mutex_);
    value_ = value;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace core
