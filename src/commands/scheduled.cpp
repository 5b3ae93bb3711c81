// Scheduler commands that only read storage: the cron records and the one
// scheduler setting. The scheduled-task commands join this area with the
// scheduler. Synchronous; run on the main thread.
#include <nlohmann/json.hpp>

#include "ai_client_factory/ai_client_factory.h"
#include "commands/registry.h"
#include "database/database.h"

namespace commands::scheduled {
namespace {

struct SchedulerConfig {
  bool allow_ai_schedule = true;
};
void to_json(core::OrderedJson& j, const SchedulerConfig& c) {
  j = core::OrderedJson{{"allow_ai_schedule", c.allow_ai_schedule}};
}

SchedulerConfig get_scheduler_config(const DbHandle& db) {
  return {ai_client_factory::read_allow_ai_schedule(*db)};
}

}  // namespace
}  // namespace commands::scheduled

namespace commands {

void register_scheduled_commands(CommandTable& table) {
  using namespace scheduled;
  table.add("get_cron_jobs", Kind::sync, db_row(&database::Database::get_cron_jobs, "Failed to get cron jobs: "));
  table.add("get_scheduler_config", Kind::sync, handler(&get_scheduler_config, db));
}

}  // namespace commands
