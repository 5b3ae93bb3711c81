#pragma once
// A process-wide cell that is set once and then only read. Setting it again
// keeps the first value. Reading takes no lock. Thread-safe.
#include <atomic>
#include <memory>

namespace core {

template <class T>
class WriteOnce {
 public:
  // True when this call filled the cell; false when it was already set (the
  // given value is then dropped).
  bool set(std::shared_ptr<T> value) {
    auto* holder = new std::shared_ptr<T>(std::move(value));
    std::shared_ptr<T>* expected = nullptr;
    if (cell_.compare_exchange_strong(expected, holder, std::memory_order_acq_rel)) return true;
    delete holder;
    return false;
  }
  // The value, or null while the cell is empty.
  T* get() const {
    auto* holder = cell_.load(std::memory_order_acquire);
    return holder ? holder->get() : nullptr;
  }
  std::shared_ptr<T> shared() const {
    auto* holder = cell_.load(std::memory_order_acquire);
    return holder ? *holder : nullptr;
  }
  explicit operator bool() const { return get() != nullptr; }

 private:
  // Never freed: the cell lives as long as the process.
  std::atomic<std::shared_ptr<T>*> cell_{nullptr};
};

}  // namespace core
