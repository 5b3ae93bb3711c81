// The rows the scheduler keeps: scheduled AI tasks and cron records, read by
// column position in table order.
#include <nlohmann/json.hpp>

#include "core/time.h"
#include "database/impl.h"
#include "database/next_run.h"

namespace database {

// Stores scheduled tasks and cron jobs in their two tables, reads them back through the row
// mappers, and converts them to and from JSON. Methods that touch a table take the lock and
// connection together from impl_->locked() and keep them until they return. Adding, editing or
// switching on a task works out its next run from the schedule; the due query later compares that
// stored text with the clock. After a run the caller supplies the next time itself. Cron jobs are
// only stored and listed: no statement here writes their run times.
void to_json(core::OrderedJson& j, const ScheduledTask& t) {
  j = core::OrderedJson::object();
  j["id"] = t.id;
  j["name"] = t.name;
  j["task_type"] = t.task_type;
  j["schedule"] = t.schedule;
  j["prompt"] = t.prompt;
  j["enabled"] = t.enabled;
  j["last_run"] = t.last_run;
  j["next_run"] = t.next_run;
  j["last_result"] = t.last_result;
  j["run_count"] = t.run_count;
  j["created_at"] = t.created_at;
  j["updated_at"] = t.updated_at;
}

void to_json(core::OrderedJson& j, const CronJob& c) {
  j = core::OrderedJson::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["schedule"] = c.schedule;
  j["command"] = c.command;
  j["enabled"] = c.enabled;
  j["last_run"] = c.last_run;
  j["next_run"] = c.next_run;
  j["created_at"] = c.created_at;
  j["updated_at"] = c.updated_at;
}

// Run state and the enabled flag are not part of the input, so they come from the table or from
// the methods below.
void read_json(core::JsonReader& r, ScheduledTaskInput& t) {
  r.record("struct ScheduledTaskInput").no_duplicates();
  r.req("name", t.name).req("task_type", t.task_type).req("schedule", t.schedule).req("prompt", t.prompt);
}

void read_json(core::JsonReader& r, CronJobInput& c) {
  r.record("struct CronJobInput").no_duplicates();
  r.req("name", c.name).req("schedule", c.schedule).req("command", c.command);
}

namespace {

// Shared by the reads below, joined to their clauses at compile time.
#define SELECT_SCHEDULED \
  "SELECT id, name, task_type, schedule, prompt, enabled, last_run, next_run, last_result, " \
  "run_count, created_at, updated_at FROM scheduled_tasks "

// The indexes follow the column list of SELECT_SCHEDULED, and the braces follow the field order of
// ScheduledTask; a new column has to change all three together. Only a stored 1 reads as enabled,
// the same test the due query makes.
ScheduledTask map_scheduled(sql::Row& r) {
  return ScheduledTask{r.i64(0),      r.text(1),     r.text(2),     r.text(3),
                       r.text(4),     r.i32(5) == 1, r.opt_text(6), r.opt_text(7),
                       r.opt_text(8), r.i32(9),      r.text(10),    r.text(11)};
}

// Indexes follow the SELECT in get_cron_jobs, not the task list: enabled is column 4 here and 5
// there.
CronJob map_cron(sql::Row& r) {
  return CronJob{r.i64(0),      r.text(1),     r.text(2), r.text(3), r.i32(4) == 1,
                 r.opt_text(5), r.opt_text(6), r.text(7), r.text(8)};
}

}  // namespace

// Keeps the address, not a copy, so the clock must outlive its use here. The kept-row writer reads
// it too.
void Database::use_clock(core::Clock& clock) { impl_->clock.store(&clock); }

Result<int64_t> Database::add_scheduled_task(const ScheduledTaskInput& input) {
  auto [lock, conn] = impl_->locked();
  // One reading serves both columns: "30m" added at 12:00:00 gets created_at 12:00:00 and next_run
  // 12:30:00.
  const auto at = impl_->clock.load()->now();
  const auto next = calculate_next_run_at(input.task_type, input.schedule, at);
  // An unreadable schedule does not refuse the task; the row goes in with no next run.
  auto r = conn.execute(
      "INSERT INTO scheduled_tasks (name, task_type, schedule, prompt, next_run, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
      input.name, input.task_type, input.schedule, input.prompt, next, core::format_rfc3339_utc(at));
  if (!r) return fail(r.error());
  // Read while the lock is still held, since another insert on this connection would replace the
  // id.
  return conn.last_insert_rowid();
}

Result<std::vector<ScheduledTask>> Database::get_scheduled_tasks() {
  auto [lock, conn] = impl_->locked();
  return conn.query_list<ScheduledTask>(SELECT_SCHEDULED "ORDER BY id DESC",
                                        map_scheduled);
}

Result<std::optional<ScheduledTask>> Database::get_scheduled_task(int64_t id) {
  auto [lock, conn] = impl_->locked();
  return conn.query_opt<ScheduledTask>(SELECT_SCHEDULED "WHERE id = ?1", map_scheduled, id);
}

Result<std::vector<ScheduledTask>> Database::get_due_tasks() {
  auto [lock, conn] = impl_->locked();
  // The bound is inclusive: a next run of 12:30:00 is due at 12:30:00. Reading does not claim a
  // task, so it is returned again until its next_run moves or it is switched off.
  return conn.query_list<ScheduledTask>(
      SELECT_SCHEDULED
          "WHERE enabled = 1 AND next_run IS NOT NULL AND next_run <= ?1 ORDER BY next_run ASC, id ASC",
      map_scheduled, core::format_rfc3339_utc(impl_->clock.load()->now()));
}

Status Database::update_scheduled_task_enabled(int64_t id, bool enabled) {
  auto [lock, conn] = impl_->locked();
  const auto at = impl_->clock.load()->now();
  const std::string now = core::format_rfc3339_utc(at);
  // The old next_run stays in the row; it cannot fire because the due query asks for enabled = 1.
  if (!enabled) {
    return sql::status_of(conn.execute("UPDATE scheduled_tasks SET enabled = 0, updated_at = ?2 WHERE id = ?1", id, now));
  }
  struct Kind {
    std::string type, schedule;
  };
  // Switching on counts afresh from now, as the stored next_run may be long past and would make
  // the task due at once. The lock spans this read and the update, so no edit through this object
  // can change the schedule between them.
  auto row = conn.query_row<Kind>("SELECT task_type, schedule FROM scheduled_tasks WHERE id = ?1",
                                  [](sql::Row& r) { return Kind{r.text(0), r.text(1)}; }, id);
  if (!row) return fail(row.error());
  const auto next = calculate_next_run_at(row->type, row->schedule, at);
  return sql::status_of(conn.execute(
      "UPDATE scheduled_tasks SET enabled = 1, next_run = ?2, updated_at = ?3 WHERE id = ?1", id, next, now));
}

Status Database::update_scheduled_task_run(int64_t id, const std::optional<std::string>& last_result,
                                           const std::optional<std::string>& next_run) {
  auto [lock, conn] = impl_->locked();
  // Counts the run inside SQL, and ?2 gives last_run and updated_at the same instant. An empty
  // last_result clears the previous one, and an empty next_run means the task is not due again
  // until it is given a new time.
  return sql::status_of(conn.execute(
      "UPDATE scheduled_tasks SET last_run = ?2, last_result = ?3, next_run = ?4, run_count = run_count + 1, "
      "updated_at = ?2 WHERE id = ?1",
      id, core::format_rfc3339_utc(impl_->clock.load()->now()), last_result, next_run));
}

Status Database::reschedule_scheduled_task(int64_t id, const std::optional<std::string>& next_run) {
  auto [lock, conn] = impl_->locked();
  // Moves the time without recording a run: last_run, last_result and run_count stay as they were.
  return sql::status_of(conn.execute("UPDATE scheduled_tasks SET next_run = ?2, updated_at = ?3 WHERE id = ?1", id,
                                     next_run, core::format_rfc3339_utc(impl_->clock.load()->now())));
}

Status Database::update_scheduled_task(int64_t id, const ScheduledTaskInput& input) {
  auto [lock, conn] = impl_->locked();
  const auto at = impl_->clock.load()->now();
  // Recalculated on every edit, even one that changes just the name: a "30m" task due at 12:05 and
  // edited at 12:00 moves to 12:30. The enabled flag is untouched, so a task that is off stays
  // off.
  const auto next = calculate_next_run_at(input.task_type, input.schedule, at);
  return sql::status_of(conn.execute(
      "UPDATE scheduled_tasks SET name = ?2, task_type = ?3, schedule = ?4, prompt = ?5, next_run = ?6, "
      "updated_at = ?7 WHERE id = ?1",
      id, input.name, input.task_type, input.schedule, input.prompt, next, core::format_rfc3339_utc(at)));
}

Status Database::delete_scheduled_task(int64_t id) {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(conn.execute("DELETE FROM scheduled_tasks WHERE id = ?1", id));
}

Result<int64_t> Database::add_cron_job(const CronJobInput& input) {
  auto [lock, conn] = impl_->locked();
  // The schedule is stored as given, without being parsed.
  auto r = conn.execute(
      "INSERT INTO cron_jobs (name, schedule, command, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
      input.name, input.schedule, input.command, core::format_rfc3339_utc(impl_->clock.load()->now()));
  if (!r) return fail(r.error());
  return conn.last_insert_rowid();
}

Status Database::update_cron_job_enabled(int64_t id, bool enabled) {
  auto [lock, conn] = impl_->locked();
  // Written as 1 or 0 to match the test in map_cron. Unlike switching on a task, this leaves
  // next_run alone.
  return sql::status_of(conn.execute("UPDATE cron_jobs SET enabled = ?2, updated_at = ?3 WHERE id = ?1", id,
                                     int64_t{enabled ? 1 : 0},
                                     core::format_rfc3339_utc(impl_->clock.load()->now())));
}

Status Database::delete_cron_job(int64_t id) {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(conn.execute("DELETE FROM cron_jobs WHERE id = ?1", id));
}

Result<std::vector<CronJob>> Database::get_cron_jobs() {
  auto [lock, conn] = impl_->locked();
  return conn.query_list<CronJob>(
      "SELECT id, name, schedule, command, enabled, last_run, next_run, created_at, updated_at "
      "FROM cron_jobs ORDER BY id ASC",
      map_cron);
}

}  // namespace database

#undef SELECT_SCHEDULED
