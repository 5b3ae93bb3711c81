// The scheduled-task, cron and scheduler-setting commands through the
// router: how their records are read, what they log before they write, and
// the answers for ids without a row.
#include "fixture.h"

#include <gmock/gmock.h>

#include "log_center/log_center.h"

namespace {

using cmdtest::Fixture;
using Json = nlohmann::ordered_json;

// gtest builds a new object for each test, so each one has its own `Fixture` and the rows of one
// test don't reach the next.
struct ScheduledCommands : ::testing::Test {
  Fixture f;
  // Installs the log center on this test's database, which is where `scheduler_logs` looks for the
  // announcements.
  void SetUp() override { log_center::install(f.services, f.db); }
  // Stops the services while `f` and its database still exist; `f` is destroyed only after
  // TearDown.
  void TearDown() override { f.services.stop(); }

  // value() throws if the query fails, so a missing table ends the test instead of counting as
  // empty.
  int64_t count(const char* table) {
    return f.db->query_scalar(std::string("SELECT COUNT(*) FROM ") + table).value();
  }
  // The `scheduler` rows as "level message", oldest first. The database hands rows out newest
  // first, so they are walked backwards to get the order of writing. Rows from other sources are
  // left out.
  std::vector<std::string> scheduler_logs() {
    std::vector<std::string> out;
    auto rows = f.db->get_logs(1000, std::nullopt, 0).value();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
      if (it->source == "scheduler") out.push_back(it->level + " " + it->message);
    return out;
  }
};

TEST_F(ScheduledCommands, RecordsAreReadStrictlyAndARefusalWritesNothing) {
  const std::string task_prefix = "invalid args `input` for command `add_scheduled_task`: ";
  const std::string cron_prefix = "invalid args `input` for command `add_cron_job`: ";
  // The payloads are raw text because a Json object can't hold the same key twice, which the
  // duplicate-field cases need. The others cover a missing field, a value of the wrong type and a
  // text in place of the whole record.
  const struct {
    const char* command;
    const char* payload;
    std::string error;  // empty: accepted
  } cases[] = {
      {"add_scheduled_task", R"({"input":{"name":"n","task_type":"once","schedule":"明天 9:00"}})",
       task_prefix + "missing field `prompt`"},
      {"add_scheduled_task",
       R"({"input":{"name":"a","name":"b","task_type":"once","schedule":"明天 9:00","prompt":"p"}})",
       task_prefix + "duplicate field `name`"},
      {"add_scheduled_task", R"({"input":{"name":"n","task_type":"once","schedule":5,"prompt":"p"}})",
       task_prefix + "invalid type: integer `5`, expected a string"},
      {"add_scheduled_task", R"({"input":"n"})",
       task_prefix + "invalid type: string \"n\", expected struct ScheduledTaskInput"},
      {"update_scheduled_task", R"({"id":1,"input":{"name":"n","task_type":"once","schedule":"s"}})",
       "invalid args `input` for command `update_scheduled_task`: missing field `prompt`"},
      {"add_cron_job", R"({"input":{"name":"n","schedule":"* * * * *"}})", cron_prefix + "missing field `command`"},
      {"add_cron_job", R"({"input":{"name":"n","schedule":"s","schedule":"t","command":"c"}})",
       cron_prefix + "duplicate field `schedule`"},
      {"save_scheduler_config", R"({"config":{}})",
       "invalid args `config` for command `save_scheduler_config`: missing field `allow_ai_schedule`"},
      {"save_scheduler_config", R"({"config":{"allow_ai_schedule":"false"}})",
       "invalid args `config` for command `save_scheduler_config`: invalid type: string \"false\", expected a "
       "boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.error(c.command, c.payload), c.error) << c.payload;
  EXPECT_EQ(count("scheduled_tasks"), 0);
  EXPECT_EQ(count("cron_jobs"), 0);
  // The last case tried to save the text "false". Reading true here shows that it was not stored,
  // since true is the answer when nothing has been saved.
  EXPECT_EQ(f.json("get_scheduler_config")["allow_ai_schedule"], true);
  EXPECT_THAT(scheduler_logs(), testing::IsEmpty()) << "a refused record is not announced";

  // Keys the records do not name are ignored.
  const Json id = f.json(
      "add_scheduled_task",
      R"({"input":{"name":"n","task_type":"once","schedule":"s","prompt":"p","enabled":false,"id":77}})");
  // The payload asked for id 77 and for `enabled` false. The stored task has an id of its own and
  // is enabled, so neither key reached the row.
  const Json task = f.json("get_scheduled_task", "{\"id\":" + id.dump() + "}");
  EXPECT_NE(task["id"], 77);
  EXPECT_EQ(task["enabled"], true);
  // The unknown key may hold any JSON shape, here an array. The answer is a number, not a record.
  EXPECT_TRUE(f.json("add_cron_job", R"({"input":{"name":"n","schedule":"s","command":"c","x":[1]}})").is_number());
}

TEST_F(ScheduledCommands, TheAnnouncementsComeBeforeTheWriteAndStayWhenItFails) {
  const Json id = f.json("add_scheduled_task",
                         R"({"input":{"name":"晨报","task_type":"daily","schedule":"每天 8:00","prompt":"p"}})");
  // The id goes into the payloads as text here, and again into the expected log lines at the end.
  const std::string sid = id.dump();
  EXPECT_EQ(f.json("update_scheduled_task_enabled", "{\"id\":" + sid + ",\"enabled\":false}"), nullptr);
  EXPECT_EQ(f.json("update_scheduled_task_enabled", "{\"id\":" + sid + ",\"enabled\":true}"), nullptr);
  EXPECT_EQ(f.json("delete_scheduled_task", "{\"id\":" + sid + "}"), nullptr);
  // Reading a deleted task answers null and not an error.
  EXPECT_EQ(f.json("get_scheduled_task", "{\"id\":" + sid + "}"), nullptr);

  // Only the task table goes. The log table is intact, so announcements made before the failing
  // statements can still be stored and read.
  ASSERT_TRUE(f.db->execute_raw("DROP TABLE scheduled_tasks"));
  // The prefix is the command's own; the text after it is the reason for the failure, so only the
  // beginning is compared.
  EXPECT_THAT(f.error("add_scheduled_task", R"({"input":{"name":"坏","task_type":"once","schedule":"s","prompt":"p"}})"),
              testing::StartsWith("Failed to add scheduled task: "));
  EXPECT_THAT(f.error("update_scheduled_task_enabled", R"({"id":9,"enabled":true})"),
              testing::StartsWith("Failed to update scheduled task: "));
  EXPECT_THAT(f.error("delete_scheduled_task", R"({"id":9})"), testing::StartsWith("Failed to delete scheduled task: "));
  EXPECT_THAT(f.error("get_scheduled_tasks"), testing::StartsWith("Failed to get scheduled tasks: "));
  EXPECT_THAT(f.error("get_scheduled_task", R"({"id":9})"), testing::StartsWith("Failed to get scheduled task: "));
  EXPECT_THAT(f.error("update_scheduled_task", R"({"id":9,"input":{"name":"n","task_type":"once","schedule":"s","prompt":"p"}})"),
              testing::StartsWith("Failed to update scheduled task: "));

  const std::string n = sid;
  // Seven lines: four from the calls that worked, then three from add, enable and delete on the
  // missing table. update_scheduled_task and the two reads failed as well but have no line, since
  // they announce nothing.
  EXPECT_EQ(scheduler_logs(), (std::vector<std::string>{
                                  "info 📅 创建定时任务: 晨报",
                                  "info ⏰ 禁用定时任务 #" + n,
                                  "info ⏰ 启用定时任务 #" + n,
                                  "info 🗑️ 删除定时任务 #" + n,
                                  "info 📅 创建定时任务: 坏",
                                  "info ⏰ 启用定时任务 #9",
                                  "info 🗑️ 删除定时任务 #9",
                              }));
}

TEST_F(ScheduledCommands, IdsWithoutARow) {
  // Enabling and disabling differ for a missing id: enabling fails with the text of an empty
  // query, while disabling the same id answers null.
  EXPECT_EQ(f.error("update_scheduled_task_enabled", R"({"id":404,"enabled":true})"),
            "Failed to update scheduled task: Query returned no rows");
  EXPECT_EQ(f.json("update_scheduled_task_enabled", R"({"id":404,"enabled":false})"), nullptr);
  EXPECT_EQ(f.json("update_scheduled_task", R"({"id":404,"input":{"name":"n","task_type":"once","schedule":"s","prompt":"p"}})"),
            nullptr);
  EXPECT_EQ(f.json("delete_scheduled_task", R"({"id":404})"), nullptr);
  EXPECT_EQ(f.json("get_scheduled_task", R"({"id":404})"), nullptr);
  EXPECT_EQ(f.error("run_scheduled_task_now", R"({"id":404})"), "Task not found");
  // Unlike a scheduled task, a cron job without a row can be enabled without an error.
  EXPECT_EQ(f.json("update_cron_job_enabled", R"({"id":404,"enabled":true})"), nullptr);
  EXPECT_EQ(f.json("delete_cron_job", R"({"id":404})"), nullptr);
  // Counts can't be negative, so a sum of 0 means all three tables are empty: no update created a
  // row, and the refused run left none in `tasks`.
  EXPECT_EQ(count("scheduled_tasks") + count("cron_jobs") + count("tasks"), 0);
}

TEST_F(ScheduledCommands, TheSettingIsSavedAsText) {
  // False comes first because true is already the answer with nothing stored; a save that did
  // nothing would fail in the first round.
  for (bool allowed : {false, true}) {
    // The nested braces build objects, not arrays: the first round sends
    // {"config":{"allow_ai_schedule":false}}.
    const Json config = {{"config", {{"allow_ai_schedule", allowed}}}};
    EXPECT_EQ(f.json("save_scheduler_config", config.dump()), nullptr);
    EXPECT_EQ(f.db->get_config_value("allow_ai_schedule").value(), allowed ? "true" : "false");
    EXPECT_EQ(f.json("get_scheduler_config"), Json({{"allow_ai_schedule", allowed}}));
  }
  // With the settings table gone the write fails, and the command puts its own prefix before the
  // reason.
  ASSERT_TRUE(f.db->execute_raw("DROP TABLE app_config"));
  EXPECT_THAT(f.error("save_scheduler_config", R"({"config":{"allow_ai_schedule":true}})"),
              testing::StartsWith("Failed to save config: "));
}

}  // namespace
