// Task rows and the scheduler's rows.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "db_test_util.h"

namespace {

using dbtest::Fresh;
using dbtest::ids_of;
using dbtest::must;

TEST(Tasks, Lifecycle) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  auto id = must(db.add_task_with_type("scheduled", "daily news"));
  // auto makes t a copy of the element, so it outlives the temporary list it came from.
  auto t = must(db.get_tasks(std::nullopt)).at(0);
  EXPECT_EQ(t.id, id);
  EXPECT_EQ(t.task_type, "scheduled");
  EXPECT_EQ(t.status, "running");
  EXPECT_EQ(t.progress, 0);
  EXPECT_EQ(t.result, std::nullopt);
  EXPECT_EQ(t.error, std::nullopt);
  EXPECT_EQ(t.completed_at, std::nullopt);
  ASSERT_TRUE(t.started_at);
  // A task counts as started the moment it is added: status "running", and one stamp for both
  // columns.
  EXPECT_EQ(*t.started_at, t.created_at);
  dbtest::expect_now_stamp(t.created_at);

  // Every step, with the fields it must leave alone.
  must(db.update_task(id, "odd-status", 250));
  t = must(db.get_tasks(1)).at(0);
  EXPECT_EQ(t.status, "odd-status");
  EXPECT_EQ(t.progress, 250) << "stored unchecked";

  // Completion sets status, progress, result and the end stamp in one call, and its 100 replaces
  // the 250 stored before.
  must(db.complete_task(id, "done well"));
  t = must(db.get_tasks(1)).at(0);
  EXPECT_EQ(t.status, "completed");
  EXPECT_EQ(t.progress, 100);
  EXPECT_EQ(t.result, "done well");
  ASSERT_TRUE(t.completed_at);
  dbtest::expect_now_stamp(*t.completed_at);
  // Kept as a copy because t is overwritten by the later reads.
  const auto completed_at = *t.completed_at;

  // The pause makes the second end stamp strictly later than the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A finished task can be set running again; nothing ties the status to the one before it. The 40
  // is there so that the failure can be seen to leave it alone.
  must(db.update_task(id, "running", 40));
  must(db.fail_task(id, "later failure"));
  t = must(db.get_tasks(1)).at(0);
  EXPECT_EQ(t.status, "error");
  EXPECT_EQ(t.progress, 40) << "a failure keeps the progress";
  EXPECT_EQ(t.result, "done well") << "and the earlier result";
  EXPECT_EQ(t.error, "later failure");
  // A failure stamps the end time too, replacing the one from the earlier completion.
  EXPECT_GT(*t.completed_at, completed_at);
  EXPECT_EQ(*t.started_at, t.created_at);

  must(db.complete_task(id, "second result"));
  t = must(db.get_tasks(1)).at(0);
  EXPECT_EQ(t.status, "completed");
  EXPECT_EQ(t.error, "later failure") << "the earlier error stays";

  // All three calls accept an id with no row and add nothing, as the count of 1 afterwards shows.
  for (int64_t missing : {int64_t{0}, int64_t{424242}}) {
    must(db.update_task(missing, "x", 1));
    must(db.complete_task(missing, "x"));
    must(db.fail_task(missing, "x"));
  }
  EXPECT_EQ(must(db.get_tasks(std::nullopt)).size(), 1u);

  // t was read after the second completion, so the expected text holds the new result next to the
  // older error. The key order is compared too.
  core::OrderedJson j = t;
  EXPECT_EQ(j.dump(), "{\"id\":" + std::to_string(id) +
                          ",\"task_type\":\"scheduled\",\"name\":\"daily news\",\"status\":"
                          "\"completed\",\"progress\":100,\"result\":\"second result\",\"error\":"
                          "\"later failure\",\"started_at\":\"" +
                          *t.started_at + "\",\"completed_at\":\"" + *t.completed_at +
                          "\",\"created_at\":\"" + t.created_at + "\"}");
}

// A row a later copy ended as interrupted while this run still ran it: the
// run's own end decides. Completing it drops the interruption (an ordinary
// earlier error stays, above); failing it says why it failed.
TEST(Tasks, AnEndAfterAnInterruption) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  const int64_t done = must(db.add_task_with_type("chat", "done")), failed = must(db.add_task_with_type("chat", "failed"));
  // The call returns how many rows it ended. Both tasks are still in the "running" state they were
  // added with, hence 2.
  EXPECT_EQ(must(db.fail_running_tasks()), 2u);
  // A limit of -1 lists all rows, so both are checked for the interruption text.
  for (const auto& t : must(db.get_tasks(-1))) EXPECT_EQ(t.error, database::kLeftRunningText) << t.name;

  must(db.complete_task(done, "reply"));
  must(db.fail_task(failed, "模型请求失败"));
  struct Want {
    int64_t id;
    const char* status;
    std::optional<std::string> result, error;
  };
  // For the completed task the interruption text must be gone and error absent. For the failed one
  // the new message replaces it, and there is still no result.
  const Want wants[] = {{done, "completed", "reply", std::nullopt}, {failed, "error", std::nullopt, "模型请求失败"}};
  auto rows = must(db.get_tasks(-1));
  for (const auto& w : wants) {
    // Rows are found by id, so the check does not depend on the order of the list. The end() check
    // must come before the iterator is used.
    auto t = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id == w.id; });
    ASSERT_NE(t, rows.end());
    EXPECT_EQ(t->status, w.status) << t->name;
    EXPECT_EQ(t->result, w.result) << t->name;
    EXPECT_EQ(t->error, w.error) << t->name;
  }
}

TEST(Tasks, ListsLimitsAndActiveRows) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // The recursive query makes ids 1 to 220, and only 50, 100, 150 and 200 are running. 220 rows
  // are enough to tell the default of 50, a limit of 200 and no limit apart.
  must(db.execute_raw(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 220) "
      "INSERT INTO tasks (id, name, status, created_at) "
      "SELECT i, 't' || i, CASE WHEN i % 50 = 0 THEN 'running' ELSE 'completed' END, 'c' FROM n"));
  struct Case {
    std::optional<int64_t> limit;
    size_t size;
    int64_t first;
  };
  // Each list starts at id 220 and runs down without gaps, so the last id follows from the size:
  // 220 - 50 + 1 = 171 by default, 21 for a limit of 200, 1 for -1 and 218 for 3.
  const Case cases[] = {{std::nullopt, 50, 220}, {200, 200, 220}, {-1, 220, 220}, {3, 3, 220}};
  for (const auto& c : cases) {
    auto rows = must(db.get_tasks(c.limit));
    ASSERT_EQ(rows.size(), c.size) << c.limit.value_or(-99);
    EXPECT_EQ(rows.front().id, c.first);
    EXPECT_EQ(rows.back().id, c.first - static_cast<int64_t>(c.size) + 1) << "highest id first";
  }
  // Limit 0 is checked apart from the table because front() and back() must not be called on an
  // empty list.
  EXPECT_TRUE(must(db.get_tasks(0)).empty());
  EXPECT_EQ(ids_of(must(db.get_active_tasks())), (std::vector<int64_t>{200, 150, 100, 50}));
  // Only "running" counts as active: a task moved to "pending" drops out of the list.
  must(db.update_task(150, "pending", 0));
  EXPECT_EQ(ids_of(must(db.get_active_tasks())), (std::vector<int64_t>{200, 100, 50}));
}

TEST(Tasks, StoredRowsThatReadOddly) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // task_type is left out of the insert, so the value read is the column's default.
  must(db.execute_raw("INSERT INTO tasks (id, name, created_at) VALUES (1, 'n', 'c')"));
  EXPECT_EQ(must(db.get_tasks(std::nullopt)).at(0).task_type, "chat");

  struct Case {
    const char* update;
    const char* error;
  };
  // SQLite stores these values despite the column types, so the reader has to catch them.
  // 3000000000 fits SQLite's 64-bit integer but is above 2147483647, the signed 32-bit maximum.
  // The second and third updates first undo the fault before them, so that one column is bad at a
  // time.
  const Case cases[] = {
      {"UPDATE tasks SET progress = 3000000000", "Integer 3000000000 out of range at index: 4, name: progress"},
      {"UPDATE tasks SET progress = 1, result = x'01'", "Invalid column type Blob at index: 5, name: result"},
      {"UPDATE tasks SET result = NULL, name = x'0c'", "Invalid column type Blob at index: 2, name: name"},
  };
  for (const auto& c : cases) {
    must(db.execute_raw(c.update));
    auto r = db.get_tasks(std::nullopt);
    ASSERT_FALSE(r) << c.update;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ScheduledRows, ReadersOrderAndDueSelection) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // Each row but 1 and 5 has a single reason not to be due: 2 lies in the future, 3 is switched
  // off, 4 has no next run, and 6 has an enabled value other than 1.
  must(db.execute_raw(
      "INSERT INTO scheduled_tasks (id, name, schedule, prompt, enabled, next_run, created_at, updated_at) VALUES "
      "(1, 'past', 'every 1h', 'p', 1, '2001-01-01T00:00:00+00:00', 'c', 'u'),"
      "(2, 'future', 'every 1h', 'p', 1, '2999-01-01T00:00:00+00:00', 'c', 'u'),"
      "(3, 'disabled', 'every 1h', 'p', 0, '2000-01-01T00:00:00+00:00', 'c', 'u'),"
      "(4, 'no next run', 'every 1h', 'p', 1, NULL, 'c', 'u'),"
      "(5, 'older past', 'once', 'p', 1, '1999-12-31T23:59:59+00:00', 'c', 'u'),"
      "(6, 'enabled two', 'once', 'p', 2, '1990-01-01T00:00:00+00:00', 'c', 'u')"));
  auto all = must(db.get_scheduled_tasks());
  std::vector<int64_t> ids;
  for (const auto& t : all) ids.push_back(t.id);
  // Highest id first, so in the checks below all[0] is id 6, all[2] is id 4 and all[5] is id 1.
  EXPECT_EQ(ids, (std::vector<int64_t>{6, 5, 4, 3, 2, 1}));
  EXPECT_FALSE(all[0].enabled) << "only 1 means enabled";
  EXPECT_EQ(all[5].task_type, "once") << "column default";
  EXPECT_EQ(all[5].run_count, 0);
  EXPECT_EQ(all[2].next_run, std::nullopt);

  std::vector<std::string> due;
  for (const auto& t : must(db.get_due_tasks())) due.push_back(t.name);
  EXPECT_EQ(due, (std::vector<std::string>{"older past", "past"}));

  core::OrderedJson j = all[5];
  EXPECT_EQ(j.dump(),
            R"({"id":1,"name":"past","task_type":"once","schedule":"every 1h","prompt":"p",)"
            R"("enabled":true,"last_run":null,"next_run":"2001-01-01T00:00:00+00:00",)"
            R"("last_result":null,"run_count":0,"created_at":"c","updated_at":"u"})");

  // 4294967296 is 2 to the 32nd, one more than 32 bits can hold. Row 3 is disabled, so the full
  // list meets the value and fails while the due list never reads it.
  must(db.execute_raw("UPDATE scheduled_tasks SET run_count = 4294967296 WHERE id = 3"));
  auto bad = db.get_scheduled_tasks();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Integer 4294967296 out of range at index: 9, name: run_count");
  EXPECT_TRUE(db.get_due_tasks()) << "the bad row is not due";
}

TEST(ScheduledRows, CronJobs) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  EXPECT_TRUE(must(db.get_cron_jobs()).empty());
  // The higher id is inserted first, so the ascending order checked below is not the order of the
  // insert.
  must(db.execute_raw(
      "INSERT INTO cron_jobs (id, name, schedule, command, enabled, last_run, created_at, updated_at) VALUES "
      "(9, 'b', '0 * * * *', 'echo b', 1, 'l', 'c', 'u'), (3, 'a', '@daily', 'echo a', 0, NULL, 'c', 'u')"));
  auto jobs = must(db.get_cron_jobs());
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, 3) << "ascending ids";
  EXPECT_FALSE(jobs[0].enabled);
  core::OrderedJson j = jobs[1];
  EXPECT_EQ(j.dump(),
            R"({"id":9,"name":"b","schedule":"0 * * * *","command":"echo b","enabled":true,)"
            R"("last_run":"l","next_run":null,"created_at":"c","updated_at":"u"})");
  // Text that is not a number stays text even in an INTEGER column, and the reader refuses it
  // instead of guessing a flag. One such row fails the whole list.
  must(db.execute_raw("UPDATE cron_jobs SET enabled = 'yes' WHERE id = 9"));
  auto bad = db.get_cron_jobs();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid column type Text at index: 4, name: enabled");
}

}  // namespace
