#include "task_manager/task_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/thread_annotations.h"
#include "database/database.h"
#include "log_center/log_center.h"

namespace task_manager {

using log_center::LogSource;

core::ServiceSlot<TaskManager> TASK_MANAGER;

std::shared_ptr<TaskManager> task_manager(core::Services& services) {
  if (auto existing = TASK_MANAGER.shared(services)) return existing;
  // Two first callers may race; the slot keeps whichever came first.
  TASK_MANAGER.set(services, std::make_shared<TaskManager>());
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
  if (ec != std::errc() || end != last) return std::nullopt;
  return id;
}

namespace {
// The lock stays held until the process ends, killed or not; a copy started
// beside a running one cannot take it. Taken once per directory.
std::mutex lock_mutex;
std::filesystem::path locked_dir GUARDED_BY(lock_mutex);

Result<bool> take_running_lock() {
  auto dir = config::get_config_dir();
  if (!dir) return fail(dir.error());
  std::lock_guard lock(lock_mutex);
  if (!locked_dir.empty() && locked_dir == *dir) return true;
  const auto path = *dir / kRunningLockFile;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(path.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    return fail(path.string() + ": " + std::strerror(err));
  }
  locked_dir = *dir;  // the descriptor is kept open on purpose
  return true;
}
}  // namespace

void end_tasks_left_running(const DbHandle& db) {
  auto alone = take_running_lock();
  if (!alone) {
    log_center::log_error(LogSource::task, "Failed to end the tasks an earlier run left running: " + alone.error());
    return;
  }
  if (!*alone) {
    log_center::log_warn(LogSource::task, "Another copy of the program is running; its running tasks are left as they are");
    return;
  }
  auto ended = db->fail_running_tasks();
  if (!ended) {
    log_center::log_error(LogSource::task, "Failed to end the tasks an earlier run left running: " + ended.error());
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
  tasks_[id] = TaskState{db_id, core::CancelToken()};
  log_center::log_info(LogSource::task, "Task created: " + id + " (db_id=" + std::to_string(db_id) +
                                            ", type=" + task_type + ", name=" + name + ")");
  return id;
}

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
  tasks_[task_id] = TaskState{std::nullopt, core::CancelToken()};
  log_center::log_debug(LogSource::task, "Task registered: " + task_id);
}

bool TaskManager::is_cancelled(const std::string& task_id) const {
  std::shared_lock lock(mutex_);
  auto it = tasks_.find(task_id);
  return it != tasks_.end() && it->second.cancel.cancelled();
}

core::CancelToken TaskManager::cancel_token(const std::string& task_id) const {
  std::shared_lock lock(mutex_);
  auto it = tasks_.find(task_id);
  return it != tasks_.end() ? it->second.cancel : core::CancelToken();
}

bool TaskManager::cancel_task(const std::string& task_id) {
  std::unique_lock lock(mutex_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) {
    log_center::log_warn(LogSource::task, "Task not found for cancel: " + task_id);
    return false;
  }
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
