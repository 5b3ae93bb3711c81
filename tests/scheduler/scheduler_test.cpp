#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include "database/database.h"
#include "support/temp_home.h"

namespace {

using scheduler::Scheduler;

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::Database::open();
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = *opened;
  }
  void add_task(const std::string& name, const std::string& type, const char* next_run, int enabled = 1) {
    std::string next = next_run ? "'" + std::string(next_run) + "'" : "NULL";
    ASSERT_TRUE(db->execute_raw(
        "INSERT INTO scheduled_tasks (name, task_type, schedule, prompt, enabled, next_run, created_at, "
        "updated_at) VALUES ('" + name + "', '" + type + "', '1h', 'p', " + std::to_string(enabled) + ", " + next +
        ", 't', 't')"));
  }
  std::string start(Scheduler& s) {
    testing::internal::CaptureStderr();
    s.start();
    return testing::internal::GetCapturedStderr();
  }
  testing_support::TempHome home;
  std::shared_ptr<database::Database> db;
};

TEST_F(SchedulerTest, StartsOnceAndWarnsAfter) {
  Scheduler s(db);
  EXPECT_FALSE(s.is_running()) << "a new scheduler is not running";
  EXPECT_EQ(start(s), "[ INFO][scheduler] Started\n");
  EXPECT_TRUE(s.is_running());
  EXPECT_EQ(start(s), "[ WARN][scheduler] Already running\n");
  EXPECT_TRUE(s.is_running());
}

TEST_F(SchedulerTest, OverdueTasksAreCountedAndLeftDue) {
  add_task("past once", "once", "2020-01-01T00:00:00+00:00");
  add_task("past interval", "interval", "2021-06-01T08:00:00+00:00");
  add_task("future", "interval", "2999-01-01T00:00:00+00:00");
  add_task("disabled", "once", "2020-01-01T00:00:00+00:00", 0);
  add_task("never", "once", nullptr);
  Scheduler s(db);
  EXPECT_EQ(start(s), "[ INFO][scheduler] Started\n[ INFO][scheduler] Found 2 overdue tasks on startup, rescheduling...\n");
  auto due = db->get_due_tasks().value();
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].name, "past once");
  EXPECT_EQ(due[0].next_run, "2020-01-01T00:00:00+00:00") << "one-time tasks keep their time";
}

TEST_F(SchedulerTest, ReadFailureIsLoggedAndTheFlagStaysSet) {
  ASSERT_TRUE(db->execute_raw("DROP TABLE scheduled_tasks"));
  Scheduler s(db);
  EXPECT_EQ(start(s),
            "[ INFO][scheduler] Started\n[ERROR][scheduler] Failed to check overdue tasks: no such table: "
            "scheduled_tasks\n");
  EXPECT_TRUE(s.is_running());
}

}  // namespace
