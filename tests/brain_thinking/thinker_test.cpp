// The single step and the full cycle, with recorded stand-ins for the steps:
// the status values they write, in order, their standard-error lines, their
// results and the closing log row.
#include "brain_fixture.h"

#include <gmock/gmock.h>

namespace {

using brain_test::BrainFixture;
using brain_test::lines_with;
using brain_thinking::ThinkingType;
using testing_support::BrainSteps;
using Writes = std::vector<std::pair<std::string, std::string>>;

// No vector store is opened here, so the synchronisation after a single step can only report that
// it was skipped. The tests use that line as the sign that it ran.
struct ThinkerTest : ::testing::Test {
  testing_support::ModelPeer peer;
  BrainFixture f;
  BrainSteps steps;
  void SetUp() override {
    f.use_peer(peer);
    testing_support::record_brain_status(*f.db);
  }
  // Each call builds a new thinker, but all of them run their steps through the one steps member,
  // so scripted answers and recorded calls carry over from one to the next.
  brain_thinking::BrainThinker thinker() {
    auto t = f.thinker();
    t.set_step_runner(steps.runner());
    return t;
  }
  // Answers everything recorded since the status log was last emptied; loops delete its rows
  // before each case.
  Writes writes() { return testing_support::brain_status_writes(f.db_file()); }
};

// Expected whether the steps succeed or fail. Idle comes once, after the fifth step and not
// between steps, and no synchronisation text appears.
const Writes kCycleWrites = {
    {"Thinking", "🧠 开始完整思考流程（共 5 步）..."},
    {"Thinking", "(1/5) 🔍 深度反思 - 正在进行自我反思..."},
    {"Thinking", "(2/5) 📋 待办处理 - 正在检查待办事项..."},
    {"Thinking", "(3/5) 📚 自主学习 - 正在自主学习中..."},
    {"Thinking", "(4/5) 💬 对话总结 - 正在总结对话内容..."},
    {"Thinking", "(5/5) 🧹 记忆整理 - 正在回顾整理记忆..."},
    {"Idle", ""},
};

TEST_F(ThinkerTest, FullCycleRunsTheFiveStepsInOrderAndJoinsTheirOutputs) {
  steps.answer(ThinkingType::Reflection, std::string("R"));
  steps.answer(ThinkingType::TodoCheck, std::string("T"));
  steps.answer(ThinkingType::Learning, std::string("L"));
  steps.answer(ThinkingType::Summarize, std::string("S"));
  steps.answer(ThinkingType::MemoryReview, std::string("M"));
  testing::internal::CaptureStderr();
  auto r = thinker().think_full_cycle();
  const std::string err = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(r) << r.error();
  // Each part is the step's label and its output, with a blank line between parts.
  EXPECT_EQ(*r, "🔍 深度反思: R\n\n📋 待办处理: T\n\n📚 自主学习: L\n\n💬 对话总结: S\n\n🧹 记忆整理: M");
  EXPECT_EQ(steps.calls(), (std::vector<ThinkingType>{ThinkingType::Reflection, ThinkingType::TodoCheck,
                                                      ThinkingType::Learning, ThinkingType::Summarize,
                                                      ThinkingType::MemoryReview}));
  EXPECT_EQ(writes(), kCycleWrites);
  // The tag is matched with its closing bracket, so [BrainThink] does not pick up [BrainThinker]
  // lines, which are checked separately below.
  EXPECT_EQ(lines_with(err, "[BrainThink]"),
            (std::vector<std::string>{"[BrainThink] (1/5) 🔍 深度反思 completed", "[BrainThink] (2/5) 📋 待办处理 completed",
                                      "[BrainThink] (3/5) 📚 自主学习 completed", "[BrainThink] (4/5) 💬 对话总结 completed",
                                      "[BrainThink] (5/5) 🧹 记忆整理 completed"}));
  EXPECT_TRUE(lines_with(err, "[BrainThinker]").empty()) << "the cycle runs no reconciliation: " << err;
  const auto status = f.db->get_brain_status();
  EXPECT_EQ(status.status, "Idle");
  EXPECT_EQ(status.current_task, "");
}

TEST_F(ThinkerTest, FullCycleSkipsFailedStepsAndStillLogsItsEnd) {
  // The script sets up which steps fail. A step without an answer of its own gives a number and
  // "done"; the number follows the step's type, not its place in the cycle, so the summary, fourth
  // to run, says 1.
  struct Case {
    const char* name;
    std::function<void(BrainSteps&)> script;
    std::string result;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"the learning step fails",
       [](BrainSteps& s) { s.answer(ThinkingType::Learning, fail(std::string("no browser"))); },
       "🔍 深度反思: 0 done\n\n📋 待办处理: 2 done\n\n💬 对话总结: 1 done\n\n🧹 记忆整理: 5 done",
       {"[BrainThink] (1/5) 🔍 深度反思 completed", "[BrainThink] (2/5) 📋 待办处理 completed",
        "[BrainThink] (3/5) 📚 自主学习 failed: no browser", "[BrainThink] (4/5) 💬 对话总结 completed",
        "[BrainThink] (5/5) 🧹 记忆整理 completed"}},
      {"every step fails", [](BrainSteps& s) { s.fail_all("模型不可用"); }, "",
       {"[BrainThink] (1/5) 🔍 深度反思 failed: 模型不可用", "[BrainThink] (2/5) 📋 待办处理 failed: 模型不可用",
        "[BrainThink] (3/5) 📚 自主学习 failed: 模型不可用", "[BrainThink] (4/5) 💬 对话总结 failed: 模型不可用",
        "[BrainThink] (5/5) 🧹 记忆整理 failed: 模型不可用"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrainSteps fresh;
    steps = fresh;
    c.script(steps);
    ASSERT_TRUE(f.db->clear_logs());
    (void)f.db->execute_raw("DELETE FROM test_status_log");
    testing::internal::CaptureStderr();
    auto r = thinker().think_full_cycle();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << "a failed step never fails the cycle: " << r.error();
    // When every step fails the result is still a success, holding an empty string.
    EXPECT_EQ(*r, c.result);
    EXPECT_EQ(lines_with(err, "[BrainThink]"), c.lines);
    EXPECT_EQ(writes(), kCycleWrites) << "a failing step still ends in Idle";
    auto logs = f.db->get_logs(10, std::nullopt, std::nullopt);
    ASSERT_TRUE(logs);
    ASSERT_EQ(logs->size(), 1u);
    EXPECT_EQ((*logs)[0].source, "brain");
    EXPECT_EQ((*logs)[0].level, "info");
    // The closing row names five steps whatever failed, because it counts the steps of the cycle
    // and not the successes.
    EXPECT_EQ((*logs)[0].message, "✅ 完整思考流程完成（共 5 步）");
  }
}

TEST_F(ThinkerTest, TheThinkersOwnStepsRunInTheCycle) {
  testing::internal::CaptureStderr();
  auto r = f.thinker().think_full_cycle();  // the thinker's own step operations
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "🔍 深度反思: Hello from the model peer.\n\n📋 待办处理: 暂无待处理的待办事项\n\n"
                "📚 自主学习: 暂无已知兴趣领域，无法进行自主学习\n\n"
                "💬 对话总结: 没有需要总结的对话\n\n🧹 记忆整理: 暂无记忆可供整理");
  EXPECT_THAT(lines_with(err, "[BrainThink] (3/5)"), testing::Each(testing::EndsWith("completed")));
  // This type is not one of the five in the cycle, so it has to be run by itself.
  EXPECT_EQ(f.thinker().think(ThinkingType::NotifyJudge).value(), "Hello from the model peer.");
}

TEST_F(ThinkerTest, ThinkWritesTheStepTextThenTheSyncTextThenIdle) {
  const struct {
    ThinkingType type;
    const char* text;
  } cases[] = {
      {ThinkingType::Reflection, "正在进行自我反思..."},   {ThinkingType::Summarize, "正在总结对话内容..."},
      {ThinkingType::TodoCheck, "正在检查待办事项..."},    {ThinkingType::Learning, "正在自主学习中..."},
      {ThinkingType::NotifyJudge, "正在判断是否需要通知..."}, {ThinkingType::MemoryReview, "正在回顾整理记忆..."},
  };
  for (const auto& c : cases) {
    (void)f.db->execute_raw("DELETE FROM test_status_log");
    // The answer contains the step's own status text, so a result from the wrong step would not
    // match.
    steps.answer(c.type, std::string("answer ") + c.text);
    testing::internal::CaptureStderr();
    auto r = thinker().think(c.type);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, std::string("answer ") + c.text);
    EXPECT_EQ(writes(), (Writes{{"Thinking", c.text}, {"Thinking", "🔄 同步记忆到向量库..."}, {"Idle", ""}}));
    // The reconciliation ran after the step (no store is open here).
    EXPECT_EQ(lines_with(err, "[BrainThinker]"),
              (std::vector<std::string>{"[BrainThinker] 跳过向量同步：向量数据库未初始化"}));
  }
  EXPECT_EQ(steps.calls().size(), std::size(cases));
}

// The step's error is held back until the synchronisation has run and Idle is written, so a failed
// step does not leave the status at Thinking.
TEST_F(ThinkerTest, ThinkAnswersTheStepsErrorAfterTheSync) {
  steps.answer(ThinkingType::TodoCheck, fail(std::string("待办读取失败")));
  testing::internal::CaptureStderr();
  auto r = thinker().think(ThinkingType::TodoCheck);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "待办读取失败");
  EXPECT_EQ(writes(), (Writes{{"Thinking", "正在检查待办事项..."}, {"Thinking", "🔄 同步记忆到向量库..."}, {"Idle", ""}}));
  EXPECT_FALSE(lines_with(err, "[BrainThinker] 跳过向量同步").empty());
}

TEST_F(ThinkerTest, DisabledDefaultStopsBothRunsBeforeAnyWrite) {
  // Leaves a recognisable task text behind; the record is emptied afterwards so that this write is
  // not taken for one of the thinker's.
  ASSERT_TRUE(f.db->set_brain_status("Idle", std::string("earlier")));
  (void)f.db->execute_raw("DELETE FROM test_status_log");
  ASSERT_TRUE(f.db->set_config("ai_enabled", "false"));
  EXPECT_EQ(thinker().think(ThinkingType::Learning).error(), "AI 未启用");
  EXPECT_EQ(thinker().think_full_cycle().error(), "AI 未启用");
  EXPECT_TRUE(steps.calls().empty());
  EXPECT_TRUE(writes().empty());
  // The old task text survives, so neither refused run wrote even an Idle.
  EXPECT_EQ(f.db->get_brain_status().current_task, "earlier");
}

}  // namespace
