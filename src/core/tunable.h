#pragma once
// A setting that is replaced whole and read as a copy, such as the time
// limits that tests shorten.
//
// Declare one per setting, with the program's value as its default. The
// value lives in a services set (core/services.h), like a slot's: the forms
// without a set use Services::current(), so a test that makes a fresh set
// current starts from the defaults whatever earlier tests set, and a set
// that was never given a value reads the default.
//
// Thread-safe: the set's copy has its own lock, held only for the copy.
#include <memory>
#include <mutex>
#include <utility>

#include "core/services.h"

namespace core {

template <class T>
class Tunable {
 public:
  explicit Tunable(T fallback = T{}) : fallback_(std::move(fallback)) {}

  T get(const Services& in) const {
    const Held* held = slot_.get(in);
    if (!held) return fallback_;
    std::lock_guard lock(held->mutex);
    return held->value;
  }
  T get() const { return get(Services::current()); }

  void set(Services& in, const T& value) const {
    Held& held = held_in(in);
    std::lock_guard lock(held.mutex);
    held.value = value;
  }
  void set(const T& value) const { set(Services::current(), value); }

  // The program's value.
  const T& fallback() const { return fallback_; }

 private:
  struct Held {
    explicit Held(T v) : value(std::move(v)) {}
    mutable std::mutex mutex;
    T value;
  };
  Held& held_in(Services& in) const {
    if (Held* held = slot_.get(in)) return *held;
    // Two first writers race to fill the cell; the loser's copy is dropped.
    slot_.set(in, std::make_shared<Held>(fallback_));
    return *slot_.get(in);
  }

  ServiceSlot<Held> slot_;
  T fallback_;
};

}  // namespace core
