#include "core/task_count.h"

#include <mutex>
#include <utility>

#include "core/cancel.h"

namespace core {

struct TaskCount::State {
  std::mutex m;
  std::size_t running = 0;
  // Fires when the count falls to zero; a fresh one is made when it rises
  // from zero.
  CancelToken idle;
  State() { idle.cancel(); }
};

TaskCount::Held& TaskCount::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

TaskCount::Held::~Held() { release(); }

void TaskCount::Held::release() {
  if (!state_) return;
  CancelToken fired;
  {
    std::lock_guard lock(state_->m);
    if (--state_->running == 0) fired = state_->idle;
  }
  // Outside the lock: a waiter woken here looks at the count again.
  fired.cancel();
  state_.reset();
}

TaskCount::TaskCount() : state_(std::make_shared<State>()) {}

TaskCount::Held TaskCount::hold() const {
  std::lock_guard lock(state_->m);
  if (state_->running++ == 0) state_->idle = CancelToken();
  return Held(state_);
}

std::size_t TaskCount::running() const {
  std::lock_guard lock(state_->m);
  return state_->running;
}

bool TaskCount::wait_idle(Clock& clock, std::chrono::milliseconds bound) const {
  const auto deadline = clock.steady_now() + bound;
  for (;;) {
    CancelToken idle;
    {
      std::lock_guard lock(state_->m);
      if (state_->running == 0) return true;
      idle = state_->idle;
    }
    // Woken by the count reaching zero: look again, a new task may have
    // come meanwhile.
    if (clock.sleep_until(deadline, &idle)) return running() == 0;
  }
}

}  // namespace core
