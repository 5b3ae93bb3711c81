// The schedule tools through the dispatcher, on a real database with a
// manual clock.
#include <gtest/gtest.h>

#include "ai/client.h"
#include "ai/dispatcher.h"
#include "ai/schedule_tools.h"
#include "core/clock.h"
#include "database/database.h"
#include "support/quiet_stderr.h"
#include "support/scoped_tz.h"
#include "support/temp_home.h"

namespace {

// Member order matters: the temporary home exists before the constructor body opens the database,
// and it is destroyed last. The clock likewise is declared before db, so it is still there when
// the fixture lets go of the database that uses it.
struct ScheduleFixture {
  testing_support::TempHome home;
  testing_support::QuietStderr quiet;
  core::ManualClock clock;  // 2026-01-01T00:00:00Z
  std::shared_ptr<database::Database> db;
  ai::AiClient client{ai::AiConfig{}};
  std::shared_ptr<const ai::ToolDispatcher> dispatcher = ai::make_default_tool_dispatcher();

  ScheduleFixture() {
    auto opened = database::Database::open();
    // Fatal gtest assertions cannot be used in a constructor, so a failed open is reported by an
    // exception.
    if (!opened) throw std::runtime_error(opened.error());
    db = *opened;
    db->use_clock(clock);
    client.db = db;
    client.allow_ai_schedule = true;
  }
  std::string call(const std::string& tool, const std::string& args) {
    return dispatcher->dispatch(client, "__TOOL_CALL__:" + tool + ":" + args, std::nullopt).value_or("<none>");
  }
  // Rows are joined as level|source|message in the order the database returns them, newest first.
  std::vector<std::string> log_rows() {
    std::vector<std::string> out;
    const auto logs = db->get_logs(100, std::nullopt, 0).value();
    for (const auto& e : logs) {
      out.push_back(e.level + "|" + e.source + "|" + e.message);
    }
    return out;
  }
};

// The order of the checks is what counts: permission, database, JSON syntax, schedule, prompt. The
// first call has both a missing permission and broken JSON, and only the permission may be
// reported.
TEST(ScheduleTools, CreationChecksInOrder) {
  ScheduleFixture f;
  f.client.allow_ai_schedule = false;
  EXPECT_EQ(f.call("schedule_task", "{not json"),
            "创建定时任务失败: 未授权。请在设置中启用「允许 AI 创建定时任务」选项。");
  f.client.allow_ai_schedule = true;
  // {} lacks both fields and reports the schedule, which is looked at before the prompt. A
  // schedule that is a number counts as missing, and an empty prompt as not given.
  const std::pair<std::string, std::string> cases[] = {
      {"[1,2", "创建定时任务失败: 参数解析错误 - "},
      {R"({"prompt":"p"})", "创建定时任务失败: 请指定执行时间（schedule 参数）"},
      {R"({})", "创建定时任务失败: 请指定执行时间（schedule 参数）"},
      {R"({"schedule":"30m","prompt":""})", "创建定时任务失败: 请指定任务内容（prompt 参数）"},
      {R"({"schedule":5,"prompt":"p"})", "创建定时任务失败: 请指定执行时间（schedule 参数）"},
  };
  // Only the beginning is compared, because the parse error continues with the parser's own
  // message.
  for (const auto& [args, want] : cases) EXPECT_TRUE(f.call("schedule_task", args).starts_with(want)) << args;
  EXPECT_TRUE(f.db->get_scheduled_tasks()->empty());

  ai::AiClient bare{ai::AiConfig{}};
  bare.allow_ai_schedule = true;
  // The arguments {} would fail the schedule check too, so this answer shows that the database is
  // looked at first.
  EXPECT_EQ(f.dispatcher->dispatch(bare, R"(__TOOL_CALL__:schedule_task:{})", std::nullopt),
            "创建定时任务失败: 数据库未初始化");
  EXPECT_EQ(ai::execute_list_scheduled_tasks(nullptr), "查询定时任务失败: 数据库未初始化");
  EXPECT_EQ(ai::execute_delete_scheduled_task(nullptr, "{}"), "删除定时任务失败: 数据库未初始化");
  EXPECT_EQ(ai::execute_toggle_scheduled_task(nullptr, "{}"), "切换定时任务状态失败: 数据库未初始化");
}

TEST(ScheduleTools, CreatesWithDefaultsAndLogs) {
  ScheduleFixture f;
  EXPECT_EQ(f.call("schedule_task", R"({"name":"喝水","task_type":"interval","schedule":"30m","prompt":"提醒我喝水"})"),
            "✅ 定时任务创建成功！\n\n- **任务名称**: 喝水\n- **任务类型**: 间隔重复\n- **执行时间**: 30m\n"
            "- **任务内容**: 提醒我喝水\n- **任务ID**: 1");
  EXPECT_EQ(f.log_rows(), (std::vector<std::string>{"info|scheduler|📅 AI 创建定时任务: 喝水 (ID: 1)"}));
  auto task = f.db->get_scheduled_task(1).value().value();
  // The manual clock stands at midnight UTC, so "30m" gives 00:30.
  EXPECT_EQ(task.next_run, "2026-01-01T00:30:00+00:00");
  EXPECT_TRUE(task.enabled);

  // Neither name nor type is given: the name falls back to 未命名任务 and the type to "once".
  EXPECT_TRUE(f.call("schedule_task", R"({"schedule":"2026-02-01 09:00","prompt":"p"})")
                  .find("- **任务名称**: 未命名任务\n- **任务类型**: 一次性\n") != std::string::npos);
  task = f.db->get_scheduled_task(2).value().value();
  EXPECT_EQ(task.name, "未命名任务");
  EXPECT_EQ(task.task_type, "once");
  // An unknown type is no error. It is shown untranslated and the task is stored, but without a
  // next run time, as the check below shows.
  EXPECT_TRUE(f.call("schedule_task", R"({"task_type":"weekly","schedule":"mon","prompt":"p"})")
                  .find("- **任务类型**: weekly\n") != std::string::npos);
  EXPECT_EQ(f.db->get_scheduled_task(3).value().value().next_run, std::nullopt);
}

TEST(ScheduleTools, ListShowsStatusNextRunAndACutLastResult) {
  ScheduleFixture f;
  EXPECT_EQ(f.call("list_scheduled_tasks", "{}"), "当前没有定时任务。");
  const int64_t a = *f.db->add_scheduled_task({"A", "interval", "1h", "第一个"});
  const int64_t b = *f.db->add_scheduled_task({"B", "cron", "every day", "第二个"});
  std::string result;
  // 150 characters of three bytes make 450 bytes, well over what the list shows of a result.
  for (int i = 0; i < 150; ++i) result += "果";
  // The empty next run time passed here is why task #1 has no 下次执行 line in the list below.
  ASSERT_TRUE(f.db->update_scheduled_task_run(a, result, std::nullopt));
  ASSERT_TRUE(f.db->update_scheduled_task_enabled(b, false));
  std::string shown;
  // 33 characters are 99 bytes; a 34th would reach 102 and pass the limit of 100, so the cut falls
  // back to a whole character.
  for (int i = 0; i < 33; ++i) shown += "果";
  // The newest task comes first. A disabled task still shows its stored next run, and a task that
  // has not run yet has no result line.
  EXPECT_EQ(f.call("list_scheduled_tasks", "{}"),
            "📋 共有 2 个定时任务：\n\n"
            "- **#2** B [⏸️ 禁用] | 类型: 周期性 | 时间: every day | 内容: 第二个\n"
            "  下次执行: 2026-01-01T01:00:00+00:00\n"
            "- **#1** A [✅ 启用] | 类型: 间隔重复 | 时间: 1h | 内容: 第一个\n"
            "  上次结果: " + shown + "...\n");
  // Checks the pause sign by its bytes, U+23F8 followed by the variation selector U+FE0F, which is
  // invisible in source text and easily lost when editing.
  EXPECT_NE(f.call("list_scheduled_tasks", "{}").find("\xE2\x8F\xB8\xEF\xB8\x8F"), std::string::npos);
}

TEST(ScheduleTools, DeleteAndToggleById) {
  ScheduleFixture f;
  const int64_t id = *f.db->add_scheduled_task({"A", "once", "2025-06-02T09:00:00+08:00", "p"});
  ASSERT_TRUE(f.db->update_scheduled_task_enabled(id, false));

  // An id must be an integer that fits 64 signed bits; 9223372036854775808 is one past the
  // largest. Deleting an id that does not exist is still a success, for 7 as well as for -3.
  const std::pair<std::string, std::string> deletes[] = {
      {R"({"id":"7"})", "删除定时任务失败: 请提供任务 ID"},
      {R"({"id":7.5})", "删除定时任务失败: 请提供任务 ID"},
      {R"({"id":9223372036854775808})", "删除定时任务失败: 请提供任务 ID"},
      {R"({})", "删除定时任务失败: 请提供任务 ID"},
      {R"({"id":7})", "✅ 定时任务 #7 已成功删除"},
      {R"({"id":-3})", "✅ 定时任务 #-3 已成功删除"},
  };
  for (const auto& [args, want] : deletes) EXPECT_EQ(f.call("delete_scheduled_task", args), want) << args;
  EXPECT_TRUE(f.call("delete_scheduled_task", "nope").starts_with("删除定时任务失败: 参数解析错误 - "));

  // Without "enabled" it enables, recomputing the run time.
  EXPECT_EQ(f.call("toggle_scheduled_task", R"({"id":1,"enabled":"no"})"), "✅ 定时任务 #1 已启用");
  auto task = f.db->get_scheduled_task(id).value().value();
  EXPECT_TRUE(task.enabled);
  // 09:00 at +08:00 is 01:00 UTC. The time lies before the clock's present and is stored all the
  // same.
  EXPECT_EQ(task.next_run, "2025-06-02T01:00:00+00:00");
  EXPECT_EQ(f.call("toggle_scheduled_task", R"({"id":1,"enabled":false})"), "✅ 定时任务 #1 已禁用");
  EXPECT_FALSE(f.db->get_scheduled_task(id).value().value().enabled);
  // Enabling has to read the task to work out its next run, so a missing row is an error;
  // disabling in the next call reads nothing and succeeds.
  EXPECT_EQ(f.call("toggle_scheduled_task", R"({"id":99})"), "切换定时任务状态失败: Query returned no rows");
  EXPECT_EQ(f.call("toggle_scheduled_task", R"({"id":99,"enabled":false})"), "✅ 定时任务 #99 已禁用");
  EXPECT_EQ(f.call("toggle_scheduled_task", R"({"id":"1"})"), "切换定时任务状态失败: 请提供任务 ID");

  EXPECT_EQ(f.call("delete_scheduled_task", R"({"id":1})"), "✅ 定时任务 #1 已成功删除");
  EXPECT_TRUE(f.db->get_scheduled_tasks()->empty());
  // Newest first. Calls refused for their arguments and the failed enabling of #99 leave no row,
  // while actions on ids that do not exist do.
  EXPECT_EQ(f.log_rows(), (std::vector<std::string>{
                              "info|scheduler|🗑️ AI 删除定时任务 #1",
                              "info|scheduler|⏰ AI 禁用定时任务 #99",
                              "info|scheduler|⏰ AI 禁用定时任务 #1",
                              "info|scheduler|⏰ AI 启用定时任务 #1",
                              "info|scheduler|🗑️ AI 删除定时任务 #-3",
                              "info|scheduler|🗑️ AI 删除定时任务 #7",
                          }));
}

// The times a task gets when it is created, in a +08:00 zone.
TEST(ScheduleTools, CreationTimesInAPlusEightZone) {
  // In a POSIX zone string the sign counts westwards, so "CST-8" is eight hours ahead of UTC. It
  // is set before the fixture is made and stays in force until after it is gone.
  testing_support::ScopedTz tz("CST-8");
  ScheduleFixture f;  // now: 2026-01-01T00:00:00Z, 08:00 local
  struct Case {
    std::string type, schedule;
    std::optional<std::string> next;
  };
  // Times without a zone are local. "07:59" has passed at 08:00 local and moves to the next day,
  // 23:59 UTC; "08:00" is exactly now and moves on too. Repeating texts that are not recognised,
  // such as "daily" or "every week", run in an hour. A bare "30" is minutes, and interval text is
  // trimmed and may be upper case, but the type must match exactly, as the "Cron" row shows.
  const Case cases[] = {
      {"once", "2025-06-02 09:00", "2025-06-02T01:00:00+00:00"},
      {"once", "2025-06-02 09:00:00", "2025-06-02T01:00:00+00:00"},
      {"once", "2025-06-02T09:00:00+08:00", "2025-06-02T01:00:00+00:00"},
      {"once", "2025/06/02 09:00", std::nullopt},
      {"once", "2025-06-02 09:00 ", std::nullopt},
      {"once", "2025-06-02T09:00:00", std::nullopt},
      {"cron", "every day at 09:30", "2026-01-01T01:30:00+00:00"},
      {"cron", "Every Day At 07:59", "2026-01-01T23:59:00+00:00"},
      {"cron", "every day at 08:00", "2026-01-02T00:00:00+00:00"},
      {"cron", "every day at 24:00", std::nullopt},
      {"cron", "every day at noon", "2026-01-02T00:00:00+00:00"},
      {"cron", "every hour", "2026-01-01T01:00:00+00:00"},
      {"cron", "every 30 minutes", "2026-01-01T00:30:00+00:00"},
      {"cron", "every minute", "2026-01-01T00:30:00+00:00"},
      {"cron", "every 5 min", "2026-01-01T01:00:00+00:00"},
      {"cron", "every 2 hours", "2026-01-01T02:00:00+00:00"},
      {"cron", "every week", "2026-01-01T01:00:00+00:00"},
      {"cron", "daily", "2026-01-01T01:00:00+00:00"},
      {"interval", " 2H ", "2026-01-01T02:00:00+00:00"},
      {"interval", "30", "2026-01-01T00:30:00+00:00"},
      {"interval", "45s", "2026-01-01T00:00:45+00:00"},
      {"interval", "1d", "2026-01-02T00:00:00+00:00"},
      {"interval", "1w", std::nullopt},
      {"Cron", "every hour", std::nullopt},
  };
  for (const auto& c : cases) {
    auto id = f.db->add_scheduled_task({"t", c.type, c.schedule, "p"});
    // Creation succeeds for each row, even where no run time can be worked out; such a task merely
    // has none stored.
    ASSERT_TRUE(id);
    EXPECT_EQ(f.db->get_scheduled_task(*id).value().value().next_run, c.next) << c.type << " " << c.schedule;
  }
}

}  // namespace
