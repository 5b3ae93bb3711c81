/*
 * Tracks running tasks in a locked map from identifier to cancel token, keeps their database rows
 * in step, and uses a lock file to decide whether rows left "running" may be ended at start. A row
 * task is inserted in the database first, then registered; at its end the row is closed first,
 * then the entry is removed. Cancelling only sets the entry's token, and the owner of the task
 * removes the entry. The lock side tries once at start, and only that first success touches rows;
 * otherwise a timer keeps trying until the lock is taken or the services stop.
 */
#include "task_manager/task_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/thread_annotations.h"
#include "core/tunable.h"
#include "database/database.h"
#include "log_center/log_center.h"

namespace task_manager {

using log_center::LogSource;

core::ServiceSlot<TaskManager> TASK_MANAGER;

std::shared_ptr<TaskManager> task_manager(core::Services& services) {
  if (auto existing = TASK_MANAGER.shared(services)) return existing;
  // Two first callers may race; the slot keeps whichever came first.
  TASK_MANAGER.set(services, std::make_shared<TaskManager>());
  // Read back from the slot instead of returning the object made here, so the loser of the race
  // gets the winner's registry too.
  return TASK_MANAGER.shared(services);
}

std::shared_ptr<TaskManager> task_manager() { return task_manager(core::Services::current()); }

std::shared_ptr<TaskManager> existing_task_manager(const core::Services& services) {
  return TASK_MANAGER.shared(services);
}

std::shared_ptr<TaskManager> existing_task_manager() { return existing_task_manager(core::Services::current()); }

namespace {
std::string row_task_id(int64_t db_id) { return "task_" + std::to_string(db_id); }
}  // namespace

std::optional<int64_t> row_id(const std::string& task_id) {
  constexpr std::string_view kPrefix = "task_";
  if (!std::string_view(task_id).starts_with(kPrefix)) return std::nullopt;
  int64_t id = 0;
  const char* first = task_id.data() + kPrefix.size();
  const char* last = task_id.data() + task_id.size();
  auto [end, ec] = std::from_chars(first, last, id);
  // The whole rest must be a number that fits: "task_42" gives 42, while "task_", "task_4x" and a
  // value beyond int64_t give nothing. A minus sign is accepted, so "task_-3" gives -3.
  if (ec != std::errc() || end != last) return std::nullopt;
  return id;
}

namespace {
const core::Tunable<RunningLockLimits> lock_limits_setting;

// What one try for the running lock found.
enum class LockTry { taken, held, unsafe };
struct LockAnswer {
  LockTry kind;
  std::string why;  // for unsafe
};

// The lock stays held until the process ends, killed or not; a copy started
// beside a running one cannot take it. Taken once per directory.
std::mutex lock_mutex;
std::filesystem::path locked_dir GUARDED_BY(lock_mutex);

std::string unsafe_reason(int err) {
  switch (err) {
    case ELOOP: return "a symbolic link, not used";
    case EISDIR: return "a directory, not used";
    case ENXIO:  // a socket, or a device without its driver
    case ENODEV: return "not a regular file, not used";
    default: return std::strerror(err);
  }
}

// Never follows a link, never blocks on a FIFO and holds only a regular
// file of one name, so nothing outside the directory is created, opened
// for long or locked. Read-only is enough for flock. Every call is quick:
// the retries run it on the runtime.
LockAnswer take_running_lock(const std::filesystem::path& dir) {
  std::lock_guard lock(lock_mutex);
  // A second open of the file would conflict with this process's own flock and be reported as held
  // by another copy, so a directory already locked is answered from memory.
  if (!locked_dir.empty() && locked_dir == dir) return {LockTry::taken, {}};
  const auto path = dir / kRunningLockFile;
  const auto unsafe = [&](std::string why) { return LockAnswer{LockTry::unsafe, path.string() + ": " + why}; };
  // O_CLOEXEC keeps the descriptor out of programs this process executes; an inherited copy would
  // hold the lock after this process has ended.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return unsafe(unsafe_reason(errno));
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    // A FIFO or a device can open without an error, so the type is checked on the descriptor
    // itself; ENXIO is passed only to get the "not a regular file" text.
    why = unsafe_reason(ENXIO);
  } else if (st.st_nlink != 1) {
    // A count above 1 means the file also has a name elsewhere. A count of 0 means it was deleted
    // after the open, and a lock on it would not stop a copy that creates the file anew.
    why = "a file with other links, not used";
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because close() below may overwrite errno.
    const int err = errno;
    if (err == EWOULDBLOCK) {
      ::close(fd);
      return {LockTry::held, {}};
    }
    why = std::strerror(err);
  }
  if (!why.empty()) {
    ::close(fd);
    return unsafe(why);
  }
  // Closing the descriptor would release the lock. Only a success is remembered, so a failed try
  // starts afresh next time.
  locked_dir = dir;  // the descriptor is kept open on purpose
  return {LockTry::taken, {}};
}

// A copy that started without the lock tries again until it holds it, so a
// copy started after the holder has gone finds it held. Each try runs on
// the clock's timer; the services set's stop ends the tries.
struct LockRetry {
  std::filesystem::path dir;
  core::Clock* clock = nullptr;
  std::chrono::milliseconds pause{};
  std::mutex mutex;
  core::Clock::Timer timer GUARDED_BY(mutex);
  bool stopped GUARDED_BY(mutex) = false;

  // Arms one timer for the next try. The callback holds the shared pointer, so the retry state
  // lives as long as a try is pending, and it arms the next timer itself when the lock is still
  // not taken.
  static void schedule(const std::shared_ptr<LockRetry>& retry) {
    std::lock_guard lock(retry->mutex);
    if (retry->stopped) return;
    retry->timer = retry->clock->call_after(retry->pause, [retry] {
      // Its own tasks may be running by now, and those of copies started
      // without the lock too: a late lock ends no row.
      if (take_running_lock(retry->dir).kind != LockTry::taken) schedule(retry);
    });
  }
  // Setting the flag under the mutex covers a try that is already running: when it calls
  // schedule() afterwards, it sees stopped and arms nothing.
  void stop() {
    std::lock_guard lock(mutex);
    stopped = true;
    timer.cancel();
  }
};

constexpr std::chrono::milliseconds kLockRetryStopBound{500};
}  // namespace

void set_running_lock_limits(core::Services& services, const RunningLockLimits& limits) {
  lock_limits_setting.set(services, limits);
}

void end_tasks_left_running(const DbHandle& db, core::Services& services, core::Clock& clock) {
  constexpr std::string_view kFailed = "Failed to end the tasks an earlier run left running: ";
  auto dir = config::get_config_dir();
  if (!dir) {
    log_center::log_error(LogSource::task, std::string(kFailed) + dir.error());
    return;
  }
  auto got = take_running_lock(*dir);
  if (got.kind != LockTry::taken) {
    if (got.kind == LockTry::held) {
      log_center::log_warn(LogSource::task, "Another copy of the program is running; its running tasks are left as they are");
    } else {
      log_center::log_error(LogSource::task, std::string(kFailed) + got.why);
    }
    auto retry = std::make_shared<LockRetry>();
    retry->dir = *dir;
    // Kept as a plain pointer, so the clock must outlive the retries.
    retry->clock = &clock;
    retry->pause = lock_limits_setting.get(services).retry;
    // Registered before the first timer is armed, so there is no timer without a stop step. If the
    // stop comes in between, schedule() finds stopped set and does nothing.
    services.add_stop_step("running lock", kLockRetryStopBound, [retry] { retry->stop(); });
    LockRetry::schedule(retry);
    return;
  }
  // Reached only when the first try took the lock, so no other copy that holds to the lock owns
  // these rows.
  auto ended = db->fail_running_tasks();
  if (!ended) {
    log_center::log_error(LogSource::task, std::string(kFailed) + ended.error());
  } else if (*ended > 0) {
    log_center::log_warn(LogSource::task, "Ended " + std::to_string(*ended) + " tasks an earlier run left running");
  }
}

Result<std::string> TaskManager::create_task(const DbHandle& db, const std::string& task_type,
                                             const std::string& name) {
  auto row = db->add_task_with_type(task_type, name);
  if (!row) return fail("创建任务失败: " + row.error());
  return register_row_task(*row, task_type, name);
}

std::string TaskManager::register_row_task(int64_t db_id, const std::string& task_type, const std::string& name) {
  const std::string id = row_task_id(db_id);
  std::unique_lock lock(mutex_);
  // Replaces an entry of the same identifier, so the task starts with an uncancelled token.
  tasks_[id] = TaskState{db_id, core::CancelToken()};
  log_center::log_info(LogSource::task, "Task created: " + id + " (db_id=" + std::to_string(db_id) +
                                            ", type=" + task_type + ", name=" + name + ")");
  return id;
}

// Removing an identifier that has no entry is harmless, but the log line is written all the same.
void TaskManager::remove_row_task(int64_t db_id, bool failed) {
  const std::string id = row_task_id(db_id);
  std::unique_lock lock(mutex_);
  tasks_.erase(id);
  const std::string line = id + " (db_id=" + std::to_string(db_id) + ")";
  if (failed) {
    log_center::log_error(LogSource::task, "Task failed: " + line);
  } else {
    log_center::log_info(LogSource::task, "Task completed: " + line);
  }
}

// The row is closed before the entry goes, so for a moment a finished row can still have an entry.
// The entry is removed even when the database call fails, or it would stay in the map.
void TaskManager::complete_task(const DbHandle& db, int64_t db_id, const std::string& result) {
  (void)db->complete_task(db_id, result);
  remove_row_task(db_id, false);
}

void TaskManager::fail_task(const DbHandle& db, int64_t db_id, const std::string& error) {
  (void)db->fail_task(db_id, error);
  remove_row_task(db_id, true);
}

void TaskManager::register_task(const std::string& task_id) {
  std::unique_lock lock(mutex_);
  // After a second registration cancel_task reaches only the new token; a loop still holding the
  // earlier one is no longer told.
  tasks_[task_id] = TaskState{std::nullopt, core::CancelToken()};
  log_center::log_debug(LogSource::task, "Task registered: " + task_id);
}

bool TaskManager::is_cancelled(const std::string& task_id) const {
  std::shared_lock lock(mutex_);
  auto it = tasks_.find(task_id);
  // An unknown or already removed identifier reads as not cancelled.
  return it != tasks_.end() && it->second.cancel.cancelled();
}

core::CancelToken TaskManager::cancel_token(const std::string& task_id) const {
  std::shared_lock lock(mutex_);
  auto it = tasks_.find(task_id);
  // Returned by value, so the caller can go on using the token after the entry is erased and
  // without the registry lock.
  return it != tasks_.end() ? it->second.cancel : core::CancelToken();
}

bool TaskManager::cancel_task(const std::string& task_id) {
  std::unique_lock lock(mutex_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) {
    log_center::log_warn(LogSource::task, "Task not found for cancel: " + task_id);
    return false;
  }
  // The entry stays until its owner removes it, so is_cancelled keeps answering true and a
  // repeated cancel also returns true.
  it->second.cancel.cancel();
  log_center::log_info(LogSource::task, "Cancel requested for task: " + task_id);
  return true;
}

void TaskManager::unregister_task(const std::string& task_id) {
  std::unique_lock lock(mutex_);
  tasks_.erase(task_id);
  log_center::log_debug(LogSource::task, "Task unregistered: " + task_id);
}

// ---- events ------------------------------------------------------------------

void to_json(core::OrderedJson& j, const TaskStepEvent& e) {
  // Starting from a new object drops whatever j held. The keys of the optional fields are written
  // even when the field has no value.
  j = core::OrderedJson::object();
  j["task_id"] = e.task_id;
  j["step_type"] = e.step_type;
  j["name"] = e.name;
  j["status"] = e.status;
  j["input"] = e.input;
  j["output"] = e.output;
  j["duration_ms"] = e.duration_ms;
}

void to_json(core::OrderedJson& j, const TaskCompleteEvent& e) {
  j = core::OrderedJson::object();
  j["task_id"] = e.task_id;
  j["result"] = e.result;
  j["model"] = e.model;
  j["total_tokens"] = e.total_tokens;
  j["iterations"] = e.iterations;
  j["tool_calls"] = e.tool_calls;
  j["skills_used"] = e.skills_used;
  j["duration_ms"] = e.duration_ms;
}

void to_json(core::OrderedJson& j, const TaskErrorEvent& e) {
  j = core::OrderedJson::object();
  j["task_id"] = e.task_id;
  j["error"] = e.error;
}

}  // namespace task_manager
