#pragma once
// The scheduler of AI tasks, as far as start-up needs it: the object the
// setup step keeps in SCHEDULER, its running flag and its start.
//
// The start sets the running flag once (a second start only warns) and
// looks at the scheduled tasks that were due while the program was not
// running. Computing new next-run times and the two loops (due tasks every
// 30 s, the brain's automatic run every 60 s) arrive with the scheduler
// itself; until then an overdue task is left as it is.
//
// Thread rules: every member may be called from any thread; start() reads
// the database and belongs on the blocking pool. The flag's lock is held only
// while the flag is read or set.
#include <memory>
#include <shared_mutex>

#include "core/slot.h"

namespace database {
class Database;
}

namespace scheduler {

// Shared by reference count with the scheduler's loops.
struct RunningFlag {
  mutable std::shared_mutex mutex;
  bool value = false;
};

class Scheduler {
 public:
  explicit Scheduler(std::shared_ptr<database::Database> db);

  // Sets the flag and logs "Started", then reschedules the overdue tasks;
  // when the flag is already set it logs the warning "Already running" and
  // does nothing else.
  void start();
  // Reads the due tasks and logs what it finds. Never fails.
  void reschedule_overdue_tasks();

  bool is_running() const;
  const std::shared_ptr<RunningFlag>& running() const { return running_; }

 private:
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<RunningFlag> running_ = std::make_shared<RunningFlag>();
};

// Set once by the setup step.
extern core::WriteOnce<Scheduler> SCHEDULER;

}  // namespace scheduler
