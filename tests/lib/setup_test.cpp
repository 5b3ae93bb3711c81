// The background jobs of the setup step, without a window.
#include "lib/setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "database/database.h"
#include "log_center/log_center.h"
#include "scheduler/scheduler.h"
#include "support/invoke.h"
#include "support/temp_home.h"

namespace {

// The stored log rows, oldest first, once `message` is among them.
std::vector<database::LogEntry> rows_once(database::Database& db, const std::string& message) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto rows = db.get_logs(-1, std::nullopt, std::nullopt).value();
    std::reverse(rows.begin(), rows.end());
    for (const auto& r : rows) {
      if (r.message == message) return rows;
    }
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "never logged: " << message;
      return rows;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int64_t id_of(const std::vector<database::LogEntry>& rows, const std::string& message) {
  for (const auto& r : rows) {
    if (r.message == message) return r.id;
  }
  return -1;
}

TEST(SetupJobs, SchedulerStartsAndTheServerStartFailureIsLogged) {
  testing_support::TempHome home;
  auto db = database::Database::open().value();
  // This binary's only user of the process-wide slots.
  ASSERT_TRUE(log_center::LOG_CENTER.set(std::make_shared<log_center::LogCenter>(db)));
  ASSERT_TRUE(scheduler::SCHEDULER.set(std::make_shared<scheduler::Scheduler>(db)));
  testing_support::TestApp app(home.data_dir());

  const auto started = std::chrono::steady_clock::now();
  lib::start_background_jobs(db, app);
  // No server is stored, so none starts.
  const std::string mcp_line = "Started 0 MCP servers";
  auto rows = rows_once(*db, mcp_line);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500)) << "job B waits first";
  rows = rows_once(*db, "VectorDB initialized");
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "vector_memories.db"));
  rows = rows_once(*db, "Scheduler started");
  ASSERT_NE(id_of(rows, "Started"), -1);
  EXPECT_LT(id_of(rows, "Started"), id_of(rows, "Scheduler started"));
  for (const auto& r : rows) {
    if (r.message == mcp_line) {
      EXPECT_EQ(r.level, "info");
      EXPECT_EQ(r.source, "mcp");
    }
    if (r.message == "Scheduler started") {
      EXPECT_EQ(r.source, "system");
    }
  }
  EXPECT_TRUE(scheduler::SCHEDULER.get()->is_running());

  // Run again, the jobs find the scheduler running: a warning, and the
  // "Scheduler started" line all the same. Without an application-data
  // directory the vector store job ends without a word.
  ASSERT_TRUE(db->clear_logs());
  testing_support::TestApp no_data_dir;
  lib::start_background_jobs(db, no_data_dir);
  rows = rows_once(*db, "Scheduler started");
  ASSERT_NE(id_of(rows, "Already running"), -1);
  EXPECT_LT(id_of(rows, "Already running"), id_of(rows, "Scheduler started"));
  EXPECT_EQ(id_of(rows, "Started"), -1);
  rows = rows_once(*db, mcp_line);
  for (const auto& r : rows) EXPECT_NE(r.source, "vectordb") << r.message;
}

}  // namespace
