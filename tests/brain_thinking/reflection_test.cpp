// The reflection step against the loopback model peer: the prompt it builds
// from the store (golden texts in tests/fixtures/reflection), the cuts of
// long texts, what an answer's tags write with the log row and the action,
// and a model error that leaves the store as it was.
#include "brain_fixture.h"

#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

namespace {

using brain_test::BrainFixture;
using brain_test::repeat;
using testing_support::ModelPeer;
using testing_support::PeerReply;
using Json = nlohmann::json;
using Writes = std::vector<std::pair<std::string, std::string>>;

using testing_support::kChat;
// The peer's rules use this phrase as their key, so it has to occur in the reflection prompt. The
// model error test also sends it alone through call_ai, where it meets the same rule.
constexpr const char* kReflect = "正在进行深度自我反思";
// Expected action text when the answer's tags give the step nothing to count.
constexpr const char* kFixedAction = "进行了深度自我反思，分析了记忆间的关联和规律";

std::string reflection_golden(const std::string& name) { return brain_test::golden("reflection", name); }

// Members are destroyed in reverse order, so the peer, declared first, outlives the fixture that
// was pointed at it.
struct ReflectionTest : ::testing::Test {
  ModelPeer peer;
  BrainFixture f;
  void SetUp() override {
    f.use_peer(peer);
    f.open_store();
    testing_support::record_brain_status(*f.db);
  }
  // The prompt of the one reflection request.
  std::string sent_prompt() {
    // A function that returns a value cannot use ASSERT, so the count check is not fatal and the
    // empty list needs its own guard before requests[0]. A loop must reset the peer between runs,
    // or the count passes one.
    const auto requests = peer.requests(kChat);
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? "" : brain_test::prompt_of(requests[0]);
  }
  // Adds the rule for the answer, runs the step directly and drops its standard-error lines. Going
  // past think() means no synchronisation text and no closing Idle are written.
  Result<std::string> reflect(const std::string& answer) {
    peer.add_rule(kChat, kReflect, PeerReply::with_text(answer));
    testing::internal::CaptureStderr();
    auto r = f.thinker().do_reflection();
    testing::internal::GetCapturedStderr();
    return r;
  }
  // The update time is set last, so nothing the two calls before it do to the row can replace it.
  // Id and time are pasted into the SQL and must hold no single quote. A failed ASSERT here leaves
  // only this helper, not the test.
  void session(const std::string& id, const std::optional<std::string>& title, const std::string& summary,
               const std::string& updated_at) {
    ASSERT_TRUE(f.db->get_or_create_chat_session(id));
    ASSERT_TRUE(f.db->update_session_summary(id, summary, title));
    ASSERT_TRUE(f.db->execute_raw("UPDATE chat_sessions SET updated_at = '" + updated_at + "' WHERE session_id = '" +
                                  id + "'"));
  }
  // Where a golden text differs, the actual text is left beside the build.
  void expect_golden(const std::string& name, const std::string& actual) {
    const std::string expected = reflection_golden(name);
    if (actual != expected) {
      // Binary mode keeps the line ends as they are, so the file can be compared with the golden
      // text byte by byte.
      std::ofstream(SORVANE_BINARY_DIR "/reflection_" + name, std::ios::binary) << actual;
    }
    EXPECT_EQ(actual, expected) << "actual text in " << SORVANE_BINARY_DIR "/reflection_" + name;
  }
};

TEST_F(ReflectionTest, AnEmptyStoreSendsTheStatisticsAlone) {
  auto r = reflect("没什么可反思的。");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "没什么可反思的。");
  expect_golden("empty.txt", sent_prompt());
  // The three values are all the step writes by itself; returning to Idle is left to think() and
  // the full cycle.
  EXPECT_EQ(testing_support::brain_status_writes(f.db_file()),
            (Writes{{"Thinking", "🔍 收集记忆数据..."}, {"Thinking", "🧠 深度反思分析中..."},
                    {"Thinking", "💾 提取反思洞察..."}}));
  // The doubled braces make an array with one object, the shape in which rows answers a single
  // row.
  EXPECT_EQ(f.rows("SELECT thought_type, content, source FROM brain_thoughts"),
            (Json{{{"thought_type", "reflection"}, {"content", "没什么可反思的。"}, {"source", "auto"}}}));
  EXPECT_EQ(f.rows("SELECT title, action_type, content, related_todo_id, source FROM brain_actions"),
            (Json{{{"title", "🔍 深度自我反思"},
                   {"action_type", "reflection"},
                   {"content", kFixedAction},
                   {"related_todo_id", nullptr},
                   {"source", "auto_think"}}}));
}

TEST_F(ReflectionTest, AFullStoreAsTheModelSeesIt) {
  // Read order: importance, then newest; groups follow their first memory.
  f.memory("主人喜欢喝绿茶", "偏好", 8, "2026-01-01T00:00:01+00:00");
  // Importance 9 brings 工作 to the front although 偏好 was written first. Within 偏好 both memories
  // have 8, so the later 爬山 comes before 绿茶.
  f.memory("主人在做一个桌面助手项目", "工作", 9, "2026-01-01T00:00:02+00:00");
  f.memory("主人周末喜欢爬山", "偏好", 8, "2026-01-01T00:00:03+00:00");
  f.memory("周报每周五交", "工作", 5, "2026-01-01T00:00:04+00:00");
  f.memory("不够重要的记忆", "杂项", 4, "2026-01-01T00:00:05+00:00");
  // The sessions cover a title with a summary, no title, a summary of 101 characters and an empty
  // summary. The empty one has the newest time, and all four times differ so that the order is
  // fixed.
  session("s1", std::string("周末计划"), "讨论了爬山路线", "2026-01-03T00:00:00+00:00");
  session("s2", std::nullopt, "聊了绿茶的冲泡", "2026-01-02T00:00:00+00:00");
  session("s3", std::string("长对话"), repeat("长", 101), "2026-01-01T00:00:00+00:00");
  session("s4", std::string("没有摘要"), "", "2026-01-04T00:00:00+00:00");
  for (int i = 1; i <= 7; ++i) {
    const std::string n = std::to_string(i);
    // The level rises from 1 to 7 while the last argument falls from 9.0 to 3.0, so sorting by one
    // gives the reverse of sorting by the other and the golden text can tell them apart.
    const int64_t id = f.db->add_brain_interest_with_source("类别" + n, "兴趣" + n, i, "ai", 10.0 - i).value();
    // Odd numbers get notes and even ones stay without, so both forms are in the store.
    if (i % 2) {
      ASSERT_TRUE(f.db->update_brain_interest(id, "兴趣" + n, i, "备注" + n));
    }
  }
  for (int i = 1; i <= 7; ++i) {
    // Creation times are overwritten with fixed ones so that the prompt cannot depend on the
    // clock. The number is pasted in as the last digit of the seconds, which works up to 9.
    const int64_t id = f.db->add_brain_todo("待办" + std::to_string(i), i, std::nullopt, std::nullopt, std::nullopt).value();
    ASSERT_TRUE(f.db->execute_raw("UPDATE brain_todos SET created_at = '2026-01-01T00:00:0" + std::to_string(i) +
                                  "+00:00' WHERE id = " + std::to_string(id)));
  }
  const int64_t done = f.db->add_brain_todo("完成了的待办", 10, std::nullopt, std::nullopt, std::nullopt).value();
  ASSERT_TRUE(f.db->update_brain_todo(done, "completed"));

  ASSERT_TRUE(reflect("反思完毕"));
  expect_golden("full.txt", sent_prompt());
}

// The limit counts characters, not bytes: 50 Chinese characters of three bytes and one letter make
// 151 bytes but only 51 characters, and stay whole. The dots come on top of the 150 characters
// kept.
TEST_F(ReflectionTest, LongMemoriesAreCutAtOneHundredFiftyCharacters) {
  const struct {
    const char* name;
    std::string content;
    std::string shown;
  } cases[] = {
      {"150 characters", repeat("字", 150), repeat("字", 150)},
      {"151 characters", repeat("字", 151), repeat("字", 150) + "..."},
      {"151 bytes, 51 characters", repeat("字", 50) + "a", repeat("字", 50) + "a"},
      {"151 ASCII characters", repeat("a", 151), repeat("a", 150) + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the last case's request, since sent_prompt accepts exactly one.
    peer.reset();
    // The expected statistics say one memory in total, so the earlier case's memory has to go.
    ASSERT_TRUE(f.db->execute_raw("DELETE FROM brain_memories"));
    const int64_t id = f.memory(c.content, "长度", 6);
    ASSERT_TRUE(reflect("好"));
    EXPECT_THAT(sent_prompt(), testing::HasSubstr("### 长度\n- [ID:" + std::to_string(id) + "][重要度:6] " + c.shown +
                                                  "\n\n## 记忆统计\n- 总记忆数: 1\n\n"));
  }
}

TEST_F(ReflectionTest, WhatTheAnswersTagsWrite) {
  const struct Case {
    const char* name;
    std::string answer;
    bool log;
    std::string log_message;
    std::string action;
    int todos;
  } cases[] = {
      {"relation tags only", "它们有关。【关系】主人|绿茶|likes|每天喝【/关系】", false, "", kFixedAction, 0},
      {"brackets without a todo tag", "【说明】这里有括号】但没有待办【", false, "", kFixedAction, 0},
      {"a todo alone writes no log row", "【待办】研究绿茶的种类【/待办】", false, "",
       "深度反思完成：创建 1 条新待办", 1},
      {"an entity alone", "【实体】绿茶|concept|一种茶【/实体】", true,
       "🧠 深度反思完成，新增 0 条记忆，更新 0 条记忆，提取 1 个实体 + 0 条关系", "深度反思完成：提取 1 个实体 + 0 条关系", 0},
      {"every kind",
       "【记忆】主人每天早上都喝一杯绿茶【/记忆】【更新记忆:{ID}】主人最爱龙井绿茶【/更新记忆】"
       "【实体】主人|person【/实体】【实体】龙井|concept|绿茶的一种【/实体】【关系】主人|龙井|likes【/关系】"
       "【待办】研究龙井的产地【/待办】",
       true, "🧠 深度反思完成，新增 1 条记忆，更新 1 条记忆，提取 2 个实体 + 1 条关系",
       "深度反思完成：新增 1 条记忆洞察，更新 1 条已有记忆，提取 2 个实体 + 1 条关系，创建 1 条新待办", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.reset();
    // The checks below compare whole tables, so each case starts with these empty. Relations go
    // before the entities whose ids they hold.
    for (const char* table : {"brain_memories", "brain_todos", "brain_actions", "logs", "memory_relations",
                              "memory_entities", "brain_thoughts"}) {
      ASSERT_TRUE(f.db->execute_raw(std::string("DELETE FROM ") + table));
    }
    const int64_t id = f.memory("主人喜欢绿茶", "偏好", 6);
    std::string answer = c.answer;
    // The memory's id is known only now, so the four characters of {ID} are replaced by it before
    // the answer is sent.
    if (auto at = answer.find("{ID}"); at != std::string::npos) answer.replace(at, 4, std::to_string(id));
    auto r = reflect(answer);
    ASSERT_TRUE(r) << r.error();
    // The answer comes back with its tags still in it, and the thought row below stores it in the
    // same form.
    EXPECT_EQ(*r, answer);

    const Json logs = f.rows("SELECT level, source, message FROM logs");
    if (c.log) {
      EXPECT_EQ(logs, (Json{{{"level", "info"}, {"source", "brain"}, {"message", c.log_message}}}));
    } else {
      EXPECT_EQ(logs, Json::array());
    }
    EXPECT_EQ(f.rows("SELECT content FROM brain_actions"), (Json{{{"content", c.action}}}));
    EXPECT_EQ(f.rows("SELECT COUNT(*) AS n FROM brain_todos")[0]["n"], c.todos);
    EXPECT_EQ(f.rows("SELECT content FROM brain_thoughts"), (Json{{{"content", answer}}}));
  }
  // The last case's records in full.
  EXPECT_EQ(f.rows("SELECT content, category, importance FROM brain_memories ORDER BY id"),
            Json::parse(R"([{"content":"主人最爱龙井绿茶","category":"偏好","importance":6},
                            {"content":"主人每天早上都喝一杯绿茶","category":"反思洞察","importance":7}])"));
  EXPECT_EQ(f.rows("SELECT title, source, todo_type FROM brain_todos"),
            Json::parse(R"([{"title":"研究龙井的产地","source":"ai_learning","todo_type":"research"}])"));
  EXPECT_EQ(f.rows("SELECT e.name AS s, r.relation_type AS r, t.name AS t FROM memory_relations r "
                 "JOIN memory_entities e ON e.id = r.source_entity_id JOIN memory_entities t ON t.id = r.target_entity_id"),
            Json::parse(R"([{"s":"主人","r":"likes","t":"龙井"}])"));
  // The loop never clears this store, so the single id stands for all the cases; only the last one
  // has a tag for a new memory, and its update tag adds no id.
  EXPECT_EQ(f.store().get_all_ids().value().size(), 1u) << "the new memory, synchronised at once";
}

TEST_F(ReflectionTest, AModelErrorLeavesTheStoreAsItWas) {
  f.memory("主人喜欢绿茶", "偏好", 6);
  ASSERT_TRUE(f.db->add_brain_todo("一件待办", 5, std::nullopt, std::nullopt, std::nullopt));
  auto dump = [&] {
    std::string out;
    // Compares the database as SQL text. Lines naming the configuration or the status record are
    // dropped, because the step writes its status before the model fails.
    std::istringstream lines(testing_support::sqlite_cli(f.db_file(), ".dump\n"));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("brain_config") == std::string::npos && line.find("test_status_log") == std::string::npos) {
        out += line + "\n";
      }
    }
    return out;
  };
  peer.add_rule(kChat, kReflect, PeerReply::with_status(400));
  // A bare call learns the error text for this status, so the test need not spell it out. The peer
  // is then reset and given the rule again, and the first dump is taken only after this call.
  auto expected = f.thinker().call_ai(kReflect);
  ASSERT_FALSE(expected);
  peer.reset();
  peer.add_rule(kChat, kReflect, PeerReply::with_status(400));
  const std::string before = dump();

  auto r = f.thinker().do_reflection();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), expected.error());
  EXPECT_EQ(dump(), before);
  // The third status, for extracting insights, is missing because the step returns as soon as the
  // model call fails.
  EXPECT_EQ(testing_support::brain_status_writes(f.db_file()),
            (Writes{{"Thinking", "🔍 收集记忆数据..."}, {"Thinking", "🧠 深度反思分析中..."}}));
}

// With three of its tables gone the step still succeeds and sends the same prompt as for an empty
// store, so a failed read here does not end the step.
TEST_F(ReflectionTest, FailedReadsCountAsEmptyLists) {
  for (const char* table : {"brain_interests", "chat_sessions", "brain_todos"}) {
    ASSERT_TRUE(f.db->execute_raw(std::string("DROP TABLE ") + table));
  }
  ASSERT_TRUE(reflect("好"));
  expect_golden("empty.txt", sent_prompt());
}

}  // namespace
