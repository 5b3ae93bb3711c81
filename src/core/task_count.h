#pragma once
// How many tasks of one owner run now, and a wait until none does: how
// core::TaskGroup counts a manager's coroutines, and how the scheduler's
// stop knows its loop threads have ended.
//
//   core::TaskCount tasks;
//   auto held = tasks.hold();          // moved into the task; counts it
//   ...
//   bool idle = tasks.wait_idle(clock, 5s);
//
// A Held counts one task from hold() until it is destroyed (a moved-from
// one counts nothing). wait_idle ends as soon as the count is zero (true)
// or when `bound` has passed on `clock` (false when tasks still run); it
// does not look at the count repeatedly, the last task's end wakes it. A
// Held keeps the count's state alive, so it may outlive the TaskCount.
//
// Any thread may call every member; wait_idle blocks, so never on a runtime
// thread.
#include <chrono>
#include <cstddef>
#include <memory>

#include "core/clock.h"

namespace core {

class TaskCount {
 public:
  struct State;

  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept = default;
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

   private:
    friend class TaskCount;
    explicit Held(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release();
    std::shared_ptr<State> state_;
  };

  TaskCount();
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;

  Held hold() const;
  std::size_t running() const;
  bool wait_idle(Clock& clock, std::chrono::milliseconds bound) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace core
