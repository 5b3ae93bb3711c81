#include "core/pool_jobs.h"

#include <memory>
#include <utility>

#include "core/runtime.h"

namespace core {

PoolJobs& PoolJobs::in(Services& services, const ServiceSlot<PoolJobs>& slot, std::string name,
                       std::chrono::milliseconds bound) {
  if (PoolJobs* jobs = slot.get(services)) return *jobs;
  auto jobs = std::make_shared<PoolJobs>();
  if (slot.set(services, jobs)) {
    services.add_stop_step(std::move(name), bound, [jobs, bound] { (void)jobs->stop(real_clock(), bound); });
  }
  return *slot.get(services);
}

bool PoolJobs::start(std::function<void()> job, CancelToken cancel) {
  // Counted before the stop is looked at: a stop either sees this job
  // running and waits for it, or came first and the job is dropped.
  auto held = std::make_shared<TaskCount::Held>(jobs_.hold());
  if (stop_.cancelled()) return false;
  spawn_blocking([job = std::move(job), cancel = std::move(cancel), stop = stop_, held]() mutable {
    {
      auto reach = stop.on_cancel([cancel] { cancel.cancel(); });
      job();
    }
    // What the job captured goes before the count lets the stop return.
    job = nullptr;
    *held = TaskCount::Held();
  });
  return true;
}

bool PoolJobs::stop(Clock& clock, std::chrono::milliseconds bound) {
  stop_.cancel();
  return jobs_.wait_idle(clock, bound);
}

}  // namespace core
