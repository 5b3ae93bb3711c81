#include "scheduler/scheduler.h"

#include <mutex>
#include <string>

#include "database/database.h"
#include "log_center/log_center.h"

namespace scheduler {

using log_center::LogSource;

core::WriteOnce<Scheduler> SCHEDULER;

Scheduler::Scheduler(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}

bool Scheduler::is_running() const {
  std::shared_lock lock(running_->mutex);
  return running_->value;
}

void Scheduler::start() {
  {
    std::unique_lock lock(running_->mutex);
    if (running_->value) {
      lock.unlock();
      log_center::log_warn(LogSource::scheduler, "Already running");
      return;
    }
    running_->value = true;
  }
  log_center::log_info(LogSource::scheduler, "Started");
  reschedule_overdue_tasks();
}

void Scheduler::reschedule_overdue_tasks() {
  auto due = db_->get_due_tasks();
  if (!due) {
    log_center::log_error(LogSource::scheduler, "Failed to check overdue tasks: " + due.error());
    return;
  }
  if (due->empty()) return;
  log_center::log_info(LogSource::scheduler,
                       "Found " + std::to_string(due->size()) + " overdue tasks on startup, rescheduling...");
  // One-time tasks keep their next run and run at the first pass of the
  // due-task loop; recurring ones stay as they are until the next-run rule
  // is built.
}

}  // namespace scheduler
