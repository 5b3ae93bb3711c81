// The scheduled-task commands and the one scheduler setting. All run on the
// main thread except the run on demand, which runs on the blocking pool and
// answers when the run has ended. The three lines that say what is about to
// change are logged before the change, so they are there when it fails too.
#include <nlohmann/json.hpp>

#include "ai_client_factory/ai_client_factory.h"
#include "commands/registry.h"
#include "database/database.h"
#include "log_center/log_center.h"
#include "scheduler/scheduler.h"

namespace commands::scheduled {
namespace {

using database::ScheduledTaskInput;
using log_center::LogSource;

// The default only fills a newly made object; input from the page has to name the member, see
// read_json.
struct SchedulerConfig {
  bool allow_ai_schedule = true;
};
void to_json(core::OrderedJson& j, const SchedulerConfig& c) {
  j = core::OrderedJson{{"allow_ai_schedule", c.allow_ai_schedule}};
}
// The member is read as required, so a config without it is refused instead of silently switching
// the setting to true.
void read_json(core::JsonReader& r, SchedulerConfig& c) {
  r.record("struct SchedulerConfig").no_duplicates();
  r.req("allow_ai_schedule", c.allow_ai_schedule);
}

SchedulerConfig get_scheduler_config(const DbHandle& db) {
  return {ai_client_factory::read_allow_ai_schedule(*db)};
}

// The flag is stored as the text "true" or "false", because config values are strings;
// get_scheduler_config reads the setting back through ai_client_factory.
Status save_scheduler_config(const DbHandle& db, const SchedulerConfig& config) {
  auto s = db->set_config("allow_ai_schedule", config.allow_ai_schedule ? "true" : "false");
  if (!s) return fail("Failed to save config: " + s.error());
  return {};
}

// Returns the id that storage gives the new task. A storage error gets a prefix, so "locked" would
// reach the page as "Failed to add scheduled task: locked".
Result<int64_t> add_scheduled_task(const DbHandle& db, const ScheduledTaskInput& input) {
  log_center::log_info(LogSource::scheduler, "📅 创建定时任务: " + input.name);
  auto id = db->add_scheduled_task(input);
  if (!id) return fail("Failed to add scheduled task: " + id.error());
  return id;
}

Status update_scheduled_task_enabled(const DbHandle& db, int64_t id, bool enabled) {
  // For id 7 and enabled false the line reads "⏰ 禁用定时任务 #7".
  log_center::log_info(LogSource::scheduler,
                       std::string("⏰ ") + (enabled ? "启用" : "禁用") + "定时任务 #" + std::to_string(id));
  auto s = db->update_scheduled_task_enabled(id, enabled);
  if (!s) return fail("Failed to update scheduled task: " + s.error());
  return {};
}

// The log line carries only the id, as the task is not read before it is deleted.
Status delete_scheduled_task(const DbHandle& db, int64_t id) {
  log_center::log_info(LogSource::scheduler, "🗑️ 删除定时任务 #" + std::to_string(id));
  auto s = db->delete_scheduled_task(id);
  if (!s) return fail("Failed to delete scheduled task: " + s.error());
  return {};
}

}  // namespace
}  // namespace commands::scheduled

namespace commands {

// The handlers sit in an unnamed namespace inside commands::scheduled, hence the using directive.
// The quoted command and argument names are what the page must send, so renaming one breaks its
// caller even though the code still compiles.
void register_scheduled_commands(CommandTable& table) {
  using namespace scheduled;
  using D = database::Database;
  // db_row binds a Database method directly and takes the error prefix as text. It serves the rows
  // that need no step of their own; those that log or convert first go through handler and a
  // function above.
  table.add("get_scheduled_tasks", Kind::sync, db_row(&D::get_scheduled_tasks, "Failed to get scheduled tasks: "));
  table.add("get_scheduled_task", Kind::sync,
            db_row(&D::get_scheduled_task, "Failed to get scheduled task: ", arg<int64_t>("id")));
  table.add("add_scheduled_task", Kind::sync,
            handler(&add_scheduled_task, db, arg<ScheduledTaskInput>("input")));
  // Unlike adding, switching or deleting a task, a full update writes no log line in this layer.
  table.add("update_scheduled_task", Kind::sync,
            db_row(&D::update_scheduled_task, "Failed to update scheduled task: ", arg<int64_t>("id"),
                   arg<ScheduledTaskInput>("input")));
  table.add("update_scheduled_task_enabled", Kind::sync,
            handler(&update_scheduled_task_enabled, db, arg<int64_t>("id"), arg<bool>("enabled")));
  table.add("delete_scheduled_task", Kind::sync, handler(&delete_scheduled_task, db, arg<int64_t>("id")));
  // Bound straight to the scheduler's own function, which takes the services as well as the
  // database; its errors get no prefix here.
  table.add("run_scheduled_task_now", Kind::async,
            handler(&scheduler::run_scheduled_task_now, services, db, arg<int64_t>("id")));
  table.add("get_scheduler_config", Kind::sync, handler(&get_scheduler_config, db));
  table.add("save_scheduler_config", Kind::sync,
            handler(&save_scheduler_config, db, arg<SchedulerConfig>("config")));
}

}  // namespace commands
