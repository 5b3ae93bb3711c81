// The chat summarising step against the loopback model peer, with sessions
// written straight into storage: which sessions it picks, the conversation
// and interest texts it sends (golden text in tests/fixtures/summarize), the
// titles, summaries and interests it writes, and model failures.
#include "brain_fixture.h"

#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

#include "core/text.h"

namespace {

using brain_test::BrainFixture;
using testing_support::ModelPeer;
using testing_support::PeerReply;
using Json = nlohmann::json;

using testing_support::kChat;
// Every prompt of the step has to contain this phrase for the general rules to match. The failure
// test also sends it alone to learn the error text.
constexpr const char* kSummarizeAsk = "请分析以下对话内容";

std::string summarize_golden(const std::string& name) { return brain_test::golden("summarize", name); }

// Sessions are built with a chosen count and time, run() performs one pass, and prompts() and
// written() show what was sent and stored. Status values are not recorded here.
struct SummarizeTest : ::testing::Test {
  ModelPeer peer;
  BrainFixture f;
  void SetUp() override {
    f.use_peer(peer);
    f.open_store();
  }
  // A session row with a stored count, its messages and its update time.
  void session(const std::string& id, int count, const std::string& updated_at,
               const std::optional<std::string>& title = std::nullopt, std::vector<std::string> messages = {}) {
    // The stored count is given by the caller and need not equal the number of messages. The raw
    // update comes last, so that it overrides whatever adding the messages did to the row.
    ASSERT_TRUE(f.db->get_or_create_chat_session(id));
    // The default first message contains the session's id, which lets a test recognise the session
    // in a prompt or give it a rule of its own.
    if (messages.empty()) messages = {"user: " + id + " 你好", "assistant: 你好", "user: 再见"};
    for (const auto& m : messages) {
      // Splits at the first ": " into role and text, so each message must contain that separator;
      // later ones stay in the text.
      const auto colon = m.find(": ");
      ASSERT_TRUE(f.db->add_chat_message(id, m.substr(0, colon), m.substr(colon + 2)));
    }
    std::string set = "message_count = " + std::to_string(count) + ", updated_at = '" + updated_at + "'";
    // No title leaves the column as the create call made it, while an empty string is written as
    // an empty title. TitlesAreKeptOrTakenFromTheAnswer needs both forms.
    if (title) set += ", title = '" + *title + "'";
    ASSERT_TRUE(f.db->execute_raw("UPDATE chat_sessions SET " + set + " WHERE session_id = '" + id + "'"));
  }
  Result<std::string> run() {
    testing::internal::CaptureStderr();
    auto r = f.thinker().do_auto_summarize();
    testing::internal::GetCapturedStderr();
    return r;
  }
  // The prompts come in the order the peer received them, which is also the order in which the
  // sessions were taken.
  std::vector<std::string> prompts() {
    std::vector<std::string> out;
    for (const auto& r : peer.requests(kChat)) out.push_back(brain_test::prompt_of(r));
    return out;
  }
  // Three lists in fixed order: thoughts, actions, log rows. A run that wrote nothing gives three
  // empty arrays.
  Json written() {
    return Json{f.rows("SELECT thought_type, content, source FROM brain_thoughts"),
                f.rows("SELECT title, action_type, content, source FROM brain_actions"),
                f.rows("SELECT level, message FROM logs")};
  }
};

TEST_F(SummarizeTest, NothingToSummariseWritesNothing) {
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "没有需要总结的对话");
  // Both sessions hold the three default messages, but their stored counts are 1 and 2. The step
  // goes by the stored count, and its answer differs from the one for no sessions at all.
  session("one", 1, "2026-01-01 00:00:01");
  session("two", 2, "2026-01-01 00:00:02");
  r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "没有足够长度的对话需要总结");
  EXPECT_EQ(peer.request_count(kChat), 0u);
  EXPECT_EQ(written(), (Json{Json::array(), Json::array(), Json::array()}));
}

TEST_F(SummarizeTest, TheThreeMostRecentlyUpdatedLongSessionsAreSummarised) {
  // Counts run from 4 to 8 and dates from the 1st to the 5th, so s5, s4 and s3 are due. The
  // session of the 9th is newer than all of them, but its count of 2 keeps it out without using up
  // one of the three places.
  for (int i = 1; i <= 5; ++i) session("s" + std::to_string(i), 3 + i, "2026-01-0" + std::to_string(i) + " 00:00:00");
  session("short", 2, "2026-01-09 00:00:00");
  peer.add_rule(kChat, kSummarizeAsk, PeerReply::with_text("聊了几句"));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "自动总结完成: 已总结 3 个对话");
  const auto sent = prompts();
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The index runs against the numbers: the first prompt belongs to s5, the last to s3.
    EXPECT_THAT(sent[i], testing::HasSubstr("对话内容：\nuser: s" + std::to_string(5 - i) + " 你好\n"));
  }
  EXPECT_EQ(f.rows("SELECT session_id, summary, title FROM chat_sessions WHERE is_summarized = 1 ORDER BY session_id"),
            Json::parse(R"([{"session_id":"s3","summary":"聊了几句","title":"聊了几句"},
                            {"session_id":"s4","summary":"聊了几句","title":"聊了几句"},
                            {"session_id":"s5","summary":"聊了几句","title":"聊了几句"}])"));
  // The last list is empty because an answer without interest tags leaves no log row.
  EXPECT_EQ(written(),
            Json::parse(R"([[{"thought_type":"summary","content":"自动总结完成: 已总结 3 个对话","source":"auto_run"}],
                            [{"title":"💬 总结了 3 个对话","action_type":"summarize",
                              "content":"自动总结完成: 已总结 3 个对话","source":"auto_think"}],
                            []])"));
  // The next run takes the two that waited.
  peer.reset();
  // Sessions already summarised are passed over, so s2 and s1 are left and the count is 2, not 3.
  peer.add_rule(kChat, kSummarizeAsk, PeerReply::with_text("又聊了几句"));
  r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "自动总结完成: 已总结 2 个对话");
}

TEST_F(SummarizeTest, TheGoldenPromptOfOneSessionWithTwoInterests) {
  // The ids are asserted because the update two lines below names id 2 directly. One interest has
  // no notes and the other has, so the prompt shows both forms.
  ASSERT_EQ(f.db->add_brain_interest_with_source("编程语言", "Rust", 7, "chat", 2.0).value(), 1);
  ASSERT_EQ(f.db->add_brain_interest_with_source("数据库", "SQLite 索引", 4, "self", 1.0).value(), 2);
  ASSERT_TRUE(f.db->update_brain_interest(2, "SQLite 索引", 4, std::string("B 树")));
  session("s1", 3, "2026-01-01 00:00:00", std::string("读书"),
          {"user: 你好", "assistant: 你好，有什么可以帮你？", "user: 推荐一本 Rust 的书"});
  peer.add_rule(kChat, kSummarizeAsk, PeerReply::with_text("主人想读 Rust 的书"));
  ASSERT_TRUE(run());
  const auto sent = prompts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], summarize_golden("one_session.txt"));
  // The session had a title, so the answer becomes the summary only.
  EXPECT_EQ(f.rows("SELECT title, summary FROM chat_sessions"),
            Json::parse(R"([{"title":"读书","summary":"主人想读 Rust 的书"}])"));
}

TEST_F(SummarizeTest, TheConversationIsTheTwentyNewestMessagesCutAtTwoThousandCharacters) {
  std::vector<std::string> many;
  // Of 25 messages the first five fall out, and the remaining ones, 6 to 25, are sent oldest
  // first.
  for (int i = 1; i <= 25; ++i) many.push_back("user: 第" + std::to_string(i) + "条");
  session("many", 25, "2026-01-02 00:00:00", std::string("多"), many);
  std::vector<std::string> lines;
  for (int i = 6; i <= 25; ++i) lines.push_back("user: 第" + std::to_string(i) + "条");
  // The second message is cut in the middle and the third is lost entirely, so the limit applies
  // to the joined text and not to each message.
  session("long", 3, "2026-01-01 00:00:00", std::string("长"),
          {"user: " + std::string(1980, 'a'), "assistant: 字字字字字字字字字字字字字字字字", "user: 最后"});
  peer.add_rule(kChat, kSummarizeAsk, PeerReply::with_text("好"));
  ASSERT_TRUE(run());
  const auto sent = prompts();
  ASSERT_EQ(sent.size(), 2u);
  // The next heading is part of the expected text, which proves that nothing follows the last
  // line. In the cut conversation below it also proves that no dots are added.
  EXPECT_THAT(sent[0], testing::HasSubstr("对话内容：\n" + core::join(lines, "\n") + "\n\n## 任务一"));
  // 6 + 1980 + 1 characters, then 13 of the 27 in "assistant: " and the text.
  const std::string kept = "user: " + std::string(1980, 'a') + "\nassistant: 字字";
  EXPECT_THAT(sent[1], testing::HasSubstr("对话内容：\n" + kept + "\n\n## 任务一"));
}

// An empty title counts as none. A new title is the first 20 characters of the answer: the long
// answer has 24, so 多出来的 is dropped, and the short one is used whole.
TEST_F(SummarizeTest, TitlesAreKeptOrTakenFromTheAnswer) {
  session("titled", 3, "2026-01-03 00:00:00", std::string("已有标题"));
  session("empty", 3, "2026-01-02 00:00:00", std::string(""));
  session("none", 3, "2026-01-01 00:00:00");
  // Each rule is keyed by the first message of one session, so every session gets its own answer
  // whatever the order.
  peer.add_rule(kChat, "titled 你好", PeerReply::with_text("一二三四五六七八九十一二三四五六七八九十多出来的"));
  peer.add_rule(kChat, "empty 你好", PeerReply::with_text("一二三四五六七八九十一二三四五六七八九十多出来的"));
  peer.add_rule(kChat, "none 你好", PeerReply::with_text("短摘要"));
  ASSERT_TRUE(run());
  EXPECT_EQ(f.rows("SELECT session_id, title FROM chat_sessions ORDER BY session_id"),
            Json::parse(R"([{"session_id":"empty","title":"一二三四五六七八九十一二三四五六七八九十"},
                            {"session_id":"none","title":"短摘要"},
                            {"session_id":"titled","title":"已有标题"}])"));
}

TEST_F(SummarizeTest, FailedModelCallsAreLoggedAndTheSessionsWait) {
  session("a", 3, "2026-01-02 00:00:00");
  session("b", 3, "2026-01-01 00:00:00");
  peer.add_rule(kChat, kSummarizeAsk, PeerReply::with_status(400));
  // Takes the error text from a bare call, then resets the peer so that the run below starts with
  // fresh rules and no requests.
  const auto error = f.thinker().call_ai(kSummarizeAsk);
  ASSERT_FALSE(error);
  peer.reset();
  peer.add_rule(kChat, kSummarizeAsk, PeerReply::with_status(400));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  // A failed model call does not fail the step: it goes on to the next session and reports 0 at
  // the end.
  EXPECT_EQ(*r, "自动总结完成: 已总结 0 个对话");
  const Json failed = {{"level", "error"}, {"message", "自动总结失败: " + error.error()}};
  // One error row for each session, and a thought row even for a count of 0, but no action row.
  EXPECT_EQ(written(),
            (Json{Json::parse(R"([{"thought_type":"summary","content":"自动总结完成: 已总结 0 个对话","source":"auto_run"}])"),
                  Json::array(), Json{failed, failed}}));
  // Both sessions keep their unsummarised mark, which is what lets a later run take them again.
  EXPECT_EQ(f.rows("SELECT COUNT(*) AS n FROM chat_sessions WHERE is_summarized = 0")[0]["n"], 2);
}

// Unlike a failed model call, a failed read of the messages ends the whole step with an error,
// before anything is sent or written.
TEST_F(SummarizeTest, AFailedMessageReadEndsTheStep) {
  session("a", 3, "2026-01-02 00:00:00");
  ASSERT_TRUE(f.db->execute_raw("DROP TABLE chat_messages"));
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(peer.request_count(kChat), 0u);
  EXPECT_EQ(written(), (Json{Json::array(), Json::array(), Json::array()}));
}

// A new interest gets level 5, source chat and weight 0.5. Text after the first bar becomes its
// notes: no bar leaves them null, an empty rest gives an empty string. An update keeps level and
// source and replaces name and notes, so a missing bar clears the notes. New and update tags are
// scanned in separate passes: an unclosed tag ends its own pass but not the other.
TEST_F(SummarizeTest, InterestTagsOfTheAnswer) {
  const struct Case {
    const char* name;
    std::string answer;
    // Numbers expected in the log row. They count tags acted upon, not rows changed: an update for
    // id 99 counts as 1 although no interest has that id.
    std::size_t added, updated;
    Json interests;  // id, category, name, level, notes, source after the run
  } cases[] = {
      {"a new interest without a bar has no notes", "摘要【新增兴趣: 编程 】 Rust 宏 【/新增兴趣】", 1, 0,
       Json::parse(R"([[1,"语言","Rust",7,"旧备注","self"],[2,"编程","Rust 宏",5,null,"chat"]])")},
      {"a bar with nothing after it sets empty notes", "【新增兴趣:编程】Rust 宏|【/新增兴趣】", 1, 0,
       Json::parse(R"([[1,"语言","Rust",7,"旧备注","self"],[2,"编程","Rust 宏",5,"","chat"]])")},
      {"notes keep further bars", "【新增兴趣:编程】Rust 宏 | 过程宏|声明宏 【/新增兴趣】", 1, 0,
       Json::parse(R"([[1,"语言","Rust",7,"旧备注","self"],[2,"编程","Rust 宏",5,"过程宏|声明宏","chat"]])")},
      {"an empty name or category is skipped", "【新增兴趣: 】名字【/新增兴趣】【新增兴趣:类】 |备注【/新增兴趣】", 0, 0,
       Json::parse(R"([[1,"语言","Rust",7,"旧备注","self"]])")},
      {"an existing name is added again", "【新增兴趣:语言】Rust【/新增兴趣】", 1, 0,
       Json::parse(R"([[1,"语言","Rust",7,"旧备注","self"],[2,"语言","Rust",5,null,"chat"]])")},
      {"an update keeps the level and clears notes without a bar", "【更新兴趣: 1 】Rust 所有权【/更新兴趣】", 0, 1,
       Json::parse(R"([[1,"语言","Rust 所有权",7,"","self"]])")},
      {"an update with notes", "【更新兴趣:+1】Rust 所有权|借用检查【/更新兴趣】", 0, 1,
       Json::parse(R"([[1,"语言","Rust 所有权",7,"借用检查","self"]])")},
      {"an id without an interest still counts", "【更新兴趣:99】不存在【/更新兴趣】", 0, 1,
       Json::parse(R"([[1,"语言","Rust",7,"旧备注","self"]])")},
      {"ids that are not integers are skipped", "【更新兴趣:abc】甲【/更新兴趣】【更新兴趣:1.5】乙【/更新兴趣】"
       "【更新兴趣:99999999999999999999】丙【/更新兴趣】【更新兴趣:】丁【/更新兴趣】", 0, 0,
       Json::parse(R"([[1,"语言","Rust",7,"旧备注","self"]])")},
      {"an empty update name is skipped and the pass goes on", "【更新兴趣:1】 |x【/更新兴趣】【更新兴趣:1】新名【/更新兴趣】",
       0, 1, Json::parse(R"([[1,"语言","新名",7,"","self"]])")},
      {"an open update tag ends only its own pass",
       "【更新兴趣:1】没有结尾【新增兴趣:编程】Go【/新增兴趣】", 1, 0,
       Json::parse(R"([[1,"语言","Rust",7,"旧备注","self"],[2,"编程","Go",5,null,"chat"]])")},
      {"broken new-interest tags end the pass", "【新增兴趣:编程】Go【/新增兴趣】【新增兴趣:没有右括号", 1, 0,
       Json::parse(R"([[1,"语言","Rust",7,"旧备注","self"],[2,"编程","Go",5,null,"chat"]])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.reset();
    for (const char* table : {"brain_interests", "chat_sessions", "chat_messages", "logs", "brain_memories"}) {
      ASSERT_TRUE(f.db->execute_raw(std::string("DELETE FROM ") + table));
    }
    // Deleting the rows does not restart an AUTOINCREMENT column. Removing its sequence entry
    // does, and the cases rely on the interest below having id 1 and an added one id 2.
    ASSERT_TRUE(f.db->execute_raw("DELETE FROM sqlite_sequence WHERE name = 'brain_interests'"));
    ASSERT_EQ(f.db->add_brain_interest_with_source("语言", "Rust", 7, "self", 1.0).value(), 1);
    // Every case starts with notes on interest 1, so kept, replaced and cleared notes can be told
    // apart.
    ASSERT_TRUE(f.db->update_brain_interest(1, "Rust", 7, std::string("旧备注")));
    session("s", 3, "2026-01-01 00:00:00");
    peer.add_rule(kChat, kSummarizeAsk, PeerReply::with_text(c.answer));
    auto r = run();
    ASSERT_TRUE(r) << r.error();
    Json interests = Json::array();
    for (const auto& row : f.rows("SELECT id, category, name, level, notes, source, ai_weight FROM brain_interests ORDER BY id")) {
      // Six values in braces are pushed as one inner array, matching the compact rows of the
      // cases.
      interests.push_back({row["id"], row["category"], row["name"], row["level"], row["notes"], row["source"]});
      if (row["source"] == "chat") {
        EXPECT_EQ(row["ai_weight"], 0.5);
      }
    }
    EXPECT_EQ(interests, c.interests);
    // There is one row for both counts together, and none when both are 0.
    const Json logs = f.rows("SELECT message FROM logs WHERE level = 'info'");
    if (c.added + c.updated > 0) {
      EXPECT_EQ(logs, (Json{{{"message", "🎯 兴趣分析完成：新增 " + std::to_string(c.added) + " 个兴趣, 更新 " +
                                             std::to_string(c.updated) + " 个兴趣"}}}));
    } else {
      EXPECT_EQ(logs, Json::array());
    }
  }
}

// The interests are read before the first session is handled, so what its answer adds does not
// reach the prompt of the second session in the same run.
TEST_F(SummarizeTest, MemoriesAndInterestsOfOneSessionStayOutOfTheLaterPrompts) {
  session("first", 3, "2026-01-02 00:00:00");
  session("second", 3, "2026-01-01 00:00:00");
  peer.add_rule(kChat, "first 你好",
                PeerReply::with_text("第一段【记忆】主人在学习 Rust 语言的宏【/记忆】【新增兴趣:编程】Rust 宏【/新增兴趣】"));
  peer.add_rule(kChat, "second 你好", PeerReply::with_text("第二段"));
  ASSERT_TRUE(run());
  const auto sent = prompts();
  ASSERT_EQ(sent.size(), 2u);
  // The conversation follows the task text directly, so no list of interests stands between them.
  EXPECT_THAT(sent[1], testing::HasSubstr("兴趣发现。\n\n对话内容：\n"));
  EXPECT_THAT(sent[1], testing::Not(testing::HasSubstr("Rust 宏")));
  // Both were stored during the run, so their absence from the second prompt is not due to a
  // failed write.
  EXPECT_EQ(f.rows("SELECT content, category, importance FROM brain_memories"),
            Json::parse(R"([{"content":"主人在学习 Rust 语言的宏","category":"对话摘要","importance":7}])"));
  EXPECT_EQ(f.rows("SELECT name FROM brain_interests"), Json::parse(R"([{"name":"Rust 宏"}])"));
}

}  // namespace
