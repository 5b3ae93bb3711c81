#pragma once
// The scheduler of AI tasks: the object the setup step keeps in SCHEDULER,
// its two loops, the run of one scheduled task and the next run after it.
//
// start() sets the running flag once (a second start only warns), moves the
// recurring tasks that fell due while the program was closed to a next run
// counted from now, and launches two loops on threads of their own:
//   - the task loop: every pass runs the due tasks one after the other
//     through the agent loop (execute_task), books each run and, for a
//     "once" task, switches it off; then it waits task_wait;
//   - the auto-run loop: every pass runs the brain's full cycle when the
//     "auto_run_enabled" setting allows it and "auto_run_interval" minutes
//     have passed since the last cycle, then waits auto_wait. The last cycle
//     is mirrored to "last_auto_run_timestamp", so the interval spans
//     restarts.
// Both first passes start at once; each wait counts from the end of a pass.
// Every wait goes through the given clock, so tests step the loops on a
// manual clock.
//
// start() registers a stop step with its services: it clears the flag (the
// only place that does), wakes both loops, which then log "Stopped" and end,
// and waits for them at most kStopBound on the clock. A run under way is not
// cut short; the loops share ownership of everything they use, so it may
// finish after the scheduler and its services' stop.
//
// Thread rules: every member may be called from any thread. start() reads
// the database; the setup step calls it on the blocking pool. The flag's
// lock is held only while the flag is read or set.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "core/services.h"
#include "core/time.h"
#include "database/handle.h"

namespace core {
class Services;
}
namespace database {
struct ScheduledTask;
}

namespace scheduler {

using database::DbHandle;
using database::ScheduledTask;

// ---- Next run after a run (next_run.cpp) -----------------------------------

// The time of the task's next run after it ran, from its type and schedule;
// none for "once", for types other than "cron" and "interval", and for an
// unreadable schedule or an amount of zero or less.
std::optional<std::string> calculate_next_run_from_task_at(const ScheduledTask& task, core::SystemTime now);
std::optional<std::string> calculate_next_run_from_task(const ScheduledTask& task);

// ---- One run (execute.cpp) -------------------------------------------------

inline constexpr const char* kScheduledSystemPrompt =
    "你是一个定时任务执行助手。请执行用户指定的任务，并简洁地汇报结果。";

// The answer when it is at most 1000 bytes, else its longest beginning of at
// most 1000 bytes that ends on a character boundary, followed by "...".
std::string short_result(std::string_view answer);

// A scheduled run: registers "定时执行: " + name, runs the prompt through the
// agent loop of the scenario "scheduled" (no schedule tools) and posts the
// answer or the failure to the chat session "default". Answers the short
// result or the error text; the caller books the run.
Result<std::string> execute_task(core::Services& services, const DbHandle& db, const ScheduledTask& task);

// A run on demand of the task with this id: registers "手动执行: " + name and
// books the run only when it succeeds, keeping the next run. Answers the
// whole answer; "Task not found" for a missing id.
Result<std::string> run_scheduled_task_now(core::Services& services, const DbHandle& db, int64_t id);

// ---- The brain's cycle (brain_cycle.cpp) -----------------------------------

// The brain's full thinking cycle as the auto-run loop starts it: a result
// text or an error text ("AI 未启用" when the AI is off).
Result<std::string> run_brain_full_cycle(const DbHandle& db);

// ---- The scheduler ----------------------------------------------------------

// Shared by reference count with the scheduler's loops.
struct RunningFlag {
  mutable std::shared_mutex mutex;
  bool value = false;
};

struct SchedulerOptions {
  // Must outlive the loops (the real clock lives for ever).
  core::Clock* clock = &core::real_clock();
  std::chrono::milliseconds task_wait{30'000};
  std::chrono::milliseconds auto_wait{60'000};
  // Stand-ins for tests; empty means execute_task and run_brain_full_cycle.
  std::function<Result<std::string>(const DbHandle&, const ScheduledTask&)> run_task;
  std::function<Result<std::string>(const DbHandle&)> full_cycle;
};

inline constexpr std::chrono::milliseconds kStopBound{1500};

class Scheduler {
 public:
  // Reads and registers through the current services set, which must
  // outlive the loops.
  explicit Scheduler(DbHandle db, SchedulerOptions options = {});
  ~Scheduler();

  // Sets the flag and logs "Started", reschedules the overdue tasks and
  // launches the loops; when the flag is already set it logs the warning
  // "Already running" and does nothing else.
  void start();
  // Moves every due recurring task to its next run from now, counting no
  // run; "once" tasks stay due. Never fails.
  void reschedule_overdue_tasks();
  // One pass of the task loop's work, without the flag test or the wait.
  void check_and_run_tasks();

  // The auto-run loop's memory: the last cycle on the steady clock.
  struct AutoRunState {
    std::optional<core::Clock::SteadyTime> last_run;
  };
  // Reads "last_auto_run_timestamp" and logs what the loop starts with.
  AutoRunState restore_auto_run_state();
  // One pass of the auto-run loop's work, without the flag test or the wait.
  void auto_run_pass(AutoRunState& state);

  // Clears the flag and wakes the loops; waits at most `limit` on the
  // scheduler's clock for them to end. True when both have ended (or never
  // started).
  bool stop(std::chrono::milliseconds limit = kStopBound);

  bool is_running() const;
  const std::shared_ptr<RunningFlag>& running() const;

 private:
  // The one state behind the handle, shared with the loops; each loop runs
  // on a Scheduler of its own over it.
  struct Shared;
  explicit Scheduler(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

// Set once by the setup step.
extern core::ServiceSlot<Scheduler> SCHEDULER;

}  // namespace scheduler
