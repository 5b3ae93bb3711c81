#pragma once
// The registry of running tasks (agent runs, channel messages, scheduled
// runs, the brain's automatic run) and the payloads of the three events that
// report a streaming chat task to the page.
//
// A task made by create_task has a `tasks` row and the identifier "task_" +
// row id; a task made by register_task has the caller's own identifier and no
// row. Each entry carries a cancel token that only asks: the loop that owns
// the task holds the token and ends the task itself, and requests the task
// has in flight end at once instead of at their time limit. is_cancelled
// reads the same token.
//
// TASK_MANAGER does not exist until something asks for it with
// task_manager(); existing_task_manager() only looks. Both read the given
// services set, or the current one.
//
// Thread rules: every operation may be called from any thread. The registry
// has one reader-writer lock, held for one map operation and the log line
// that goes with it; since that line may store a `logs` row, the registry
// lock is always taken before the database lock and never after it. The
// database work of create_task, complete_task and fail_task happens before
// the registry lock is taken.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cancel.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"
#include "core/services.h"
#include "database/handle.h"

namespace task_manager {

using database::DbHandle;

struct TaskState {
  std::optional<int64_t> db_id;
  core::CancelToken cancel;
};

class TaskManager {
 public:
  // Inserts a "running" row and registers "task_" + row id. Fails with
  // "创建任务失败: " + the database error, touching nothing else.
  Result<std::string> create_task(const DbHandle& db, const std::string& task_type, const std::string& name);
  // Closes the row (its error ignored) and removes "task_" + db_id.
  void complete_task(const DbHandle& db, int64_t db_id, const std::string& result);
  void fail_task(const DbHandle& db, int64_t db_id, const std::string& error);
  // The registry halves of the three above, for a caller that writes the
  // row itself together with other rows of one transaction: after the
  // row's insert committed, and after its end committed. Never call them
  // inside that transaction (the registry lock comes before the database's).
  std::string register_row_task(int64_t db_id, const std::string& task_type, const std::string& name);
  void remove_row_task(int64_t db_id, bool failed);

  // Registers a caller-chosen identifier without a row; an identifier that is
  // already present gets a fresh, uncancelled entry.
  void register_task(const std::string& task_id);
  bool is_cancelled(const std::string& task_id) const;
  // The entry's token; a fresh one that never fires when there is none.
  core::CancelToken cancel_token(const std::string& task_id) const;
  // True when the identifier had an entry (its flag is now set).
  bool cancel_task(const std::string& task_id);
  void unregister_task(const std::string& task_id);

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, TaskState> tasks_;
};

// The row id inside an identifier made by create_task ("task_42" -> 42).
std::optional<int64_t> row_id(const std::string& task_id);

// The file in the configuration directory that a running copy of the
// program holds locked (flock) from its start, or from the first retry that
// finds it free, until it ends.
inline constexpr const char* kRunningLockFile = "running.lock";
// How often a copy without the lock tries for it again.
struct RunningLockLimits {
  std::chrono::milliseconds retry{std::chrono::seconds(1)};
};
void set_running_lock_limits(core::Services& services, const RunningLockLimits& limits);
// Ends every "running" row as failed with database::kLeftRunningText. At
// start, before this run creates a task, every such row is an earlier
// run's, which no list may show running for ever — unless another copy
// still runs on the same data: then the lock above is held, a warning says
// so and no row is touched. The lock is never a link, a FIFO, a device or a
// directory, and is created only in the configuration directory; when what
// stands there cannot be locked safely, an error line says so once and no
// row is touched either. In both cases this copy tries again every
// RunningLockLimits::retry on `clock` until it holds the lock, so a copy
// started later leaves its tasks alone; a lock taken late ends no row. The
// tries end with the services set's stop ("running lock"). Logs a warning
// with the count when it ended any, and the error when it could not;
// blocks on storage.
void end_tasks_left_running(const DbHandle& db, core::Services& services, core::Clock& clock = core::real_clock());

// The process-wide registry; empty until task_manager() first creates it.
extern core::ServiceSlot<TaskManager> TASK_MANAGER;

// TASK_MANAGER, created empty on the first call.
std::shared_ptr<TaskManager> task_manager(core::Services& services);
std::shared_ptr<TaskManager> task_manager();
// TASK_MANAGER when it exists, else null; never creates it.
std::shared_ptr<TaskManager> existing_task_manager(const core::Services& services);
std::shared_ptr<TaskManager> existing_task_manager();

// ---- Events of a streaming chat task ----------------------------------------

inline constexpr const char* kTaskStepEvent = "task:step";
inline constexpr const char* kTaskCompleteEvent = "task:complete";
inline constexpr const char* kTaskErrorEvent = "task:error";

struct TaskStepEvent {
  std::string task_id;
  std::string step_type;
  std::string name;
  std::string status;
  std::optional<std::string> input;
  std::optional<std::string> output;
  std::optional<uint64_t> duration_ms;
};
void to_json(core::OrderedJson& j, const TaskStepEvent& e);

struct TaskCompleteEvent {
  std::string task_id;
  std::string result;
  std::optional<std::string> model;
  std::optional<uint32_t> total_tokens;
  uint32_t iterations = 0;
  std::vector<std::string> tool_calls;
  std::vector<std::string> skills_used;
  uint64_t duration_ms = 0;
};
void to_json(core::OrderedJson& j, const TaskCompleteEvent& e);

struct TaskErrorEvent {
  std::string task_id;
  std::string error;
};
void to_json(core::OrderedJson& j, const TaskErrorEvent& e);

}  // namespace task_manager
