#include "commands/task.h"

#include "commands/registry.h"

namespace commands::task {

Result<std::vector<database::Task>> get_tasks(const DbHandle& db, std::optional<int64_t> limit) {
  auto rows = db->get_tasks(limit);
  if (!rows) return fail("Failed to get tasks: " + rows.error());
  return rows;
}

Result<int64_t> add_task(const DbHandle& db, const std::string& name) {
  auto id = db->add_task_with_type("chat", name);
  if (!id) return fail("Failed to add task: " + id.error());
  return id;
}

Status update_task(const DbHandle& db, int64_t id, const std::string& status, int32_t progress) {
  auto s = db->update_task(id, status, progress);
  if (!s) return fail("Failed to update task: " + s.error());
  return {};
}

Result<std::vector<database::Task>> get_active_tasks(const DbHandle& db) {
  auto rows = db->get_active_tasks();
  if (!rows) return fail("Failed to get active tasks: " + rows.error());
  return rows;
}

}  // namespace commands::task

namespace commands {

void register_task_commands(CommandTable& table) {
  using namespace task;
  table.add("get_tasks", Kind::sync, handler(&get_tasks, db, opt<int64_t>("limit")));
  table.add("add_task", Kind::sync, handler(&add_task, db, arg<std::string>("name")));
  table.add("update_task", Kind::sync,
            handler(&update_task, db, arg<int64_t>("id"), arg<std::string>("status"), arg<int32_t>("progress")));
  table.add("get_active_tasks", Kind::sync, handler(&get_active_tasks, db));
}

}  // namespace commands
