// Cron records: kept and listed for the scheduled-tasks page; nothing runs
// them. Synchronous; run on the main thread.
#include "commands/registry.h"
#include "database/database.h"

namespace commands {

void register_cron_commands(CommandTable& table) {
  using D = database::Database;
  table.add("get_cron_jobs", Kind::sync, db_row(&D::get_cron_jobs, "Failed to get cron jobs: "));
  table.add("add_cron_job", Kind::sync,
            db_row(&D::add_cron_job, "Failed to add cron job: ", arg<database::CronJobInput>("input")));
  table.add("update_cron_job_enabled", Kind::sync,
            db_row(&D::update_cron_job_enabled, "Failed to update cron job: ", arg<int64_t>("id"),
                   arg<bool>("enabled")));
  table.add("delete_cron_job", Kind::sync,
            db_row(&D::delete_cron_job, "Failed to delete cron job: ", arg<int64_t>("id")));
}

}  // namespace commands
