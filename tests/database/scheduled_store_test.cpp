// The scheduled-task and cron-job operations, on a manual clock.
#include <chrono>

#include "core/clock.h"
#include "db_test_util.h"

namespace {

using database::CronJobInput;
using database::ScheduledTask;
using database::ScheduledTaskInput;
using dbtest::must;
using namespace std::chrono_literals;

// The clock starts at 2026-01-01T00:00:00Z.
struct Store : dbtest::Fresh {
  core::ManualClock clock;
  Store() {
    // The database is null when the open failed. Skipping it here lets the test's own assertion
    // report that, instead of a crash in the constructor.
    if (db) db->use_clock(clock);
  }
  // Reads one task back. A missing row is recorded as a failure and answered with an empty task,
  // so the caller's remaining checks still run instead of value() throwing.
  ScheduledTask task(int64_t id) {
    auto t = must(db->get_scheduled_task(id));
    EXPECT_TRUE(t.has_value()) << id;
    return t.value_or(ScheduledTask{});
  }
  // Adds a task with the fixed prompt "p" and returns its id. The name comes last here so that it
  // can default, while ScheduledTaskInput takes it first.
  int64_t add(const char* type, const char* schedule, const char* name = "t") {
    return must(db->add_scheduled_task(ScheduledTaskInput{name, type, schedule, "p"}));
  }
};

// The next run is worked out from the schedule and the clock at the moment of the write. A
// schedule that gives no time is stored all the same, with an empty next run.
TEST(ScheduledStore, AddUpdateAndDefaults) {
  Store s;
  ASSERT_TRUE(s.db);
  const int64_t id = s.add("interval", "30m", "news");
  ScheduledTask t = s.task(id);
  EXPECT_EQ(t.name, "news");
  EXPECT_EQ(t.prompt, "p");
  EXPECT_TRUE(t.enabled);
  EXPECT_EQ(t.run_count, 0);
  EXPECT_EQ(t.last_run, std::nullopt);
  EXPECT_EQ(t.last_result, std::nullopt);
  // 30 minutes after the clock's start at 00:00.
  EXPECT_EQ(t.next_run, "2026-01-01T00:30:00+00:00");
  EXPECT_EQ(t.created_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(t.updated_at, t.created_at);

  const int64_t weekly = s.add("weekly", "every monday");
  EXPECT_EQ(s.task(weekly).next_run, std::nullopt) << "stored, never due";
  const int64_t tomorrow = s.add("once", "tomorrow");
  EXPECT_EQ(s.task(tomorrow).next_run, std::nullopt);
  const int64_t minus = s.add("interval", "-5m");
  EXPECT_EQ(s.task(minus).next_run, std::nullopt) << "a negative amount would be due at every pass";

  // Update recomputes from the moment of the update and keeps enabled and
  // the run record, also for a disabled task.
  must(s.db->update_scheduled_task_run(id, std::string("r"), std::string("2026-01-01T00:30:00+00:00")));
  must(s.db->update_scheduled_task_enabled(id, false));
  // Moves the clock so that the update's own moment shows: 00:10 plus 2 hours gives the 02:10
  // expected below, where counting from the add would give 02:00.
  s.clock.advance(10min);
  must(s.db->update_scheduled_task(id, ScheduledTaskInput{"renamed", "cron", "every 2 hours", "q"}));
  t = s.task(id);
  EXPECT_EQ(t.name, "renamed");
  EXPECT_EQ(t.task_type, "cron");
  EXPECT_EQ(t.prompt, "q");
  EXPECT_EQ(t.next_run, "2026-01-01T02:10:00+00:00");
  EXPECT_FALSE(t.enabled);
  EXPECT_EQ(t.run_count, 1);
  EXPECT_EQ(t.last_result, "r");
  EXPECT_EQ(t.updated_at, "2026-01-01T00:10:00+00:00");

  // Enabling works the time out again from the stored "-5m", which still gives none. The call
  // itself succeeds.
  must(s.db->update_scheduled_task_enabled(minus, true));
  EXPECT_EQ(s.task(minus).next_run, std::nullopt);
  // Counted from 00:10 on the clock, 5 minutes give 00:15.
  must(s.db->update_scheduled_task(minus, ScheduledTaskInput{"t", "interval", "5m", "p"}));
  EXPECT_EQ(s.task(minus).next_run, "2026-01-01T00:15:00+00:00") << "readable again once edited";

  must(s.db->delete_scheduled_task(id));
  // A missing task is not an error: must unwraps a successful result that holds an empty optional.
  EXPECT_EQ(must(s.db->get_scheduled_task(id)), std::nullopt);
  EXPECT_TRUE(s.db->delete_scheduled_task(id)) << "deleting a missing id succeeds";
}

// Follows which call may touch which field: a run writes the run record and the next run,
// switching on recomputes the next run, switching off leaves it, and rescheduling moves only the
// time.
TEST(ScheduledStore, EnablingAndRunBookkeeping) {
  Store s;
  ASSERT_TRUE(s.db);
  const int64_t once = s.add("once", "2025-12-31T08:00:00+08:00");
  // 08:00 at offset +08:00 is 00:00 UTC on the same day. That is a day before the clock's start,
  // and a past time is stored as it is.
  EXPECT_EQ(s.task(once).next_run, "2025-12-31T00:00:00+00:00");
  // The empty last argument clears the next run, as for a task with nothing left to do. The run is
  // counted and stamped with the clock's 00:00.
  must(s.db->update_scheduled_task_run(once, std::string("done"), std::nullopt));
  s.clock.advance(1h);
  must(s.db->update_scheduled_task_enabled(once, false));
  ScheduledTask t = s.task(once);
  EXPECT_FALSE(t.enabled);
  EXPECT_EQ(t.next_run, std::nullopt) << "disabling leaves next_run as it was";
  EXPECT_EQ(t.updated_at, "2026-01-01T01:00:00+00:00");
  // Nothing but the schedule is left to work from, because the run above cleared the next run.
  must(s.db->update_scheduled_task_enabled(once, true));
  t = s.task(once);
  EXPECT_TRUE(t.enabled);
  EXPECT_EQ(t.next_run, "2025-12-31T00:00:00+00:00") << "the past time again: due at the next pass";
  // Still the hour of the run, though the clock now stands at 01:00: switching a task off and on
  // is not a run.
  EXPECT_EQ(t.last_run, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(t.last_result, "done");
  EXPECT_EQ(t.run_count, 1);

  // Added at 01:00, so its first run falls at 02:00.
  const int64_t hourly = s.add("interval", "1h");
  must(s.db->update_scheduled_task_enabled(hourly, false));
  EXPECT_EQ(s.task(hourly).next_run, "2026-01-01T02:00:00+00:00") << "disabling keeps next_run";
  s.clock.advance(5min);
  must(s.db->update_scheduled_task_enabled(hourly, true));
  // The clock stands at 01:05, and one hour on is 02:05.
  EXPECT_EQ(s.task(hourly).next_run, "2026-01-01T02:05:00+00:00") << "from now, not from the stored value";

  must(s.db->reschedule_scheduled_task(once, std::string("2026-02-01T00:00:00+00:00")));
  t = s.task(once);
  EXPECT_EQ(t.next_run, "2026-02-01T00:00:00+00:00");
  EXPECT_EQ(t.run_count, 1) << "moving the time counts no run";
  EXPECT_EQ(t.last_result, "done");
  EXPECT_EQ(t.last_run, "2026-01-01T00:00:00+00:00");

  // Enabling has to find the row, whose schedule gives the next run, so a missing id is an error.
  // Disabling, recording a run and editing succeed below without matching a row.
  auto missing = s.db->update_scheduled_task_enabled(999, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Query returned no rows");
  EXPECT_TRUE(s.db->update_scheduled_task_enabled(999, false));
  EXPECT_TRUE(s.db->update_scheduled_task_run(999, std::nullopt, std::nullopt));
  EXPECT_TRUE(s.db->update_scheduled_task(999, ScheduledTaskInput{"a", "once", "b", "c"}));
}

TEST(ScheduledStore, DueTasksAtNowInTimeThenIdOrder) {
  Store s;
  ASSERT_TRUE(s.db);
  // Two tasks that share a time, added in reverse name order, one at now
  // exactly, one just after now, one switched on with a stored 2.
  const int64_t b = s.add("interval", "1m", "b");
  // Has the same next run as the task before it but a higher id, so the expected order b, a tells
  // sorting by id from sorting by name.
  const int64_t a = s.add("interval", "1m", "a");
  const int64_t early = s.add("interval", "30s", "early");
  // Due at 00:01:01, one second after the moment the test asks about, so it must not be listed.
  s.add("interval", "61s", "later");
  const int64_t two = s.add("interval", "1s", "two");
  // Goes through raw SQL because the enabling call takes a boolean and could not store a 2. With a
  // next run of 00:00:01 this task would head the list if it counted as enabled.
  must(s.db->execute_raw("UPDATE scheduled_tasks SET enabled = 2 WHERE id = " + std::to_string(two)));
  EXPECT_FALSE(s.task(two).enabled) << "only a stored 1 reads as enabled";

  // Now is 00:01:00, exactly the next run of a and b, so the comparison has to include the present
  // moment.
  s.clock.advance(1min);
  std::vector<int64_t> due;
  for (const auto& t : must(s.db->get_due_tasks())) due.push_back(t.id);
  EXPECT_EQ(due, (std::vector<int64_t>{early, b, a})) << "oldest next run first, then ascending id";
}

// Both schedules here are ordinary cron texts, yet no run time is derived from them: last_run and
// next_run stay empty.
TEST(ScheduledStore, CronJobsAreOnlyKept) {
  Store s;
  ASSERT_TRUE(s.db);
  const int64_t first = must(s.db->add_cron_job(CronJobInput{"a", "0 * * * *", "echo a"}));
  // Gives the second job a later creation time, and lets the disabling below leave an updated_at
  // that differs from the first job's creation.
  s.clock.advance(1s);
  const int64_t second = must(s.db->add_cron_job(CronJobInput{"b", "@daily", "echo b"}));
  must(s.db->update_cron_job_enabled(first, false));
  auto jobs = must(s.db->get_cron_jobs());
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, first) << "oldest first";
  EXPECT_FALSE(jobs[0].enabled);
  EXPECT_EQ(jobs[0].updated_at, "2026-01-01T00:00:01+00:00");
  EXPECT_TRUE(jobs[1].enabled);
  for (const auto& j : jobs) {
    EXPECT_EQ(j.last_run, std::nullopt);
    EXPECT_EQ(j.next_run, std::nullopt);
  }
  must(s.db->update_cron_job_enabled(first, true));
  must(s.db->delete_cron_job(second));
  jobs = must(s.db->get_cron_jobs());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0].enabled);
}

TEST(ScheduledStore, InputTexts) {
  struct Case {
    const char* json;
    // Null means that the text has to read without an error.
    const char* error;
  };
  const Case tasks[] = {
      {R"({"name":"n","task_type":"once","schedule":"s","prompt":"p","extra":1})", nullptr},
      {R"({"task_type":"once","schedule":"s","prompt":"p"})", "missing field `name`"},
      {R"({"name":"n","task_type":"once","schedule":"s"})", "missing field `prompt`"},
      {R"({"name":"n","name":"m","task_type":"once","schedule":"s","prompt":"p"})", "duplicate field `name`"},
      {R"({"name":"n","task_type":1,"schedule":"s","prompt":"p"})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"n","task_type":"once","schedule":null,"prompt":"p"})", "invalid type: null, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct ScheduledTaskInput"},
  };
  for (const auto& c : tasks) {
    auto r = core::read_json_text<ScheduledTaskInput>(c.json);
    if (c.error) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    } else {
      ASSERT_TRUE(r) << c.json << ": " << r.error();
      EXPECT_EQ(r->name, "n");
    }
  }
  const Case jobs[] = {
      {R"({"name":"n","schedule":"s","command":"c"})", nullptr},
      {R"({"name":"n","schedule":"s"})", "missing field `command`"},
      {R"({"name":"n","schedule":"s","command":"c","command":"d"})", "duplicate field `command`"},
  };
  for (const auto& c : jobs) {
    auto r = core::read_json_text<CronJobInput>(c.json);
    if (c.error) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    } else {
      // An expectation is enough here, since the result is not used afterwards.
      EXPECT_TRUE(r) << c.json;
    }
  }
}

}  // namespace
