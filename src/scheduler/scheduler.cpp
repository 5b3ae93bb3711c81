/*
 * Runs due scheduled tasks and the brain's full cycle on two detached threads that share one
 * reference-counted state. start() sets the running flag, moves overdue recurring tasks forward
 * and then launches the loops; stop() clears the flag, wakes both and waits for them. The task
 * loop asks the database for due tasks, runs them one by one and writes back the result and next
 * time. The auto-run loop rebuilds its last run time from a stored timestamp, then compares it
 * with the interval setting on each pass. Failures of a run become text to store or log, so a loop
 * carries on after them.
 */
#include "scheduler/scheduler.h"

#include <charconv>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "core/cancel.h"
#include "core/services.h"
#include "core/task_count.h"
#include "database/database.h"
#include "log_center/log_center.h"
#include "task_manager/task_manager.h"

namespace scheduler {

using log_center::LogSource;

core::ServiceSlot<Scheduler> SCHEDULER;

namespace {

// In minutes; used when the setting is absent or is not a plain number.
constexpr uint32_t kDefaultInterval = 30;

// What a pass reads of the automatic run's settings; a failed read counts as
// an absent key.
std::optional<std::string> brain_setting(const DbHandle& db, const std::string& key) {
  auto v = db->get_brain_config(key);
  if (!v) return std::nullopt;
  return *v;
}

// An absent key means enabled. A stored value enables only when it is exactly "true", so "True" or
// "1" switches the cycle off.
bool auto_run_enabled(const DbHandle& db) {
  auto v = brain_setting(db, "auto_run_enabled");
  return !v || *v == "true";
}

// Accepts digits with at most one leading plus: "+45" gives 45. An empty text, "-5", "++5", "12x"
// or a number too large for 32 bits gives the default of 30. "0" is taken as it stands, which
// makes a cycle due on every pass.
uint32_t auto_run_interval(const DbHandle& db) {
  auto v = brain_setting(db, "auto_run_interval");
  if (!v) return kDefaultInterval;
  std::string_view s = *v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return kDefaultInterval;
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops quietly at the first non-digit, so the end pointer must be checked as well as
  // the error code.
  if (ec != std::errc() || end != s.data() + s.size()) return kDefaultInterval;
  return n;
}

// Floors rather than truncates, so half a second before the epoch gives -1, not 0. Callers clamp
// negative values to 0.
int64_t unix_seconds(core::SystemTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

struct Scheduler::Shared {
  Shared(DbHandle d, SchedulerOptions o, core::Services* s) : db(std::move(d)), options(std::move(o)), services(s) {}

  DbHandle db;
  SchedulerOptions options;
  core::Services* services;
  // Held by its own shared pointer because running() hands it out, and a holder may keep it longer
  // than this state.
  std::shared_ptr<RunningFlag> running = std::make_shared<RunningFlag>();
  core::CancelToken wake;
  // Counts the loops still alive; each holds one entry until its last statement, and stop() waits
  // for the count to drop to none.
  core::TaskCount loops;

  core::Clock& clock() const { return *options.clock; }
  bool is_running() const {
    std::shared_lock lock(running->mutex);
    return running->value;
  }
  // Sleeps until the next pass; cut short by stop().
  void wait(std::chrono::milliseconds d) { clock().sleep_until(clock().steady_now() + d, &wake); }
};

// Captures the services current on the constructing thread, so the loops later use that set
// whatever is current on their own threads. Gaps in the options are filled here once, and the rest
// of the code calls the clock and both functions without testing them.
Scheduler::Scheduler(DbHandle db, SchedulerOptions options)
    : shared_(std::make_shared<Shared>(std::move(db), std::move(options), &core::Services::current())) {
  if (!shared_->options.clock) shared_->options.clock = &core::real_clock();
  if (!shared_->options.run_task) {
    // The lambda keeps the services pointer rather than shared_: it is stored inside the shared
    // state, and owning that state from there would be a cycle that never frees it.
    core::Services* services = shared_->services;
    shared_->options.run_task = [services](const DbHandle& db, const ScheduledTask& task) {
      return execute_task(*services, db, task);
    };
  }
  if (!shared_->options.full_cycle) shared_->options.full_cycle = run_brain_full_cycle;
}

// The loops keep their own share of the state; they end at the next stop.
Scheduler::~Scheduler() = default;

bool Scheduler::is_running() const { return shared_->is_running(); }

const std::shared_ptr<RunningFlag>& Scheduler::running() const { return shared_->running; }

void Scheduler::start() {
  {
    // Test and set happen under one exclusive lock, so of two simultaneous calls only one goes on
    // to launch loops.
    std::unique_lock lock(shared_->running->mutex);
    if (shared_->running->value) {
      lock.unlock();
      log_center::log_warn(LogSource::scheduler, "Already running");
      return;
    }
    shared_->running->value = true;
  }
  log_center::log_info(LogSource::scheduler, "Started");
  // Must come before the threads start: the task loop's first pass runs whatever is due at once,
  // including recurring tasks not yet moved.
  reschedule_overdue_tasks();

  // Each loop holds a scheduler of its own over the shared state, so the
  // one in SCHEDULER may go at any time.
  std::thread([self = Scheduler(shared_), held = shared_->loops.hold()]() mutable {
    auto& s = *self.shared_;
    while (s.is_running()) {
      self.check_and_run_tasks();
      s.wait(s.options.task_wait);
    }
    log_center::log_info(LogSource::scheduler, "Stopped");
    // Released after the log line, so a stop() that sees both loops gone also has their "Stopped"
    // lines behind it.
    held = {};
  }).detach();
  std::thread([self = Scheduler(shared_), held = shared_->loops.hold()]() mutable {
    auto& s = *self.shared_;
    // Restored once, before the first pass, and kept as a local of this thread; no lock is needed
    // because no other thread sees it.
    AutoRunState state = self.restore_auto_run_state();
    while (s.is_running()) {
      self.auto_run_pass(state);
      s.wait(s.options.auto_wait);
    }
    log_center::log_info(LogSource::auto_run, "Stopped");
    held = {};
  }).detach();

  // A weak pointer keeps the registered step from holding the state alive. If the scheduler and
  // its loops are gone by then, the step does nothing.
  std::weak_ptr<Shared> weak = shared_;
  shared_->services->add_stop_step("scheduler", kStopBound, [weak] {
    if (auto shared = weak.lock()) Scheduler(shared).stop();
  });
}

// Wraps a state whose options were already completed by the public constructor, so it fills in no
// defaults.
Scheduler::Scheduler(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

void Scheduler::reschedule_overdue_tasks() {
  const DbHandle& db = shared_->db;
  auto due = db->get_due_tasks();
  if (!due) {
    log_center::log_error(LogSource::scheduler, "Failed to check overdue tasks: " + due.error());
    return;
  }
  if (due->empty()) return;
  log_center::log_info(LogSource::scheduler,
                       "Found " + std::to_string(due->size()) + " overdue tasks on startup, rescheduling...");
  for (const auto& task : *due) {
    // One-time tasks stay due and run at the first pass.
    if (task.task_type == "once") continue;
    auto next = calculate_next_run_from_task_at(task, shared_->clock().now());
    // A task without a computable next time is left untouched, so the task loop can still pick it
    // up as due.
    if (!next) continue;
    // Only the time moves: the last result stays and no run is counted.
    if (auto r = db->reschedule_scheduled_task(task.id, next); r) {
      log_center::log_info(LogSource::scheduler, "Rescheduled task '" + task.name + "' to " + *next);
    } else {
      log_center::log_error(LogSource::scheduler,
                            "Failed to reschedule task " + std::to_string(task.id) + ": " + r.error());
    }
  }
}

void Scheduler::check_and_run_tasks() {
  const DbHandle& db = shared_->db;
  auto due = db->get_due_tasks();
  if (!due) {
    log_center::log_error(LogSource::scheduler, "Error checking tasks: " + due.error());
    return;
  }
  if (!due->empty())
    log_center::log_info(LogSource::scheduler, "Found " + std::to_string(due->size()) + " due tasks to execute");
  for (const auto& task : *due) {
    log_center::log_info(LogSource::scheduler, "Running task: " + task.name + " (" + std::to_string(task.id) + ")");
    std::string result;
    // An exception becomes the stored result like any other error text. Let out of here, it would
    // leave the thread's function and end the process.
    try {
      auto outcome = shared_->options.run_task(db, task);
      result = outcome ? std::move(*outcome) : std::move(outcome.error());
    } catch (const std::exception& e) {
      result = e.what();
    }
    const bool once = task.task_type == "once";
    // The clock is read after the run, so the next time counts from the end of the run, not its
    // start.
    const auto next = once ? std::nullopt : calculate_next_run_from_task_at(task, shared_->clock().now());
    if (auto r = db->update_scheduled_task_run(task.id, result, next); !r) {
      log_center::log_error(LogSource::scheduler,
                            "Failed to update task " + std::to_string(task.id) + ": " + r.error());
    }
    // Reached whether the run succeeded or failed and whether or not it could be booked: a failure
    // does not earn a one-time task another try.
    if (once) (void)db->update_scheduled_task_enabled(task.id, false);
  }
}

// Carries the stored wall-clock second over to the steady clock, which auto_run_pass compares
// against. With 1000 stored, the wall clock at 1600 and the steady clock at 5000 seconds, the last
// run was 600 seconds ago and becomes 4400. A missing or unreadable value leaves last_run empty,
// which makes the first enabled pass run a cycle.
Scheduler::AutoRunState Scheduler::restore_auto_run_state() {
  AutoRunState state;
  const DbHandle& db = shared_->db;
  core::Clock& clock = shared_->clock();
  int64_t t = 0;
  if (auto v = brain_setting(db, "last_auto_run_timestamp")) {
    const std::string& s = *v;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), t);
    const bool whole = !s.empty() && ec == std::errc() && end == s.data() + s.size();
    if (whole) {
      // The arithmetic is 128 bits wide because the stored number can be any 64-bit value, and
      // subtracting an extreme one or scaling it to nanoseconds would overflow 64 bits.
      const __int128 now = std::max<int64_t>(unix_seconds(clock.now()), 0);
      // A timestamp in the future, as after the clock was set back, counts as zero seconds ago and
      // so waits one full interval.
      const __int128 ago = std::max<__int128>(now - t, 0);
      const __int128 steady_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(clock.steady_now().time_since_epoch()).count();
      const __int128 back = steady_ns - ago * 1'000'000'000;
      // Keeps only values that fit 64-bit nanoseconds, so the casts below lose nothing; otherwise
      // last_run stays empty. A negative result is fine, as the last run may lie before the steady
      // clock's own start.
      if (back >= std::numeric_limits<int64_t>::min() && ago <= std::numeric_limits<int64_t>::max() / 1'000'000'000) {
        state.last_run = core::Clock::SteadyTime(std::chrono::duration_cast<core::Clock::SteadyTime::duration>(
            std::chrono::nanoseconds(static_cast<int64_t>(back))));
        log_center::log_info(LogSource::auto_run, "Restored last run time from DB (" +
                                                      std::to_string(static_cast<int64_t>(ago)) + " seconds ago)");
      }
    }
  }
  log_center::log_info(LogSource::auto_run,
                       "Started, configured interval: " + std::to_string(auto_run_interval(db)) + " minutes");
  return state;
}

void Scheduler::auto_run_pass(AutoRunState& state) {
  const DbHandle& db = shared_->db;
  core::Clock& clock = shared_->clock();
  // Both settings are read again on each pass, so a change takes effect at the next pass without a
  // restart.
  const bool enabled = auto_run_enabled(db);
  const uint32_t interval = auto_run_interval(db);
  if (!enabled) return;
  if (state.last_run && clock.steady_now() - *state.last_run < std::chrono::seconds(int64_t{interval} * 60)) return;

  log_center::log_info(LogSource::auto_run, "🧠 自主思考触发 (间隔: " + std::to_string(interval) + " 分钟)");
  auto registry = task_manager::task_manager(*shared_->services);
  // Stays empty when the registry entry cannot be created. The cycle runs all the same, and only
  // the reports to the registry are left out.
  std::optional<int64_t> task_id;
  if (auto created = registry->create_task(db, "brain_thinking", "自主思考")) task_id = task_manager::row_id(*created);

  Result<std::string> outcome = fail("");
  try {
    outcome = shared_->options.full_cycle(db);
  } catch (const std::exception& e) {
    outcome = fail(e.what());
  }
  if (!outcome) {
    log_center::log_error(LogSource::auto_run, "Full cycle failed: " + outcome.error());
    if (task_id) registry->fail_task(db, *task_id, outcome.error());
  } else if (task_id) {
    registry->complete_task(db, *task_id, *outcome);
  }
  // A failed cycle counts too: it is not retried before the interval.
  state.last_run = clock.steady_now();
  (void)db->set_brain_config("last_auto_run_timestamp", std::to_string(std::max<int64_t>(unix_seconds(clock.now()), 0)));
  // Only a cycle that ran is reported done; a failed one has its error line.
  if (outcome) log_center::log_info(LogSource::auto_run, "✅ 自主思考完成（反思→待办→学习→总结→记忆整理）");
}

bool Scheduler::stop(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(shared_->running->mutex);
    shared_->running->value = false;
  }
  // Comes after the flag is cleared: a loop woken earlier could still read the flag as set and
  // begin another pass.
  shared_->wake.cancel();
  return shared_->loops.wait_idle(shared_->clock(), limit);
}

}  // namespace scheduler
