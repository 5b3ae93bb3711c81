// brain_todos, brain_interests and brain_skills.
#include "core/time.h"
#include "database/brain_rows.h"

namespace database {

namespace {

BrainTodo todo_row(sql::Row& r) {
  return BrainTodo{r.i64(0),      r.text(1),     r.opt_text(2), r.i32(3), r.text(4),
                   r.opt_text(5), r.opt_text(6), r.text(7),     r.opt_text(8)};
}

// The pending list does not select due_at.
BrainTodo pending_row(sql::Row& r) {
  return BrainTodo{r.i64(0),      r.text(1),     r.opt_text(2), r.i32(3),    r.text(4),
                   r.opt_text(5), r.opt_text(6), r.text(7),     std::nullopt};
}

// Source and weight are read as plain values because the query has already replaced NULL in either
// column.
BrainInterest interest_row(sql::Row& r) {
  return BrainInterest{r.i64(0), r.text(1), r.text(2), r.i32(3), r.opt_text(4), r.text(5), r.f64(6)};
}

BrainSkill skill_row(sql::Row& r) {
  return BrainSkill{r.i64(0), r.text(1), r.opt_text(2), r.text(3), r.i32(4) == 1, r.text(5)};
}

}  // namespace

// ---- Todos -----------------------------------------------------------------

Result<std::vector<BrainTodo>> Database::get_brain_todos() {
  auto [lock, conn] = impl_->locked();
  return conn.query_list<BrainTodo>(
      "SELECT id, title, description, priority, status, source, todo_type, created_at, due_at "
      "FROM brain_todos ORDER BY priority DESC, created_at DESC",
      todo_row);
}

// The insert names neither status nor due_at, so the table's defaults fill them, and the default
// status decides whether get_pending_ai_todos lists the new row.
Result<int64_t> Database::add_brain_todo(const std::string& title, int32_t priority,
                                         const std::optional<std::string>& source,
                                         const std::optional<std::string>& todo_type,
                                         const std::optional<std::string>& description) {
  auto [lock, conn] = impl_->locked();
  auto r = conn.execute(
      "INSERT INTO brain_todos (title, priority, source, todo_type, description, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      title, priority, source, todo_type.value_or("general"), description, core::now_rfc3339());
  return brain::inserted(conn, r);
}

Status Database::update_brain_todo(int64_t id, const std::string& status) {
  auto [lock, conn] = impl_->locked();
  std::optional<std::string> completed_at;
  if (status == "completed") completed_at = core::now_rfc3339();
  return sql::status_of(conn.execute(
      "UPDATE brain_todos SET status = ?1, completed_at = ?2 WHERE id = ?3", status, completed_at, id));
}

Status Database::delete_brain_todo(int64_t id) {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(conn.execute("DELETE FROM brain_todos WHERE id = ?1", id));
}

Result<std::vector<BrainTodo>> Database::get_pending_ai_todos() {
  auto [lock, conn] = impl_->locked();
  return conn.query_list<BrainTodo>(
      "SELECT id, title, description, priority, status, source, todo_type, created_at "
      "FROM brain_todos WHERE status = 'pending' ORDER BY priority DESC, created_at ASC",
      pending_row);
}

// ---- Interests -------------------------------------------------------------

Result<std::vector<BrainInterest>> Database::get_brain_interests() {
  auto [lock, conn] = impl_->locked();
  return conn.query_list<BrainInterest>(
      "SELECT id, category, name, level, notes, COALESCE(source, 'manual'), "
      "COALESCE(ai_weight, 1.0) FROM brain_interests ORDER BY ai_weight DESC, level DESC",
      interest_row);
}

// The insert leaves out ai_weight, so the column's default applies, and get_brain_interests
// reports 1.0 if that is NULL. Use add_brain_interest_with_source to choose the weight.
Result<int64_t> Database::add_brain_interest(const std::string& category, const std::string& name,
                                             int32_t level, const std::string& source) {
  auto [lock, conn] = impl_->locked();
  auto r = conn.execute(
      "INSERT INTO brain_interests (category, name, level, source, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      category, name, level, source, core::now_rfc3339());
  return brain::inserted(conn, r);
}

Result<int64_t> Database::add_brain_interest_with_source(const std::string& category,
                                                         const std::string& name, int32_t level,
                                                         const std::string& source,
                                                         double ai_weight) {
  auto [lock, conn] = impl_->locked();
  auto r = conn.execute(
      "INSERT INTO brain_interests (category, name, level, source, ai_weight, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      category, name, level, source, ai_weight, core::now_rfc3339());
  return brain::inserted(conn, r);
}

// Notes are overwritten even when absent: nullopt stores NULL, so a caller changing only the name
// or level must pass the present notes again. Category, source and ai_weight stay as they were.
Status Database::update_brain_interest(int64_t id, const std::string& name, int32_t level,
                                       const std::optional<std::string>& notes) {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(conn.execute(
      "UPDATE brain_interests SET name = ?1, level = ?2, notes = ?3 WHERE id = ?4", name, level,
      notes, id));
}

// Also stamps last_mentioned_at, so each change of weight counts as a mention;
// update_brain_interest leaves that time alone.
Status Database::update_interest_ai_weight(int64_t id, double weight) {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(conn.execute(
      "UPDATE brain_interests SET ai_weight = ?1, last_mentioned_at = ?2 WHERE id = ?3", weight,
      core::now_rfc3339(), id));
}

Status Database::delete_brain_interest(int64_t id) {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(conn.execute("DELETE FROM brain_interests WHERE id = ?1", id));
}

// ---- Brain skills ----------------------------------------------------------

Result<std::vector<BrainSkill>> Database::get_brain_skills() {
  auto [lock, conn] = impl_->locked();
  return conn.query_list<BrainSkill>(
      "SELECT id, name, description, COALESCE(category, 'general'), enabled, installed_at "
      "FROM brain_skills ORDER BY installed_at DESC",
      skill_row);
}

// Whether a new skill starts enabled is up to the table's default, as the insert does not name
// that column; call toggle_brain_skill to set it explicitly.
Result<int64_t> Database::add_brain_skill(const std::string& name,
                                          const std::optional<std::string>& description,
                                          const std::string& category) {
  auto [lock, conn] = impl_->locked();
  auto r = conn.execute(
      "INSERT INTO brain_skills (name, description, category, installed_at) VALUES (?1, ?2, ?3, ?4)",
      name, description, category, core::now_rfc3339());
  return brain::inserted(conn, r);
}

Status Database::toggle_brain_skill(int64_t id, bool enabled) {
  auto [lock, conn] = impl_->locked();
  // Writes exactly 1 or 0, matching skill_row, which takes 1 as enabled and any other number as
  // disabled.
  return sql::status_of(conn.execute("UPDATE brain_skills SET enabled = ?1 WHERE id = ?2",
                                  static_cast<int64_t>(enabled ? 1 : 0), id));
}

// To SQLite, a DELETE that matches no row is a successful statement, not an error.
Status Database::delete_brain_skill(int64_t id) {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(conn.execute("DELETE FROM brain_skills WHERE id = ?1", id));
}

}  // namespace database
