// The plain chat loop: its reports, the tool alternation, the limit, and the
// silent form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "core/text.h"
#include "database/database.h"
#include "peer_client.h"
#include "support/recording_dispatcher.h"
#include "support/temp_home.h"

namespace {

using ai_test::msg;
using ai_test::peer_config;
using ai_test::PeerClient;
using testing_support::ModelPeer;
using testing_support::PeerReply;
using testing_support::RecordingDispatcher;

using testing_support::kChat;

using LoopReport = std::tuple<std::string, std::string, std::string>;

// Collects reports as level, source and message, in the order they arrive, so a whole run can be
// compared with one list.
struct LoopReports {
  std::vector<LoopReport> seen;
  // The callback writes into this object through its address, so the LoopReports must outlive the
  // call it is passed to. The views are copied into strings because the caller's text need not
  // last beyond the report.
  ai::LogFn fn() {
    return [this](const database::LogLevel& l, std::string_view s, std::string_view m) {
      seen.emplace_back(l.text(), std::string(s), std::string(m));
    };
  }
};

// A reply that asks for one tool with an empty argument object in the structured tool_calls field.
// The client turns it into a text line, so "t" becomes "__TOOL_CALL__:t:{}".
PeerReply tool_call(std::string name) {
  PeerReply r;
  r.tool_calls = {{std::move(name), "{}"}};
  return r;
}

// One tool round and a final answer. The reports are compared as one list, so an extra, missing or
// misplaced report fails the test.
TEST(PlainLoop, ReportsOfAToolRoundAndTheAnswer) {
  ModelPeer peer;
  RecordingDispatcher tools;
  // "Error" in the result makes it count as failed. It is 271 bytes and 265 characters long, so
  // the preview at 200 has to cut it.
  tools.queue("结果：Error 42 of " + std::string(250, 'x'));
  peer.enqueue(kChat, {tool_call("app_list"), PeerReply::with_text(" <thinking>t</thinking>好的 ")});
  PeerClient pc(peer_config(peer));
  LoopReports reports;
  auto r = pc.client.chat_with_logging({msg("user", "列出应用")}, reports.fn());
  ASSERT_TRUE(r) << r.error();
  // The thinking block and the outer blanks are gone from the returned text, while the length
  // report further down still counts the raw reply, 30 bytes.
  EXPECT_EQ(*r, "好的");

  std::string result = "结果：Error 42 of " + std::string(250, 'x');
  std::vector<LoopReport> expected = {
      {"info", "agent", "Agent 迭代 1/100"},
      {"debug", "api", "调用 OpenAI API..."},
      {"debug", "api", "API 返回 25 字符"},  // bytes of "__TOOL_CALL__:app_list:{}"
      {"info", "tool", "工具执行完成，结果 " + std::to_string(result.size()) + " 字符"},
      {"debug", "tool", "结果预览: " + std::string(core::utf8_prefix(result, 200))},
      {"info", "agent", "Agent 迭代 2/100"},
      {"debug", "api", "调用 OpenAI API..."},
      {"debug", "api", "API 返回 " + std::to_string(std::string(" <thinking>t</thinking>好的 ").size()) + " 字符"},
      {"info", "agent", "Agent 循环结束，返回最终回复"},
  };
  EXPECT_EQ(reports.seen, expected);
  // No user message goes to the dispatcher; the failed result is fed back
  // with the repair instructions.
  ASSERT_EQ(tools.calls().size(), 2u);
  // The dispatcher is asked about both answers, the final one included, which is why two calls are
  // recorded for one tool run.
  EXPECT_EQ(tools.calls()[0].user_message, std::nullopt);
  // In the second request, index 0 is the system prompt, 1 the user, 2 the assistant's call and 3
  // the tool result.
  std::string fed = peer.requests(kChat)[1].json()["messages"][3]["content"];
  EXPECT_TRUE(fed.starts_with("[工具执行失败]\n" + result + "\n\n**你必须尝试自动修复这个问题**"));
}

// Configuration errors end the run before any report or request; an API error ends it after the
// call has been announced.
TEST(PlainLoop, FailuresAndTheirReports) {
  ModelPeer peer;
  RecordingDispatcher tools;
  // Each case breaks one setting and leaves the other valid, so the error text shows which check
  // refused.
  for (auto [enabled, key, error] :
       {std::tuple{false, "k", "AI 未启用"}, std::tuple{true, "", "API Key 未配置"}}) {
    auto config = peer_config(peer);
    config.enabled = enabled;
    config.api_key = key;
    PeerClient pc(config);
    LoopReports reports;
    auto r = pc.client.chat_with_logging({msg("user", "hi")}, reports.fn());
    EXPECT_EQ(r.error(), error);
    EXPECT_TRUE(reports.seen.empty());
  }
  // Counted after both cases: neither got as far as the network.
  EXPECT_EQ(peer.request_count(kChat), 0u);

  peer.enqueue("/v1/messages", PeerReply::with_status(401, "no"));
  PeerClient pc(peer_config(peer, ai::ApiFormat::claude));
  LoopReports reports;
  auto r = pc.client.chat_with_logging({msg("user", "hi")}, reports.fn());
  ASSERT_FALSE(r);
  // Iteration, call, error. No closing report follows a failed call.
  ASSERT_EQ(reports.seen.size(), 3u);
  EXPECT_EQ(reports.seen[1], (LoopReport{"debug", "api", "调用 Claude API..."}));
  // The report carries the same error text that the caller gets back, behind a fixed prefix.
  EXPECT_EQ(reports.seen[2], (LoopReport{"error", "api", "API 调用失败: " + r.error()}));
}

TEST(PlainLoop, LimitAfterOneHundredCallsAndSilentChat) {
  ModelPeer peer;
  RecordingDispatcher tools;
  // More replies than the limit allows, so that it is the limit that ends the run. A peer with
  // nothing queued answers without a call, which would end the loop normally.
  for (int k = 0; k < 110; ++k) peer.enqueue(kChat, tool_call("t"));
  PeerClient pc(peer_config(peer));
  // chat reports to nobody and still stops at the limit.
  auto r = pc.client.chat({msg("user", "again")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "任务执行超过最大步骤限制");
  EXPECT_EQ(peer.request_count(kChat), 100u);

  peer.reset();
  for (int k = 0; k < 110; ++k) peer.enqueue(kChat, tool_call("t"));
  LoopReports reports;
  ASSERT_FALSE(pc.client.chat_with_logging({msg("user", "again")}, reports.fn()));
  ASSERT_GE(reports.seen.size(), 2u);
  // The iteration is reported before the limit is checked, so a 101st is announced although only
  // 100 requests are sent.
  EXPECT_EQ(reports.seen[reports.seen.size() - 2], (LoopReport{"info", "agent", "Agent 迭代 101/100"}));
  EXPECT_EQ(reports.seen.back(), (LoopReport{"error", "agent", "达到最大迭代次数限制"}));
}

TEST(PlainLoop, SkillCommandOnlyWhenTheLastMessageIsFromTheUser) {
  ModelPeer peer;
  RecordingDispatcher tools;
  PeerClient pc(peer_config(peer));
  // The fields are name, description, category, instructions and linked account id; this skill has
  // just the first two.
  pc.client.skills = {ai::SkillInfo{"calc", "数学", std::nullopt, std::nullopt, std::nullopt}};

  LoopReports reports;
  // Nothing is queued here: the peer's default answer is enough to finish the run.
  ASSERT_TRUE(pc.client.chat_with_logging({msg("user", "/calc 2")}, reports.fn()));
  EXPECT_EQ(reports.seen[0], (LoopReport{"info", "skill", "检测到 skill 命令: calc"}));
  auto sent = peer.requests(kChat)[0].json()["messages"];
  ASSERT_EQ(sent.size(), 3u);
  // Without instructions their line stays empty, which gives the blank line before the closing
  // sentence.
  EXPECT_EQ(sent[1]["content"], "用户调用了 skill「calc」。\n描述: 数学\n\n请按照上述指令执行。");

  peer.reset();
  // The command is now followed by an assistant message, so it goes out as ordinary text. The
  // request holds three messages: the system prompt and these two.
  std::vector<ai::ChatMessage> conversation = {msg("user", "/calc 2"), msg("assistant", "4")};
  ASSERT_TRUE(pc.client.chat(conversation));
  auto plain = peer.requests(kChat)[0].json()["messages"];
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[1]["content"], "/calc 2");
  EXPECT_EQ(plain[2]["content"], "4");
}

// The two tails written out here, apart from the code that builds them.
const std::string kSuccessTail = "\n\n请继续。如果需要更多信息，继续使用工具；如果已获得足够信息，请给出最终答案。";
// Follows a result that was judged failed. It is spelled out so that a changed word in the
// client's text fails here.
const std::string kFailureTail =
    "\n\n**你必须尝试自动修复这个问题**：\n\n"
    "1. **web_fetch 失败**：调用 web_search 重新搜索，从结果中选择其他可访问的 URL 再试\n"
    "2. **URL 无效或超时**：换一个搜索词重新搜索，获取不同来源的信息\n"
    "3. **网络错误**：尝试使用不同的工具或方法获取信息\n"
    "4. **多次尝试仍失败**：基于已成功获取的信息给出最佳答案，明确说明哪些信息无法获取\n\n"
    "**重要**：不要因为一个工具失败就放弃，你有多种工具可用，请主动尝试替代方案。现在请继续处理用户的请求。";

// The fed-back message is header, raw result and tail; the words in the result alone choose
// between the success and the failure form.
TEST(PlainLoop, ToolResultsAreFedBackByteForByteInTheFormTheirWordsCall) {
  struct Case {
    const char* result;
    bool failed;
  } cases[] = {
      {"Error: x", true},
      {"no errors found", true},  // inside a longer word
      {"ERROR", false},           // capitals throughout do not count
      {"调用失败", true},
      {"ok", false},
  };
  // A new peer and dispatcher per case, so request index 1 is the follow-up of this very case.
  for (const auto& c : cases) {
    ModelPeer peer;
    RecordingDispatcher tools;
    tools.queue(c.result);
    // The answer with the call keeps its blanks and its text around the line.
    const std::string answer = "  先算一下\n__TOOL_CALL__:计算器:{\"expression\":\"1+1\"}\n ";
    // Here the call stands in the reply's plain text, not in the structured field, so this covers
    // finding the line inside other text.
    peer.enqueue(kChat, {PeerReply::with_text(answer), PeerReply::with_text("2")});
    PeerClient pc(peer_config(peer));
    // The callback must be callable, but this test has no use for the reports.
    auto r = pc.client.chat_with_logging({msg("user", "1+1")}, [](auto, auto, auto) {});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(peer.request_count(kChat), 2u) << c.result;
    auto sent = peer.requests(kChat)[1].json()["messages"];
    ASSERT_EQ(sent.size(), 4u) << c.result;
    EXPECT_EQ(sent[1]["content"], "1+1");
    EXPECT_EQ(sent[2]["role"], "assistant");
    EXPECT_EQ(sent[2]["content"], answer) << "recorded unchanged";
    EXPECT_EQ(sent[3]["role"], "user");
    const std::string fed = sent[3]["content"];
    EXPECT_EQ(fed, c.failed ? "[工具执行失败]\n" + std::string(c.result) + kFailureTail
                            : "[工具执行结果]\n" + std::string(c.result) + kSuccessTail)
        << c.result;
  }
}

// A blank reply is a success with an empty string, not an error and not a reason to ask the model
// again.
TEST(PlainLoop, ABlankAnswerHoldsNoCallAndEndsTheRun) {
  // A blank answer can never carry a tool call, so it is never recorded as
  // an assistant message: it is the (empty) final reply.
  ModelPeer peer;
  RecordingDispatcher tools;
  peer.enqueue(kChat, PeerReply::with_text(" \n\t "));
  PeerClient pc(peer_config(peer));
  LoopReports reports;
  auto r = pc.client.chat_with_logging({msg("user", "hi")}, reports.fn());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "");
  EXPECT_EQ(peer.request_count(kChat), 1u);
  // The dispatcher is still asked once, as for any other answer; finding no call is what ends the
  // loop.
  ASSERT_EQ(tools.calls().size(), 1u);
  EXPECT_EQ(reports.seen.back(), (LoopReport{"info", "agent", "Agent 循环结束，返回最终回复"}));
}

// The skill message is placed by position, next to the command it explains, and not at the front
// with the system prompt.
TEST(PlainLoop, TheSkillMessageGoesDirectlyBeforeTheLastUserMessage) {
  ModelPeer peer;
  RecordingDispatcher tools;
  PeerClient pc(peer_config(peer));
  pc.client.skills = {ai::SkillInfo{"calc", "数学", std::nullopt, std::string("逐步计算"), std::nullopt}};
  // The blank before the slash does not hide the command. Five messages go out: the system prompt,
  // the two older ones, the skill message and the command.
  std::vector<ai::ChatMessage> conversation = {msg("user", "早"), msg("assistant", "早上好"), msg("user", " /calc 2*3")};
  ASSERT_TRUE(pc.client.chat(conversation));
  auto sent = peer.requests(kChat)[0].json()["messages"];
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0]["role"], "system");
  EXPECT_EQ(sent[1]["content"], "早");
  EXPECT_EQ(sent[2]["content"], "早上好");
  EXPECT_EQ(sent[3]["role"], "system");
  EXPECT_EQ(sent[3]["content"], "用户调用了 skill「calc」。\n描述: 数学\n逐步计算\n请按照上述指令执行。");
  EXPECT_EQ(sent[4]["role"], "user");
  EXPECT_EQ(sent[4]["content"], " /calc 2*3") << "the user's message is sent unchanged";
  EXPECT_EQ(conversation.size(), 3u) << "the caller's list is not changed";
}

// The same reports as in the callback tests, now read back from the database.
TEST(PlainLoop, TheStoringCallbackKeepsEveryReportAsARow) {
  // Must come before the database is opened, so that it opens under the temporary home.
  testing_support::TempHome home;
  auto opened = database::Database::open();
  ASSERT_TRUE(opened) << opened.error();
  std::shared_ptr<database::Database> db = std::move(*opened);

  ModelPeer peer;
  RecordingDispatcher tools;
  // Four characters of three bytes each, hence the 12 in the report.
  tools.queue("中文结果");
  peer.enqueue(kChat, {tool_call("t"), PeerReply::with_text("好")});
  PeerClient pc(peer_config(peer));
  pc.client.skills = {ai::SkillInfo{"calc", "数学", std::nullopt, std::nullopt, std::nullopt}};
  ASSERT_TRUE(pc.client.chat_with_logging({msg("user", "/calc")}, ai::log_rows(db)));

  // The run writes ten rows, well within the 100 asked for.
  auto rows = db->get_logs(100, std::nullopt, std::nullopt);
  ASSERT_TRUE(rows) << rows.error();
  std::vector<LoopReport> stored;
  // Newest first.
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    // Rows from other sources are left out, so they cannot upset the comparison.
    if (it->source == "skill" || it->source == "agent" || it->source == "api" || it->source == "tool") {
      stored.emplace_back(it->level, it->source, it->message);
    }
  }
  const std::vector<LoopReport> expected = {
      {"info", "skill", "检测到 skill 命令: calc"},
      {"info", "agent", "Agent 迭代 1/100"},
      {"debug", "api", "调用 OpenAI API..."},
      {"debug", "api", "API 返回 18 字符"},  // "__TOOL_CALL__:t:{}"
      {"info", "tool", "工具执行完成，结果 12 字符"},  // bytes, not characters
      {"debug", "tool", "结果预览: 中文结果"},
      {"info", "agent", "Agent 迭代 2/100"},
      {"debug", "api", "调用 OpenAI API..."},
      {"debug", "api", "API 返回 3 字符"},
      {"info", "agent", "Agent 循环结束，返回最终回复"},
  };
  EXPECT_EQ(stored, expected);

  // Without a database nothing is stored and nothing breaks.
  ai::log_rows(nullptr)(database::LogLevel::info, "agent", "x");
}

}  // namespace
