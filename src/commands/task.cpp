// Task commands: the page's direct access to the `tasks` table. Tasks come
// newest first, at most limit (50 when absent); an update changes status and
// progress only, and an unknown id succeeds.
// Synchronous; run on the main thread, one database call each.
#include "commands/registry.h"
#include "database/database.h"

namespace commands::task {
namespace {

// A new "running" row of type "chat".
Result<int64_t> add_task(const DbHandle& db, const std::string& name) {
  auto id = db->add_task_with_type("chat", name);
  if (!id) return fail("Failed to add task: " + id.error());
  return id;
}

}  // namespace
}  // namespace commands::task

namespace commands {

void register_task_commands(CommandTable& table) {
  using D = database::Database;
  table.add("get_tasks", Kind::sync, db_row(&D::get_tasks, "Failed to get tasks: ", opt<int64_t>("limit")));
  table.add("add_task", Kind::sync, handler(&task::add_task, db, arg<std::string>("name")));
  table.add("update_task", Kind::sync,
            db_row(&D::update_task, "Failed to update task: ", arg<int64_t>("id"), arg<std::string>("status"),
                   arg<int32_t>("progress")));
  table.add("get_active_tasks", Kind::sync, db_row(&D::get_active_tasks, "Failed to get active tasks: "));
}

}  // namespace commands
