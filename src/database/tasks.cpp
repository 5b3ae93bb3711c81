// Task rows: the history of work run for the user, created and closed by the
// task registry. Nothing here deletes rows.
#include <nlohmann/json.hpp>

#include "core/time.h"
#include "database/impl.h"

namespace database {

// Starts from a fresh object, so keys that j held before cannot survive beside the new ones.
void to_json(core::OrderedJson& j, const Task& t) {
  j = core::OrderedJson::object();
  j["id"] = t.id;
  j["task_type"] = t.task_type;
  j["name"] = t.name;
  j["status"] = t.status;
  j["progress"] = t.progress;
  j["result"] = t.result;
  j["error"] = t.error;
  j["started_at"] = t.started_at;
  j["completed_at"] = t.completed_at;
  j["created_at"] = t.created_at;
}

namespace {

// Shared by the reads below, joined to their clauses at compile time.
#define SELECT_COLUMNS \
  "SELECT id, COALESCE(task_type, 'chat'), name, status, progress, result, error, started_at, " \
  "completed_at, created_at\n"
// A task's failure, the same for one row and for those left running.
#define FAIL_SET "UPDATE tasks SET status = 'error', error = ?1, completed_at = ?2 "

// Reads by position: the indexes must follow the order of SELECT_COLUMNS, and the braces the field
// order of Task. The COALESCE in that list lets column 1 be read as a plain text even where
// task_type is NULL.
Task map_task(sql::Row& r) {
  return Task{r.i64(0),      r.text(1),     r.text(2),     r.text(3),     r.i32(4),
              r.opt_text(5), r.opt_text(6), r.opt_text(7), r.opt_text(8), r.text(9)};
}

}  // namespace

// The lock is held until return, so no other insert through it can slip in between the INSERT and
// last_insert_rowid. Binding ?3 twice gives started_at and created_at the same instant.
Result<int64_t> Database::add_task_with_type(const std::string& task_type, const std::string& name) {
  auto [lock, conn] = impl_->locked();
  auto r = conn.execute(
      "INSERT INTO tasks (task_type, name, status, started_at, created_at) "
      "VALUES (?1, ?2, 'running', ?3, ?3)",
      task_type, name, core::now_rfc3339());
  if (!r) return fail(r.error());
  return conn.last_insert_rowid();
}

Result<std::vector<Task>> Database::get_tasks(std::optional<int64_t> limit) {
  auto [lock, conn] = impl_->locked();
  // Newest first by id. Without a limit 50 rows are read; a limit of 0 gives none, and SQLite
  // takes a negative one as no limit.
  return conn.query_list<Task>(SELECT_COLUMNS "FROM tasks ORDER BY id DESC LIMIT ?1",
                               map_task, limit.value_or(50));
}

Status Database::update_task(int64_t id, const std::string& status, int32_t progress) {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(
      conn.execute("UPDATE tasks SET status = ?1, progress = ?2 WHERE id = ?3", status, progress, id));
}

// NULLIF clears the error only when it equals kLeftRunningText. A task that fail_running_tasks
// closed and that finishes after all thus loses that mark, while any other error text stays.
Status Database::complete_task(int64_t id, const std::string& result) {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(conn.execute(
      "UPDATE tasks SET status = 'completed', progress = 100, result = ?1, completed_at = ?2, "
      "error = NULLIF(error, ?4) WHERE id = ?3",
      result, core::now_rfc3339(), id, kLeftRunningText));
}

Status Database::fail_task(int64_t id, const std::string& error) {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(
      conn.execute(FAIL_SET "WHERE id = ?3", error, core::now_rfc3339(), id));
}

Result<std::vector<Task>> Database::get_active_tasks() {
  auto [lock, conn] = impl_->locked();
  return conn.query_list<Task>(
      SELECT_COLUMNS "FROM tasks WHERE status = 'running' ORDER BY id DESC", map_task);
}

// One statement closes every row still 'running' with the same text and time. Progress is not
// touched, so a row at 40 stays at 40.
Result<uint64_t> Database::fail_running_tasks() {
  auto [lock, conn] = impl_->locked();
  return conn.execute(FAIL_SET "WHERE status = 'running'", kLeftRunningText, core::now_rfc3339());
}

}  // namespace database

#undef SELECT_COLUMNS
#undef FAIL_SET
