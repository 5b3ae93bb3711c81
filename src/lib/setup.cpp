/*
 * Brings the services up in dependency order and then starts the slow work in the background.
 * setup_services opens the database first, because the later steps are handed it through the
 * router, and returns early only when that open fails. start_background_jobs queues its jobs and
 * returns at once, so their outcome reaches the log and not the caller.
 */
#include "lib/setup.h"

#include <chrono>
#include <memory>

#include "commands/init.h"
#include "config/config.h"
#include "core/runtime.h"
#include "core/services.h"
#include "database/database.h"
#include "lib/router.h"
#include "lib/services.h"
#include "lib/tray.h"
#include "log_center/log_center.h"
#include "mcp/mcp.h"
#include "platform/shell.h"
#include "scheduler/scheduler.h"
#include "task_manager/task_manager.h"
#include "vectordb/vectordb.h"

namespace lib {

using log_center::LogSource;

void start_background_jobs(const std::shared_ptr<database::Database>& db, platform::AppHandle& app) {
  // A: the scheduler. Its start reads the database, so it runs on the pool.
  core::spawn_blocking([] {
    if (auto* s = scheduler::SCHEDULER.get()) s->start();
    log_center::log_info(LogSource::system, "Scheduler started");
  });

  // B: the enabled MCP servers, half a second later.
  platform::AppHandle* app_ptr = &app;
  // The timer callback only passes the work on to the blocking pool, so starting servers does not
  // hold up the runtime. The captured db keeps the database alive until then; app is a bare
  // pointer and must outlive the jobs.
  core::run_after(std::chrono::milliseconds(500), [db, app_ptr] {
    core::spawn_blocking([db, app_ptr] {
      auto started = mcp::start_enabled_mcp_servers(db, app_ptr);
      if (started) {
        log_center::log_info(LogSource::mcp, "Started " + std::to_string(*started) + " MCP servers");
      } else {
        log_center::log_error(LogSource::mcp, "Failed to start MCP servers: " + started.error());
      }
    });
  });

  // C: the vector store in the application-data directory; without one the
  // store stays closed and nothing is logged.
  core::spawn_blocking([app_ptr] {
    auto dir = app_ptr->app_data_dir();
    if (!dir) return;
    if (auto s = vectordb::init_vector_db(*dir, vectordb::kDimension); s) {
      log_center::log_info(LogSource::vectordb, "VectorDB initialized");
    } else {
      log_center::log_error(LogSource::vectordb, "Failed to initialize VectorDB: " + s.error());
    }
  });
}

Status setup_services(Router& router, platform::AppHandle& app) {
  config::remove_stale_temp_files();
  auto opened = database::Database::open();
  if (!opened) return fail(database::init_failure_message(opened.error()));
  router.set_database(*opened);

  core::Services& services = router.services();
  // Stop steps run in reverse order, so registering this one before "mcp servers" lets the servers
  // stop while the database still takes writes.
  add_database_stop(services, router.database());
  log_center::install(services, router.database());
  task_manager::end_tasks_left_running(router.database(), services);
  commands::init::init_default_data(router.database());
  // Must come before start_background_jobs, whose first job reads this slot and skips the start
  // when it is empty.
  scheduler::SCHEDULER.set(services, std::make_shared<scheduler::Scheduler>(router.database()));
  services.add_stop_step("mcp servers", kMcpStopBound, [] { mcp::stop_all_mcp_servers(); });

  start_background_jobs(router.database(), app);
  return {};
}

}  // namespace lib
