#pragma once
// One set of the program's process-wide services and their ordered stop.
//
// The named slots (LOG_CENTER, TASK_MANAGER, VECTOR_DB, SCHEDULER, ...) are
// ServiceSlot objects declared by their modules, and so are the settings
// that tests shorten (core::Tunable). A slot holds nothing itself: its value
// lives in a Services set. Code that is handed a set
// (commands declare it in their rows, as they declare the database) reads
// that set; code that is not reads the current set, which is the process's
// own until a test makes a fresh one current. So every test can start from
// empty slots without running in a process of its own.
//
// Each service may register a stop step when it starts. stop() runs the
// registered steps in reverse order of registration, each on a thread of its
// own and bounded in time: a step still running at its bound is left behind
// (its thread goes on) and the next step runs.
//
// Thread rules: every member may be called from any thread. Slot reads take
// no lock; a value stays alive as long as the set that holds it. The
// process's own set is never destroyed; a test's set must outlive the work
// that was handed it.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace core {

namespace detail {
inline constexpr std::size_t kMaxServiceSlots = 64;
// A new index for a slot; aborts past kMaxServiceSlots.
std::size_t next_service_slot();
}  // namespace detail

// What stop() did with one step.
struct StopOutcome {
  std::string name;
  bool finished = false;  // false: cut off at its bound
};

class Services {
 public:
  Services();
  // Runs the stop steps still registered.
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // The current set: the one a CurrentServices made current, else the
  // process's own.
  static Services& current();
  // The process's own set.
  static Services& process();

  // Registers a step for the next stop(). `bound` is how long stop() waits
  // for it.
  void add_stop_step(std::string name, std::chrono::milliseconds bound, std::function<void()> step);

  // Runs and removes every registered step, the last registered first; steps
  // registered meanwhile wait for the next call. Answers what each step did,
  // in the order they ran.
  std::vector<StopOutcome> stop();

  // Slot storage, for ServiceSlot.
  struct Cell {
    std::atomic<std::shared_ptr<void>*> value{nullptr};
  };
  Cell& cell(std::size_t index) { return cells_[index]; }
  const Cell& cell(std::size_t index) const { return cells_[index]; }

 private:
  struct Step {
    std::string name;
    std::chrono::milliseconds bound;
    std::function<void()> run;
  };
  std::array<Cell, detail::kMaxServiceSlots> cells_;
  std::mutex mutex_;
  std::vector<Step> steps_;
};

// Makes a set current for the life of this object, then restores the one
// that was current before. Nest them in stack order only.
class CurrentServices {
 public:
  explicit CurrentServices(Services& services);
  ~CurrentServices();
  CurrentServices(const CurrentServices&) = delete;
  CurrentServices& operator=(const CurrentServices&) = delete;

 private:
  Services* previous_;
};

// A named process-wide cell that is set once per set and then only read.
// Setting it again keeps the first value. The forms without a set use
// Services::current().
template <class T>
class ServiceSlot {
 public:
  ServiceSlot() : index_(detail::next_service_slot()) {}

  // True when this call filled the cell; false when it was already set (the
  // given value is then dropped).
  bool set(Services& in, std::shared_ptr<T> value) const {
    auto* holder = new std::shared_ptr<void>(std::move(value));
    std::shared_ptr<void>* expected = nullptr;
    if (in.cell(index_).value.compare_exchange_strong(expected, holder, std::memory_order_acq_rel)) return true;
    delete holder;
    return false;
  }
  bool set(std::shared_ptr<T> value) const { return set(Services::current(), std::move(value)); }

  // The value, or null while the cell is empty.
  T* get(const Services& in) const {
    auto* holder = in.cell(index_).value.load(std::memory_order_acquire);
    return holder ? static_cast<T*>(holder->get()) : nullptr;
  }
  T* get() const { return get(Services::current()); }

  std::shared_ptr<T> shared(const Services& in) const {
    auto* holder = in.cell(index_).value.load(std::memory_order_acquire);
    return holder ? std::static_pointer_cast<T>(*holder) : nullptr;
  }
  std::shared_ptr<T> shared() const { return shared(Services::current()); }

  explicit operator bool() const { return get() != nullptr; }

 private:
  std::size_t index_;
};

}  // namespace core
