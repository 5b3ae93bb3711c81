// The memory review step against the loopback model peer: the prompt over the
// whole store (golden text in tests/fixtures/memory_review), what the
// answer's update, deletion, importance and insight tags leave in the store,
// the thought, log row and action, and when the vector store is brought in
// step (seen as embedding requests at the peer).
#include "brain_fixture.h"

#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

#include "support/scoped_tz.h"

namespace {

using brain_test::BrainFixture;
using testing_support::ModelPeer;
using testing_support::PeerReply;
using Json = nlohmann::json;

using testing_support::kChat;
using testing_support::kEmbeddings;
// This phrase from the review prompt is what the peer's rules match on, so it has to follow any
// change of the prompt's wording.
constexpr const char* kAsk = "正在对记忆库进行回顾和整理";

std::string golden(const std::string& name) { return brain_test::golden("memory_review", name); }

// Puts real ids in place of the letters and works on its own copy of the text. Each search starts
// again from the beginning and ends because digits never contain a letter. Every A, B or C in the
// text is replaced, so case texts must not use these capitals for anything else.
std::string replaced(std::string text, const std::vector<std::pair<std::string, int64_t>>& ids) {
  for (const auto& [name, id] : ids) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) {
      text.replace(at, name.size(), std::to_string(id));
    }
  }
  return text;
}

struct MemoryReviewTest : ::testing::Test {
  ModelPeer peer;
  BrainFixture f;
  core::ManualClock clock{core::ManualClock::Sleeps::pass};
  void SetUp() override {
    f.use_peer(peer);
    f.open_store();
  }
  // Scripts the model's answer and runs one review with stderr captured. The rule stays with the
  // peer, and an earlier rule with the same words wins, so a second call in one test needs
  // peer.reset() first or it would get the old answer.
  Result<std::string> review(const std::string& answer) {
    peer.add_rule(kChat, kAsk, PeerReply::with_text(answer));
    testing::internal::CaptureStderr();
    auto r = f.thinker(&clock).do_memory_review();
    testing::internal::GetCapturedStderr();
    return r;
  }
};

// The scripted answer says it should never be asked for. The step must return its own message with
// no model request and no log row.
TEST_F(MemoryReviewTest, AnEmptyStoreIsNotSentToTheModel) {
  auto r = review("不该被问到");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "暂无记忆可供整理");
  EXPECT_EQ(peer.request_count(kChat), 0u);
  EXPECT_EQ(f.rows("SELECT COUNT(*) AS n FROM logs")[0]["n"], 0);
}

TEST_F(MemoryReviewTest, TheGoldenPromptOfAStoreOfThreeCategories) {
  // A fixed zone keeps the golden text the same on every machine. POSIX reverses the sign, so
  // CST-8 is eight hours ahead of UTC.
  testing_support::ScopedTz tz("CST-8");
  f.memory("主人喜欢喝绿茶", "偏好", 4, "2026-01-01T00:00:01+00:00");
  f.memory("主人在做一个桌面助手项目", "工作", 6, "2026-01-01T00:00:02+00:00");
  f.memory("主人周末喜欢爬山", "偏好", 5, "2026-01-01T00:00:03+00:00");
  // Checking for id 4 confirms that the four memories were numbered from 1 in a new store before
  // the prompt is compared with the golden file.
  ASSERT_EQ(f.memory(brain_test::repeat("字", 501), "杂项", 5, "2026-01-01T00:00:04+00:00"), 4);
  ASSERT_TRUE(review("看过了"));
  const auto requests = peer.requests(kChat);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(brain_test::prompt_of(requests[0]), golden("three_categories.txt"));
}

TEST_F(MemoryReviewTest, AFailedStatisticsReadIsSaidInThePrompt) {
  f.memory("主人喜欢喝绿茶", "偏好", 4);
  // The prompt builder is called directly, with the failure text passed in as the statistics, so
  // no database error has to be provoked.
  const std::string prompt = brain_thinking::detail::memory_review_prompt(f.db->get_brain_memories().value(),
                                                                          "统计信息不可用", "2026-01-01 08:00");
  EXPECT_THAT(prompt, testing::HasSubstr("## 记忆统计\n统计信息不可用\n\n## 当前所有记忆\n### 偏好 (1 条)\n"));
}

// Updates are applied before deletions wherever the tags stand: C is deleted although its update
// comes later in the answer. Importance follows the updates, so A ends with its new text and
// importance 8. In these cases the merge count is the smaller of the updates and deletions: 2 and
// 2 give 2, while 0 and 2 give 0. A missing id adds to the deletions but not to the importance
// changes.
TEST_F(MemoryReviewTest, WhatTheAnswersTagsLeave) {
  const struct Case {
    const char* name;
    std::string answer;  // A, B, C stand for the ids of the three memories
    Json memories;       // content, importance of what is left, by id
    // When text is left after the tags are removed, the summary follows it under a heading. An
    // answer made only of tags leaves the summary alone, without the heading.
    std::string thought;
    // An action row is expected when at least one count in the summary is not zero.
    bool action;
    // Changes of importance alone leave this false, because the text that gets embedded stays the
    // same.
    bool sync;
  } cases[] = {
      {"no tags", "  一切都好，不用整理。\n",
       Json::parse(R"([["甲记忆",3],["乙记忆",4],["丙记忆",5]])"),
       "一切都好，不用整理。\n\n📊 操作摘要：整理了 3 条记忆：合并 0 组, 更新 0 条, 删除 0 条, 调整重要度 0 条, 新增洞察 0 条",
       false, false},
      {"a blank before a deletion id deletes nothing", "报告【删除记忆: A】过时【/删除记忆】",
       Json::parse(R"([["甲记忆",3],["乙记忆",4],["丙记忆",5]])"),
       "报告\n\n📊 操作摘要：整理了 3 条记忆：合并 0 组, 更新 0 条, 删除 0 条, 调整重要度 0 条, 新增洞察 0 条", false, false},
      {"a missing memory still counts as deleted, and a close tag is not needed",
       "报告【删除记忆:999】没有这条【删除记忆:B】", Json::parse(R"([["甲记忆",3],["丙记忆",5]])"),
       "报告\n\n📊 操作摘要：整理了 3 条记忆：合并 0 组, 更新 0 条, 删除 2 条, 调整重要度 0 条, 新增洞察 0 条", true, true},
      {"importance tags with three parts or none change nothing",
       "【调整重要度:A:5:1】x【/调整重要度】【调整重要度:A】x【/调整重要度】【调整重要度:A: 5】x【/调整重要度】"
       "【调整重要度:A:99999999999】x【/调整重要度】",
       Json::parse(R"([["甲记忆",3],["乙记忆",4],["丙记忆",5]])"),
       "整理了 3 条记忆：合并 0 组, 更新 0 条, 删除 0 条, 调整重要度 0 条, 新增洞察 0 条", false, false},
      {"importance 0 and 15 are stored; importance alone runs no sync",
       "调整【调整重要度:A:0】太旧【/调整重要度】【调整重要度:C:15】核心【调整重要度:999:1】无",
       Json::parse(R"([["甲记忆",0],["乙记忆",4],["丙记忆",15]])"),
       "调整\n\n📊 操作摘要：整理了 3 条记忆：合并 0 组, 更新 0 条, 删除 0 条, 调整重要度 2 条, 新增洞察 0 条", true, false},
      {"an update and a deletion of one id merge; importance sees the update",
       "合并【更新记忆:A】甲乙合并后的记忆【/更新记忆】【删除记忆:B】并入A【/删除记忆】【调整重要度:A:8】【/调整重要度】"
       "【删除记忆:C】【更新记忆:C】丙的新内容【/更新记忆】",
       Json::parse(R"([["甲乙合并后的记忆",8]])"),
       "合并\n\n📊 操作摘要：整理了 3 条记忆：合并 2 组, 更新 2 条, 删除 2 条, 调整重要度 1 条, 新增洞察 0 条", true, true},
      {"an update, then a deletion of the same id", "【更新记忆:A】甲的新内容【/更新记忆】【删除记忆:A】重复【/删除记忆】",
       Json::parse(R"([["乙记忆",4],["丙记忆",5]])"),
       "整理了 3 条记忆：合并 1 组, 更新 1 条, 删除 1 条, 调整重要度 0 条, 新增洞察 0 条", true, true},
      {"an insight", "【记忆】主人的兴趣集中在户外和茶饮上【/记忆】后面的文字",
       Json::parse(R"([["甲记忆",3],["乙记忆",4],["丙记忆",5],["主人的兴趣集中在户外和茶饮上",7]])"),
       "整理了 3 条记忆：合并 0 组, 更新 0 条, 删除 0 条, 调整重要度 0 条, 新增洞察 1 条", true, true},
      {"broken tags end their passes", "坏的【删除记忆:abc】【调整重要度:A:2【删除记忆:",
       Json::parse(R"([["甲记忆",3],["乙记忆",4],["丙记忆",5]])"),
       "坏的\n\n📊 操作摘要：整理了 3 条记忆：合并 0 组, 更新 0 条, 删除 0 条, 调整重要度 0 条, 新增洞察 0 条", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's rule, which would otherwise answer first, and sets the embedding
    // count back to zero.
    peer.reset();
    // The fixture is shared by all the cases, so the tables are emptied each time. Ids are read
    // back from the inserts below and not assumed to start at 1 again.
    for (const char* table : {"brain_memories", "brain_actions", "logs", "brain_thoughts"}) {
      ASSERT_TRUE(f.db->execute_raw(std::string("DELETE FROM ") + table));
    }
    const int64_t a = f.memory("甲记忆", "事实", 3, "2026-01-01T00:00:01+00:00");
    const int64_t b = f.memory("乙记忆", "事实", 4, "2026-01-01T00:00:02+00:00");
    const int64_t cc = f.memory("丙记忆", "偏好", 5, "2026-01-01T00:00:03+00:00");
    const auto ids = std::vector<std::pair<std::string, int64_t>>{{"A", a}, {"B", b}, {"C", cc}};
    auto r = review(replaced(c.answer, ids));
    ASSERT_TRUE(r) << r.error();
    const std::string thought = replaced(c.thought, ids);
    EXPECT_EQ(*r, thought);

    Json left = Json::array();
    for (const auto& row : f.rows("SELECT content, importance FROM brain_memories ORDER BY id")) {
      left.push_back({row["content"], row["importance"]});
    }
    EXPECT_EQ(left, c.memories);
    EXPECT_EQ(f.rows("SELECT thought_type, content, source FROM brain_thoughts"),
              (Json{{{"thought_type", "memory_review"}, {"content", thought}, {"source", "auto"}}}));
    // Cuts off the model's own report. The log row and the action hold only this summary, while
    // the thought keeps both.
    const std::string summary = thought.substr(thought.find("整理了 "));
    EXPECT_EQ(f.rows("SELECT level, source, message FROM logs"),
              (Json{{{"level", "info"}, {"source", "brain"}, {"message", "📋 " + summary}}}));
    const Json actions = f.rows("SELECT title, action_type, content, related_todo_id, source FROM brain_actions");
    if (c.action) {
      EXPECT_EQ(actions, (Json{{{"title", "🧹 整理 3 条记忆"},
                                {"action_type", "memory_review"},
                                {"content", summary},
                                {"related_todo_id", nullptr},
                                {"source", "auto_think"}}}));
    } else {
      EXPECT_EQ(actions, Json::array());
    }
    // The reconciliation embeds every memory the store lacks; an insight
    // alone is also embedded at once when it is saved.
    const std::size_t embedded = peer.request_count(kEmbeddings);
    if (c.sync) {
      // A lower bound is used because a new insight may be embedded twice, once when it is saved
      // and once by the reconciliation.
      EXPECT_GE(embedded, c.memories.size());
    } else {
      EXPECT_EQ(embedded, 0u);
    }
  }
}

TEST_F(MemoryReviewTest, AModelErrorWritesNothing) {
  f.memory("甲记忆", "事实", 3);
  peer.add_rule(kChat, kAsk, PeerReply::with_status(400));
  // A plain call under the same failing reply supplies the error text, so the test shows that the
  // review passes the model's error on unchanged without spelling it out.
  const auto expected = f.thinker().call_ai(kAsk);
  ASSERT_FALSE(expected);
  // The reset also removes the rule, so it has to be added again before the review runs.
  peer.reset();
  peer.add_rule(kChat, kAsk, PeerReply::with_status(400));
  testing::internal::CaptureStderr();
  auto r = f.thinker(&clock).do_memory_review();
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), expected.error());
  // Counts cannot be negative, so a sum of zero means that each of the three tables is empty.
  EXPECT_EQ(f.rows("SELECT (SELECT COUNT(*) FROM logs) + (SELECT COUNT(*) FROM brain_thoughts) + "
                   "(SELECT COUNT(*) FROM brain_actions) AS n")[0]["n"],
            0);
  EXPECT_EQ(peer.request_count(kEmbeddings), 0u);
}

}  // namespace
