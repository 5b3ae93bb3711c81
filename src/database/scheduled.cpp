// The rows the scheduler keeps: scheduled AI tasks and cron records, read by
// column position in table order.
#include <nlohmann/json.hpp>

#include "core/time.h"
#include "database/impl.h"

namespace database {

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

namespace {

// Shared by the reads below, joined to their clauses at compile time.
#define SELECT_SCHEDULED \
  "SELECT id, name, task_type, schedule, prompt, enabled, last_run, next_run, last_result, " \
  "run_count, created_at, updated_at FROM scheduled_tasks "

ScheduledTask map_scheduled(sql::Row& r) {
  return ScheduledTask{r.i64(0),      r.text(1),     r.text(2),     r.text(3),
                       r.text(4),     r.i32(5) == 1, r.opt_text(6), r.opt_text(7),
                       r.opt_text(8), r.i32(9),      r.text(10),    r.text(11)};
}

CronJob map_cron(sql::Row& r) {
  return CronJob{r.i64(0),      r.text(1),     r.text(2), r.text(3), r.i32(4) == 1,
                 r.opt_text(5), r.opt_text(6), r.text(7), r.text(8)};
}

}  // namespace

Result<std::vector<ScheduledTask>> Database::get_scheduled_tasks() {
  auto [lock, conn] = impl_->locked();
  return conn.query_list<ScheduledTask>(SELECT_SCHEDULED "ORDER BY id DESC",
                                        map_scheduled);
}

Result<std::vector<ScheduledTask>> Database::get_due_tasks() {
  auto [lock, conn] = impl_->locked();
  return conn.query_list<ScheduledTask>(
      SELECT_SCHEDULED
          "WHERE enabled = 1 AND next_run IS NOT NULL AND next_run <= ?1 ORDER BY next_run ASC",
      map_scheduled, core::now_rfc3339());
}

Result<std::vector<CronJob>> Database::get_cron_jobs() {
  auto [lock, conn] = impl_->locked();
  return conn.query_list<CronJob>(
      "SELECT id, name, schedule, command, enabled, last_run, next_run, created_at, updated_at "
      "FROM cron_jobs ORDER BY id ASC",
      map_cron);
}

}  // namespace database
