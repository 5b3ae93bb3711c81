#include "core/task_group.h"

#include <mutex>
#include <vector>

#include "core/thread_annotations.h"

namespace core {

struct TaskGroup::State {
  TaskCount count;
  mutable std::mutex mutex;
  std::list<Signals> children GUARDED_BY(mutex);

  // The tokens of the children running now, taken under the lock and
  // fired outside it: a token's wake-ups may post, never wait on this lock.
  std::vector<Signals> now() const {
    std::lock_guard lock(mutex);
    return {children.begin(), children.end()};
  }
};

TaskGroup::Child::Child(Child&& other) noexcept
    : state_(std::move(other.state_)),
      at_(other.at_),
      held_(std::move(other.held_)),
      signals_(std::move(other.signals_)) {}

TaskGroup::Child& TaskGroup::Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    leave();
    state_ = std::move(other.state_);
    at_ = other.at_;
    held_ = std::move(other.held_);
    signals_ = std::move(other.signals_);
  }
  return *this;
}

TaskGroup::Child::~Child() { leave(); }

void TaskGroup::Child::leave() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->children.erase(at_);
  }
  // Out of the list before the count falls: a stop after the wait that this
  // wakes finds no trace of the child.
  held_ = TaskCount::Held();
  state_.reset();
}

TaskGroup::TaskGroup(std::string tag) : tag_(std::move(tag)), state_(std::make_shared<State>()) {}

TaskGroup::Child TaskGroup::join() {
  Child child;
  child.held_ = state_->count.hold();
  {
    std::lock_guard lock(state_->mutex);
    child.at_ = state_->children.insert(state_->children.end(), Signals{});
    child.signals_ = *child.at_;
  }
  child.state_ = state_;
  return child;
}

void TaskGroup::stop() const {
  for (const Signals& s : state_->now()) s.stop.cancel();
}

void TaskGroup::cut() const {
  for (const Signals& s : state_->now()) {
    s.cut.cancel();
    s.stop.cancel();
  }
}

std::size_t TaskGroup::running() const { return state_->count.running(); }

bool TaskGroup::wait_idle(Clock& clock, std::chrono::milliseconds bound) const {
  return state_->count.wait_idle(clock, bound);
}

bool TaskGroup::end(Clock& clock, std::chrono::milliseconds graceful, std::chrono::milliseconds hard) const {
  stop();
  if (wait_idle(clock, graceful)) return true;
  cut();
  return wait_idle(clock, hard);
}

}  // namespace core
