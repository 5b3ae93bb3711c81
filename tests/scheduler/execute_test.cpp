// One run of a scheduled task against the loopback model peer: scheduled
// (execute_task) and on demand (run_scheduled_task_now).
#include <gtest/gtest.h>

#include <string>

#include "core/services.h"
#include "database/database.h"
#include "log_center/log_center.h"
#include "scheduler/scheduler.h"
#include "support/model_peer.h"
#include "support/temp_home.h"

namespace {

using database::ScheduledTaskInput;
using testing_support::ModelPeer;
using testing_support::PeerReply;

constexpr const char* kChat = "/v1/chat/completions";
constexpr const char* kHeader = "⏰ **[定时任务: news]**\n\n";

// Counts copies, not bytes: 400 copies of a three-byte character give 1200 bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The limit is 1000 bytes before the dots, and exactly 1000 passes unchanged. In the last case the
// character fills bytes 999 to 1001, so it crosses the limit and is dropped whole, leaving 999.
TEST(ShortResult, CutsAtACharacterBoundary) {
  struct Case {
    std::string answer;
    std::string want;
  } cases[] = {
      {"", ""},
      {std::string(1000, 'a'), std::string(1000, 'a')},
      {std::string(1001, 'a'), std::string(1000, 'a') + "..."},
      {repeat("好", 400), repeat("好", 333) + "..."},  // 1200 bytes: 999 of them, never half a character
      {std::string(999, 'a') + "好", std::string(999, 'a') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(scheduler::short_result(c.answer), c.want) << c.answer.size();
}

// Gives every test its own database with a single one-time task, plus helpers that flatten chat,
// task and log rows into strings, so that one comparison covers order, count and content.
class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::Database::open();
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = *opened;
    log_center::install(services, db);
    id = db->add_scheduled_task(ScheduledTaskInput{"news", "once", "2026-06-01 09:00", "summarise the news"}).value();
  }
  // Runs before the members are destroyed, so the database and the peer still exist while the
  // services stop.
  void TearDown() override { services.stop(); }

  // Registers a model that points at the loopback peer. An empty key makes the run fail on its
  // configuration.
  void use_peer(const std::string& key = "sk-peer") {
    auto m = db->add_ai_model(database::AiModelInput{"peer", "openai", peer.base_url(), key, "peer-model", 0.7, 512});
    ASSERT_TRUE(m) << m.error();
  }
  // Reads the row anew on each call, so comparing two results shows what a run wrote.
  database::ScheduledTask task() { return db->get_scheduled_task(id).value().value(); }
  std::vector<std::string> chat() {
    std::vector<std::string> out;
    const auto messages = db->get_chat_messages("default", -1).value();
    for (const auto& m : messages) out.push_back(m.role + ": " + m.content);
    return out;
  }
  // "type|name|status|result|error" of every registered task.
  std::vector<std::string> registered() {
    std::vector<std::string> out;
    const auto tasks = db->get_tasks(std::nullopt).value();
    for (const auto& t : tasks)
      out.push_back(t.task_type + "|" + t.name + "|" + t.status + "|" + t.result.value_or("-") + "|" +
                    t.error.value_or("-"));
    return out;
  }
  std::vector<std::string> scheduler_logs() {
    std::vector<std::string> out;
    auto rows = db->get_logs(1000, std::nullopt, 0).value();
    // Rows arrive newest first; walking them backwards gives the order in which they were logged.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
      if (it->source == "scheduler") out.push_back(it->level + " " + it->message);
    return out;
  }

  // Members are destroyed in reverse order, so the temporary home is declared first to outlive
  // everything that may keep files in it.
  testing_support::TempHome home;
  core::Services services;
  core::CurrentServices current{services};
  ModelPeer peer;
  std::shared_ptr<database::Database> db;
  int64_t id = 0;
};

// The answer is one byte over the limit: the chat receives all 1001 bytes, while the return value
// and the registered task hold 1000 and the dots.
TEST_F(ExecuteTest, ScheduledRunPostsTheWholeAnswerAndKeepsTheShortOne) {
  use_peer();
  const std::string answer(1001, 'x');
  peer.enqueue(kChat, PeerReply::with_text(answer));

  auto r = scheduler::execute_task(services, db, task());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::string(1000, 'x') + "...");
  EXPECT_EQ(chat(), (std::vector<std::string>{"assistant: " + std::string(kHeader) + answer}));
  EXPECT_EQ(registered(), (std::vector<std::string>{"scheduled|定时执行: news|completed|" + *r + "|-"}));
  EXPECT_EQ(scheduler_logs(), (std::vector<std::string>{"info Executing task: news", "info ⏰ 执行定时任务: news",
                                                        "info ✅ 任务完成: news"}));

  ASSERT_EQ(peer.request_count(kChat), 1u);
  // The task's text must be the last message. The system prompt is searched for in the serialised
  // JSON, so its position is free, but a character that JSON escapes would break the match.
  const auto body = peer.requests(kChat)[0].json();
  const auto& messages = body["messages"];
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.back()["role"], "user");
  EXPECT_EQ(messages.back()["content"], "summarise the news");
  EXPECT_NE(body.dump().find(scheduler::kScheduledSystemPrompt), std::string::npos);
  EXPECT_EQ(body.dump().find("add_scheduled_task"), std::string::npos) << "no schedule tools in a scheduled run";
  EXPECT_EQ(task().run_count, 0) << "booking is the loop's part";
}

// The same error text reaches the caller, the registered task, the log and the chat, where it
// follows the usual header.
TEST_F(ExecuteTest, ScheduledFailureIsReportedInTheChat) {
  use_peer("");
  auto r = scheduler::execute_task(services, db, task());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "API Key 未配置");
  EXPECT_EQ(chat(), (std::vector<std::string>{"assistant: " + std::string(kHeader) + "❌ 执行失败: API Key 未配置"}));
  EXPECT_EQ(registered(), (std::vector<std::string>{"scheduled|定时执行: news|error|-|API Key 未配置"}));
  EXPECT_EQ(scheduler_logs().back(), "error ❌ 任务失败: news - API Key 未配置");
}

// Both ways register a task and end it with an error, but their wording differs, and only the
// scheduled run logs its refusal.
TEST_F(ExecuteTest, DisabledAiIsRefusedByBothWithoutAReport) {
  use_peer();
  ASSERT_TRUE(db->set_config("ai_enabled", "false"));
  auto scheduled = scheduler::execute_task(services, db, task());
  ASSERT_FALSE(scheduled);
  EXPECT_EQ(scheduled.error(), "AI 未启用，无法执行定时任务");
  EXPECT_EQ(scheduler_logs().back(), "error AI 未启用，无法执行定时任务");

  // Taken after the scheduled run, so the difference below counts the lines of the on-demand run
  // alone.
  const auto logged = scheduler_logs().size();
  auto now = scheduler::run_scheduled_task_now(services, db, id);
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error(), "AI 未启用");
  EXPECT_EQ(scheduler_logs().size(), logged + 1) << "only the start line";

  EXPECT_TRUE(chat().empty());
  // Registered tasks come newest first, so the on-demand run, made second, is listed first.
  EXPECT_EQ(registered(), (std::vector<std::string>{"scheduled|手动执行: news|error|-|AI 未启用",
                                                    "scheduled|定时执行: news|error|-|AI 未启用，无法执行定时任务"}));
  EXPECT_EQ(peer.request_count(kChat), 0u);
}

TEST_F(ExecuteTest, RunOnDemandBooksOnlyASuccessAndKeepsTheSchedule) {
  use_peer();
  const std::string answer = repeat("好", 400);
  // The replies are used in order: the first run gets the answer, the second gets the 401.
  peer.enqueue(kChat, {PeerReply::with_text(answer), PeerReply::with_status(401, R"({"error":{"message":"bad key"}})")});
  const auto before = task();

  auto r = scheduler::run_scheduled_task_now(services, db, id);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, answer) << "the whole answer";
  auto after = task();
  EXPECT_EQ(after.run_count, 1);
  // The 1200-byte answer is returned whole but stored cut: 333 characters make 999 bytes, and a
  // 334th would pass 1000.
  EXPECT_EQ(after.last_result, repeat("好", 333) + "...");
  EXPECT_EQ(after.next_run, before.next_run);
  EXPECT_TRUE(after.enabled) << "a one-time task still runs at its time";
  EXPECT_TRUE(chat().empty()) << "no chat report on demand";

  auto failed = scheduler::run_scheduled_task_now(services, db, id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(task(), after) << "a failed run on demand changes nothing";
  EXPECT_EQ(registered().size(), 2u);
  // Index 1 is the older, successful run; the failed one sits at index 0.
  EXPECT_EQ(registered()[1], "scheduled|手动执行: news|completed|" + repeat("好", 333) + "...|-");
  // rfind with position 0 tests for a prefix, which leaves the model's own error text open.
  EXPECT_EQ(scheduler_logs().back().rfind("error ❌ 手动执行失败: news - ", 0), 0u) << scheduler_logs().back();

  // The fixture adds one task, so id 999 matches none, and the lookup fails before anything is
  // registered.
  auto missing = scheduler::run_scheduled_task_now(services, db, 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Task not found");
  EXPECT_EQ(registered().size(), 2u) << "nothing registered";
}

// Dropping the table makes registration fail while the schedule itself stays readable. The
// on-demand run stops before it asks the model, so the single queued reply is still there for the
// scheduled run.
TEST_F(ExecuteTest, RegistrationFailureFailsOnlyTheRunOnDemand) {
  use_peer();
  peer.enqueue(kChat, PeerReply::with_text("done"));
  ASSERT_TRUE(db->execute_raw("DROP TABLE tasks"));
  auto now = scheduler::run_scheduled_task_now(services, db, id);
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error(), "创建任务失败: no such table: tasks");
  EXPECT_EQ(task().run_count, 0);

  auto scheduled = scheduler::execute_task(services, db, task());
  ASSERT_TRUE(scheduled) << scheduled.error();
  EXPECT_EQ(*scheduled, "done") << "a scheduled run goes on without a task id";
}

}  // namespace
