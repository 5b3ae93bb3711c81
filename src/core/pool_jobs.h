#pragma once
// The owner of one kind of a services set's detached pool jobs (the
// background embeddings, the chat turns, the vision test, the link
// openers): each job is counted from its start until it and what it
// captured are gone. The set's stop step cancels the jobs still running,
// waits for them up to its bound, and from then on lets none start. So a
// job never reads the set, or what the set's user handed it, after they are
// gone (within the bound).
//
//   const core::ServiceSlot<core::PoolJobs> TURNS;
//   core::PoolJobs& turns = core::PoolJobs::in(services, TURNS, "chat turns", 3s);
//   if (!turns.start([..] { .. }, turn_token)) { /* quitting: not started */ }
//
// Every member may be called from any thread; stop() blocks.
#include <chrono>
#include <functional>
#include <string>

#include "core/cancel.h"
#include "core/clock.h"
#include "core/services.h"
#include "core/task_count.h"

namespace core {

class PoolJobs {
 public:
  PoolJobs() = default;
  PoolJobs(const PoolJobs&) = delete;
  PoolJobs& operator=(const PoolJobs&) = delete;

  // The owner in `slot` of `services`. The first call makes it and
  // registers its stop step `name`: stop() with `bound` on the real clock.
  static PoolJobs& in(Services& services, const ServiceSlot<PoolJobs>& slot, std::string name,
                      std::chrono::milliseconds bound);

  // Runs job on the blocking pool. The stop cancels `cancel`, the job's own
  // token, as well as stopping(). False, and the job dropped unstarted, once
  // the stop has begun.
  bool start(std::function<void()> job, CancelToken cancel = {});

  // Cancelled when the stop begins; the token of a job that has none of its
  // own.
  const CancelToken& stopping() const { return stop_; }
  std::size_t running() const { return jobs_.running(); }

  // Cancels every job, then waits at most `bound` on `clock` for them to
  // end; true when none runs.
  bool stop(Clock& clock, std::chrono::milliseconds bound);

 private:
  CancelToken stop_;
  TaskCount jobs_;
};

}  // namespace core
