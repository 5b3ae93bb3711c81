#include "task_manager/task_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "database/database.h"
#include "support/temp_home.h"

namespace {

using task_manager::TaskManager;

// Runs fn and answers what it wrote to standard error.
template <class F>
std::string stderr_of(F&& fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

class TaskManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::Database::open();
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = *opened;
  }
  std::optional<database::Task> row(int64_t id) {
    auto rows = db->get_tasks(-1);
    for (auto& t : rows.value()) {
      if (t.id == id) return t;
    }
    return std::nullopt;
  }
  // Whether the registry has an entry, seen through cancel's answer (which
  // also sets the flag, so use it last).
  static bool has_entry(TaskManager& m, const std::string& id) {
    bool found = false;
    stderr_of([&] { found = m.cancel_task(id); });
    return found;
  }

  testing_support::TempHome home;
  std::shared_ptr<database::Database> db;
};

// First in this file: nothing before it has asked for the registry.
TEST(TaskManagerSlot, IsCreatedByTheFirstAskOnly) {
  EXPECT_EQ(task_manager::existing_task_manager(), nullptr);
  auto first = task_manager::task_manager();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(task_manager::task_manager(), first);
  EXPECT_EQ(task_manager::existing_task_manager(), first);
}

TEST_F(TaskManagerTest, CreateThenCompleteClosesTheRowAndTheEntry) {
  TaskManager m;
  Result<std::string> id;
  EXPECT_EQ(stderr_of([&] { id = m.create_task(db, "scheduled", "日报"); }),
            "[ INFO][task] Task created: task_1 (db_id=1, type=scheduled, name=日报)\n");
  ASSERT_EQ(id.value(), "task_1") << "the first row of a fresh database";
  EXPECT_EQ(row(1)->status, "running");
  EXPECT_FALSE(m.is_cancelled("task_1"));

  EXPECT_EQ(stderr_of([&] { m.complete_task(db, 1, "done"); }),
            "[ INFO][task] Task completed: task_1 (db_id=1)\n");
  auto t = row(1);
  EXPECT_EQ(t->status, "completed");
  EXPECT_EQ(t->progress, 100);
  EXPECT_EQ(t->result, "done");
  EXPECT_TRUE(t->completed_at.has_value());
  EXPECT_FALSE(has_entry(m, "task_1"));
}

TEST_F(TaskManagerTest, FailBuildsTheIdentifierFromTheRowId) {
  TaskManager m;
  const std::string id = m.create_task(db, "chat", "x").value();
  stderr_of([&] { m.register_task("ui-42"); });
  EXPECT_EQ(stderr_of([&] { m.fail_task(db, 1, "boom"); }), "[ERROR][task] Task failed: task_1 (db_id=1)\n");
  EXPECT_EQ(row(1)->status, "error");
  EXPECT_EQ(row(1)->error, "boom");
  EXPECT_FALSE(has_entry(m, id));
  EXPECT_TRUE(has_entry(m, "ui-42")) << "a registered identifier is not a row task";

  // A row id without a row: nothing changes in the table, the line is still written.
  EXPECT_EQ(stderr_of([&] { m.complete_task(db, 99, "r"); }), "[ INFO][task] Task completed: task_99 (db_id=99)\n");
  EXPECT_EQ(stderr_of([&] { m.fail_task(db, 98, "e"); }), "[ERROR][task] Task failed: task_98 (db_id=98)\n");
  EXPECT_EQ(db->get_tasks(-1)->size(), 1u);
}

TEST_F(TaskManagerTest, CancelFlagsAndRegistration) {
  TaskManager m;
  EXPECT_EQ(stderr_of([&] { m.register_task("a"); }), "[DEBUG][task] Task registered: a\n");
  EXPECT_EQ(stderr_of([&] { EXPECT_TRUE(m.cancel_task("a")); }), "[ INFO][task] Cancel requested for task: a\n");
  EXPECT_TRUE(m.is_cancelled("a"));
  EXPECT_FALSE(m.is_cancelled("b"));
  stderr_of([&] { EXPECT_TRUE(m.cancel_task("a")); });
  EXPECT_TRUE(m.is_cancelled("a")) << "a second cancel leaves it set";

  stderr_of([&] { m.register_task("a"); });
  EXPECT_FALSE(m.is_cancelled("a")) << "registering again starts a fresh entry";

  EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(m.cancel_task("nope")); }), "[ WARN][task] Task not found for cancel: nope\n");
  EXPECT_EQ(stderr_of([&] { m.unregister_task("never"); }), "[DEBUG][task] Task unregistered: never\n");
  stderr_of([&] { m.unregister_task("a"); });
  EXPECT_FALSE(m.is_cancelled("a"));
  EXPECT_FALSE(has_entry(m, "a"));
}

TEST_F(TaskManagerTest, FailedInsertLeavesNoEntryAndNoLine) {
  TaskManager m;
  ASSERT_TRUE(db->execute_raw("DROP TABLE tasks"));
  Result<std::string> id;
  EXPECT_EQ(stderr_of([&] { id = m.create_task(db, "chat", "x"); }), "");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "创建任务失败: no such table: tasks");
  // Closing rows that cannot be written still removes and logs.
  EXPECT_EQ(stderr_of([&] { m.complete_task(db, 1, "r"); }), "[ INFO][task] Task completed: task_1 (db_id=1)\n");
}

TEST_F(TaskManagerTest, ManyTasksAtOnceStayIndependent) {
  TaskManager m;
  constexpr int kThreads = 8, kEach = 25;
  std::mutex ids_mutex;
  std::set<std::string> ids;
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto id = m.create_task(db, "chat", "t" + std::to_string(t));
        ASSERT_TRUE(id) << id.error();
        const std::string own = "ui-" + std::to_string(t) + "-" + std::to_string(i);
        m.register_task(own);
        m.cancel_task(own);
        EXPECT_TRUE(m.is_cancelled(own));
        EXPECT_FALSE(m.is_cancelled(*id));
        m.unregister_task(own);
        m.complete_task(db, std::stoll(id->substr(5)), "ok");
        std::lock_guard lock(ids_mutex);
        ids.insert(*id);
      }
    });
  }
  for (auto& th : threads) th.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_TRUE(db->get_active_tasks()->empty());
  for (const auto& id : ids) EXPECT_FALSE(has_entry(m, id));
}

// The rows a killed run leaves: two still running (one back at "running"
// after an earlier result), beside rows that ended or stand elsewhere.
TEST_F(TaskManagerTest, RowsLeftRunningEndAsFailedAndNothingElseChanges) {
  auto add = [&](const char* name) { return db->add_task_with_type("chat", name).value(); };
  const int64_t running = add("running"), resumed = add("resumed"), done = add("done"), failed = add("failed"),
                pending = add("pending");
  ASSERT_TRUE(db->complete_task(resumed, "partial"));
  ASSERT_TRUE(db->update_task(resumed, "running", 40));
  ASSERT_TRUE(db->complete_task(done, "ok"));
  ASSERT_TRUE(db->fail_task(failed, "earlier"));
  ASSERT_TRUE(db->update_task(pending, "pending", 5));
  std::map<int64_t, database::Task> before;
  for (int64_t id : {done, failed, pending}) before[id] = *row(id);

  EXPECT_EQ(stderr_of([&] { task_manager::end_tasks_left_running(db); }),
            "[ WARN][task] Ended 2 tasks an earlier run left running\n");
  EXPECT_TRUE(db->get_active_tasks()->empty());
  for (int64_t id : {running, resumed}) {
    auto t = row(id);
    EXPECT_EQ(t->status, "error") << t->name;
    EXPECT_EQ(t->error, database::kLeftRunningText) << t->name;
    EXPECT_TRUE(t->completed_at.has_value()) << t->name;
  }
  EXPECT_EQ(row(resumed)->progress, 40) << "a failure keeps the progress";
  EXPECT_EQ(row(resumed)->result, "partial") << "and the earlier result";
  for (const auto& [id, t] : before) EXPECT_EQ(*row(id), t) << t.name;

  // Nothing left to end: no line.
  EXPECT_EQ(stderr_of([&] { task_manager::end_tasks_left_running(db); }), "");
  ASSERT_TRUE(db->execute_raw("DROP TABLE tasks"));
  EXPECT_EQ(stderr_of([&] { task_manager::end_tasks_left_running(db); }),
            "[ERROR][task] Failed to end the tasks an earlier run left running: no such table: tasks\n");
}

// A second copy started on the same data while the first still runs (its
// lock held here from another open file) leaves the first one's tasks
// running; once that copy has ended, the rows end as above.
TEST_F(TaskManagerTest, ACopyBesideARunningOneLeavesItsTasksAlone) {
  const int64_t running = db->add_task_with_type("chat", "running").value();
  const auto path = config::get_config_dir().value() / task_manager::kRunningLockFile;
  int other = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

  EXPECT_EQ(stderr_of([&] { task_manager::end_tasks_left_running(db); }),
            "[ WARN][task] Another copy of the program is running; its running tasks are left as they are\n");
  EXPECT_EQ(row(running)->status, "running");

  ::close(other);
  EXPECT_EQ(stderr_of([&] { task_manager::end_tasks_left_running(db); }),
            "[ WARN][task] Ended 1 tasks an earlier run left running\n");
  EXPECT_EQ(row(running)->status, "error");

  // Now this copy holds the lock: another open file cannot take it, and a
  // second call here ends what is running again without asking twice.
  other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  ASSERT_TRUE(db->update_task(running, "running", 10));
  EXPECT_EQ(stderr_of([&] { task_manager::end_tasks_left_running(db); }),
            "[ WARN][task] Ended 1 tasks an earlier run left running\n");
}

TEST(TaskEvents, PayloadsKeepTheirKeyOrder) {
  struct Case {
    core::OrderedJson json;
    const char* text;
  };
  const Case cases[] = {
      {task_manager::TaskStepEvent{"t1", "thinking", "开始处理", "running", std::nullopt, std::nullopt, std::nullopt},
       R"({"task_id":"t1","step_type":"thinking","name":"开始处理","status":"running","input":null,"output":null,"duration_ms":null})"},
      {task_manager::TaskStepEvent{"t1", "tool", "shell", "done", "ls", "a b", 18446744073709551615ull},
       R"({"task_id":"t1","step_type":"tool","name":"shell","status":"done","input":"ls","output":"a b","duration_ms":18446744073709551615})"},
      {task_manager::TaskCompleteEvent{"t1", "答案", "gpt-x", 4294967295u, 3, {"shell", "web_search"}, {"calculator"}, 1500},
       R"({"task_id":"t1","result":"答案","model":"gpt-x","total_tokens":4294967295,"iterations":3,"tool_calls":["shell","web_search"],"skills_used":["calculator"],"duration_ms":1500})"},
      {task_manager::TaskCompleteEvent{"t1", "", std::nullopt, std::nullopt, 0, {}, {}, 0},
       R"({"task_id":"t1","result":"","model":null,"total_tokens":null,"iterations":0,"tool_calls":[],"skills_used":[],"duration_ms":0})"},
      {task_manager::TaskErrorEvent{"t1", "任务已取消"}, R"({"task_id":"t1","error":"任务已取消"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json.dump(), c.text);
}

}  // namespace
