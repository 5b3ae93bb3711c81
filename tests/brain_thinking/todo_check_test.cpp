// The todo check and the notification judgement against the loopback model
// peer: which todos run and in what order, the prompt, the records written
// for answered and failed todos, and the judgement's unparsed answer.
#include "brain_fixture.h"

#include <gmock/gmock.h>


namespace {

using brain_test::BrainFixture;
using brain_test::lines_with;
using brain_test::prompt_of;
using testing_support::ModelPeer;
using testing_support::PeerReply;
using Json = nlohmann::json;
using Writes = std::vector<std::pair<std::string, std::string>>;

using testing_support::kChat;

// Members are destroyed in reverse order, so the brain fixture goes away first, while the model
// peer it was pointed at still exists.
struct TodoCheckTest : ::testing::Test {
  ModelPeer peer;
  BrainFixture f;
  void SetUp() override {
    f.use_peer(peer);
    f.open_store();
    // Status recording is set up before a test body runs, so writes() also sees the first status a
    // step sets.
    testing_support::record_brain_status(*f.db);
  }
  int64_t todo(const std::string& title, int priority, const std::string& created_at,
               std::optional<std::string> source = std::nullopt) {
    auto id = f.db->add_brain_todo(title, priority, source, "research", "关于" + title);
    EXPECT_TRUE(id);
    EXPECT_TRUE(f.db->execute_raw("UPDATE brain_todos SET created_at = '" + created_at + "' WHERE id = " +
                                  std::to_string(*id)));
    return *id;
  }
  std::vector<std::string> prompts() {
    std::vector<std::string> out;
    for (const auto& r : peer.requests(kChat)) out.push_back(prompt_of(r));
    return out;
  }
  Writes writes() { return testing_support::brain_status_writes(f.db_file()); }
};

TEST_F(TodoCheckTest, NoPendingTodoWritesNothing) {
  const int64_t done = todo("已经完成的事", 9, "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(f.db->update_brain_todo(done, "completed"));
  auto r = f.thinker().do_todo_check();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "暂无待处理的待办事项");
  EXPECT_EQ(peer.request_count(kChat), 0u);
  // Not even the opening "Thinking" status is written when nothing is pending.
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(f.rows("SELECT COUNT(*) AS n FROM brain_thoughts")[0]["n"], 0);
  EXPECT_EQ(f.rows("SELECT COUNT(*) AS n FROM brain_actions")[0]["n"], 0);
  EXPECT_EQ(f.rows("SELECT COUNT(*) AS n FROM logs")[0]["n"], 0);
}

// Higher priority goes first and an earlier created_at breaks ties: 乙 (9), 己 (7), then the fives
// 甲, 丙 and 戊 from seconds 0, 2 and 4. 庚 (5, second 6) and 丁 (1) fall outside the limit of five.
TEST_F(TodoCheckTest, TheFiveMostUrgentOfSevenRunOldestFirstAmongEquals) {
  const std::vector<std::pair<std::string, int>> input = {
      {"甲", 5}, {"乙", 9}, {"丙", 5}, {"丁", 1}, {"戊", 5}, {"己", 7}, {"庚", 5},
  };
  std::map<std::string, int64_t> ids;
  // The index becomes the last digit of the second in created_at, so this form holds for up to ten
  // entries.
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto& [title, priority] = input[i];
    // 戊 is the user's own todo; it runs like the brain's.
    ids[title] = todo(title, priority, "2026-01-01T00:00:0" + std::to_string(i) + "+00:00",
                      title == "戊" ? std::optional<std::string>("user") : std::optional<std::string>("ai_learning"));
    peer.add_rule(kChat, "标题：" + title,
                  PeerReply::with_text(title + "的结论【记忆】处理待办" + title + "时学到的知识【/记忆】"));
  }
  testing::internal::CaptureStderr();
  auto r = f.thinker().do_todo_check();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();

  const std::vector<std::string> run = {"乙", "己", "甲", "丙", "戊"};
  std::string report;
  Writes expected_writes = {{"Thinking", "📋 处理待办事项（共 7 项）..."}};
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (i) report += "\n\n";
    // The report carries the answer whole, memory tags included; the tags are cut away just for
    // the stored memory checked below.
    report += "✅ " + run[i] + "：" + run[i] + "的结论【记忆】处理待办" + run[i] + "时学到的知识【/记忆】";
    expected_writes.push_back({"Thinking", "📋 处理待办 (" + std::to_string(i + 1) + "/5)：" + run[i]});
  }
  EXPECT_EQ(*r, report);
  EXPECT_EQ(writes(), expected_writes);
  const auto sent = prompts();
  ASSERT_EQ(sent.size(), 5u);
  for (std::size_t i = 0; i < run.size(); ++i) {
    EXPECT_THAT(sent[i], testing::StartsWith("你有一个待办事项需要处理：\n\n标题：" + run[i] + "\n描述：关于" + run[i] +
                                            "\n类型：research\n优先级："));
  }

  for (const auto& [title, id] : ids) {
    const bool ran = std::find(run.begin(), run.end(), title) != run.end();
    const Json row = f.rows("SELECT status, completed_at FROM brain_todos WHERE id = " + std::to_string(id))[0];
    EXPECT_EQ(row["status"], ran ? "completed" : "pending") << title;
    EXPECT_EQ(row["completed_at"].is_null(), !ran) << title;
  }
  const Json thoughts = f.rows("SELECT thought_type, content, source FROM brain_thoughts ORDER BY id");
  ASSERT_EQ(thoughts.size(), 5u);
  EXPECT_EQ(thoughts[0], (Json{{"thought_type", "todo_check"},
                               {"content", "乙的结论【记忆】处理待办乙时学到的知识【/记忆】"},
                               {"source", "auto"}}));
  const Json memories = f.rows("SELECT id, content, category, importance FROM brain_memories ORDER BY id");
  ASSERT_EQ(memories.size(), 5u);
  for (std::size_t i = 0; i < run.size(); ++i) {
    EXPECT_EQ(memories[i]["content"], "处理待办" + run[i] + "时学到的知识");
    EXPECT_EQ(memories[i]["category"], "待办处理");
    EXPECT_EQ(memories[i]["importance"], 7);
    // The vector store must already hold the memory when the step returns, with no reconciliation
    // in between.
    EXPECT_TRUE(f.store().get_memory_content(memories[i]["id"].get<int64_t>()).value()) << "synchronised at once";
  }
  std::vector<std::string> logs;
  for (const auto& row : f.rows("SELECT level, source, message FROM logs ORDER BY id")) {
    EXPECT_EQ(row["level"], "info");
    EXPECT_EQ(row["source"], "brain");
    logs.push_back(row["message"]);
  }
  EXPECT_EQ(logs, (std::vector<std::string>{"✅ 待办已完成：乙", "✅ 待办已完成：己", "✅ 待办已完成：甲",
                                            "✅ 待办已完成：丙", "✅ 待办已完成：戊", "📋 待办处理完成：5/7 项"}));
  // One action row stands for the whole run and lists the five titles, so related_todo_id stays
  // null.
  EXPECT_EQ(f.rows("SELECT title, action_type, content, related_todo_id, source, status FROM brain_actions"),
            (Json{{{"title", "📋 处理 5 项待办任务"},
                   {"action_type", "todo_check"},
                   {"content", "处理了 5 项待办任务：\n• 乙\n• 己\n• 甲\n• 丙\n• 戊"},
                   {"related_todo_id", nullptr},
                   {"source", "auto_think"},
                   {"status", "done"}}}));
}

TEST_F(TodoCheckTest, FailedCallsLeaveTheTodosPendingAndStillCloseTheRun) {
  todo("第一件", 5, "2026-01-01T00:00:01+00:00");
  todo("第二件", 4, "2026-01-01T00:00:02+00:00");
  peer.add_rule(kChat, "待办事项需要处理", PeerReply::with_status(400));
  testing::internal::CaptureStderr();
  auto r = f.thinker().do_todo_check();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << "failed calls do not fail the step: " << r.error();

  // A direct call that hits the same rule yields the error text to compare with, so the test does
  // not spell out the wording of call_ai.
  auto e = f.thinker().call_ai("待办事项需要处理");
  ASSERT_FALSE(e);
  EXPECT_EQ(*r, "❌ 第一件 处理失败：" + e.error() + "\n\n❌ 第二件 处理失败：" + e.error());
  EXPECT_EQ(lines_with(err, "[BrainThinker] Todo processing failed for "),
            (std::vector<std::string>{"[BrainThinker] Todo processing failed for '第一件': " + e.error(),
                                      "[BrainThinker] Todo processing failed for '第二件': " + e.error()}));
  EXPECT_EQ(f.rows("SELECT DISTINCT status FROM brain_todos"), Json::parse(R"([{"status":"pending"}])"));
  EXPECT_EQ(f.rows("SELECT COUNT(*) AS n FROM brain_thoughts")[0]["n"], 0);
  EXPECT_EQ(f.rows("SELECT message FROM logs"), Json::parse(R"([{"message":"📋 待办处理完成：2/2 项"}])"));
  EXPECT_EQ(f.rows("SELECT title, content FROM brain_actions"),
            Json::parse(R"([{"title":"📋 处理 2 项待办任务","content":"处理了 2 项待办任务：\n• 第一件\n• 第二件"}])"));
}

TEST_F(TodoCheckTest, ATodoWithoutDescriptionOrTypeAsTheModelSeesIt) {
  ASSERT_TRUE(f.db->execute_raw(
      "INSERT INTO brain_todos (title, priority, status, source, todo_type, description, created_at) "
      "VALUES ('看一眼日志', 3, 'pending', NULL, NULL, NULL, '2026-01-01T00:00:00+00:00')"));
  ASSERT_TRUE(f.thinker().do_todo_check());
  const auto sent = prompts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0],
            "你有一个待办事项需要处理：\n\n标题：看一眼日志\n描述：\n类型：general\n优先级：3\n\n"
            "请处理这个待办事项：\n- 如果是 'research' 类型，请给出研究结论或学习要点\n- 如果是 'followup' "
            "类型，请给出跟进行动建议\n- 如果是 'improve' 类型，请给出优化改进方案\n\n简洁输出处理结果（2-3 句话）。\n\n"
            "**如果处理过程中产生了新的知识点，请用以下标签包裹：**\n【记忆】知识点内容【/记忆】");
}

TEST_F(TodoCheckTest, AFailedReadEndsTheStepWithTheDatabaseError) {
  ASSERT_TRUE(f.db->execute_raw("DROP TABLE brain_todos"));
  auto r = f.thinker().do_todo_check();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), testing::HasSubstr("brain_todos"));
  EXPECT_TRUE(writes().empty());
}

TEST_F(TodoCheckTest, TheJudgementSendsItsPromptAndAnswersUnparsed) {
  const std::string answer = "NO，只是例行信息。【记忆】这条记忆不会被保存下来【/记忆】【待办】也不会有待办【/待办】";
  const std::string criteria =
      "\n\n判断标准：\n- 紧急性：是否时间敏感\n- 重要性：是否影响主人决策\n- 新颖性：是否是新发现的重要信息\n\n"
      "请只回复 YES 或 NO，并用一句话说明理由。";
  const struct {
    std::optional<std::string> content;
    std::string shown;
  } cases[] = {{std::nullopt, "无特定内容"}, {"服务器磁盘已满", "服务器磁盘已满"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // The reset drops the previous case's request, which the comparison with a one-element list
    // relies on. The rule is then added again.
    peer.reset();
    peer.add_rule(kChat, "请判断以下信息是否需要通知主人", PeerReply::with_text(answer));
    auto r = f.thinker().do_notify_judge(c.content);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, answer);
    EXPECT_EQ(prompts(), std::vector<std::string>{"请判断以下信息是否需要通知主人：\n\n" + c.shown + criteria});
  }
  for (const char* table : {"brain_memories", "brain_todos", "brain_thoughts", "brain_actions", "logs"}) {
    EXPECT_EQ(f.rows(std::string("SELECT COUNT(*) AS n FROM ") + table)[0]["n"], 0) << table;
  }
  EXPECT_TRUE(writes().empty());

  peer.reset();
  peer.add_rule(kChat, "请判断", PeerReply::with_status(400));
  // Gives the expected error through the same rule; the judgement must pass it on without a prefix
  // of its own.
  auto e = f.thinker().call_ai("请判断");
  EXPECT_EQ(f.thinker().do_notify_judge(std::nullopt).error(), e.error()) << "the model's error unchanged";
}

}  // namespace
