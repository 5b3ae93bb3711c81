// The agent loop with statistics against the loopback peer, with a
// recording dispatcher standing in for the tools.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "ai/client.h"
#include "peer_client.h"
#include "support/recording_dispatcher.h"

namespace {

using ai_test::msg;
using ai_test::peer_config;
using ai_test::PeerClient;
using testing_support::ModelPeer;
using testing_support::PeerReply;
using testing_support::RecordingDispatcher;

using testing_support::kChat;

// One log line as the agent loop reports it. The defaulted comparison lets a test check level,
// source and message in one go.
struct Report {
  std::string level, source, message;
  bool operator==(const Report&) const = default;
};
// gtest finds this through the argument's namespace, so it has to stay beside Report; failed
// comparisons then print readable lines instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << "(" << r.level << ", " << r.source << ", " << r.message << ")";
}

// Collects what the loop logs, in order. Tests address lines by index, so a new log line in the
// loop shifts the positions they expect.
struct Reports {
  std::vector<Report> seen;
  // The returned function keeps a pointer to this object, so the Reports must stay in place and
  // alive until the run that logs to it has ended.
  ai::LogFn fn() {
    return [this](const database::LogLevel& l, std::string_view s, std::string_view m) {
      seen.push_back({l.text(), std::string(s), std::string(m)});
    };
  }
  // Keeps the order of arrival, so an index into the answer picks the line of a given round.
  std::vector<std::string> messages_of(std::string_view source) const {
    std::vector<std::string> out;
    for (const auto& r : seen) {
      if (r.source == source) out.push_back(r.message);
    }
    return out;
  }
};

// The total is the sum of the two counts, as a chat-completions server reports it.
PeerReply text_with_usage(std::string text, uint32_t prompt, uint32_t completion) {
  PeerReply r = PeerReply::with_text(std::move(text));
  r.usage = nlohmann::json{{"prompt_tokens", prompt}, {"completion_tokens", completion},
                           {"total_tokens", prompt + completion}};
  return r;
}

// A reply that calls one tool through the API's own tool_calls field. Its null usage keeps such
// rounds out of the token sums, so a test's totals come from the replies that carry counts.
PeerReply tool_call(std::string name, std::string arguments) {
  PeerReply r;
  r.tool_calls = {{std::move(name), std::move(arguments)}};
  r.usage = nlohmann::json(nullptr);
  return r;
}

// The messages of a recorded OpenAI-style request, system prompt included.
nlohmann::ordered_json sent_messages(const testing_support::PeerRequest& request) {
  return request.json()["messages"];
}

// The disabled check comes before the key check: with both wrong, the error is the one for a
// disabled AI. Both come before the first log line and the first request.
TEST(AgentLoop, StartChecksComeFirstAndReportNothing) {
  ModelPeer peer;
  RecordingDispatcher tools;
  for (auto [enabled, key, error] : {std::tuple{false, "sk-x", "AI 未启用"}, std::tuple{false, "", "AI 未启用"},
                                     std::tuple{true, "", "API Key 未配置"}}) {
    auto config = peer_config(peer);
    config.enabled = enabled;
    config.api_key = key;
    PeerClient pc(config);
    Reports reports;
    auto r = pc.client.chat_with_stats({msg("user", "hi")}, reports.fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
    EXPECT_TRUE(reports.seen.empty());
  }
  EXPECT_EQ(peer.request_count(kChat), 0u);
}

TEST(AgentLoop, AnswerInTheFirstIteration) {
  ModelPeer peer;
  // The client is not handed this object; constructing it is enough for the loop's tool calls to
  // arrive here, so it has to be alive during the run.
  RecordingDispatcher tools;
  peer.enqueue(kChat, text_with_usage("  <thinking>hm</thinking>Answer.[任务完成] ", 12, 3));
  PeerClient pc(peer_config(peer));
  Reports reports;
  auto r = pc.client.chat_with_stats({msg("assistant", "earlier"), msg("user", "Question?")}, reports.fn());
  ASSERT_TRUE(r) << r.error();

  // The thinking block, the completion mark and the outer blanks are removed from the answer,
  // while the log line below keeps the raw reply.
  EXPECT_EQ(r->content, "Answer.");
  EXPECT_EQ(r->model, "gpt-4o");
  EXPECT_EQ(r->prompt_tokens, 12u);
  EXPECT_EQ(r->completion_tokens, 3u);
  EXPECT_EQ(r->total_tokens, 15u);
  EXPECT_EQ(r->iterations, 1u);
  EXPECT_TRUE(r->tool_calls.empty());
  // An answer in the first round gives a result step alone; a thinking step appears from the
  // second round on.
  ASSERT_EQ(r->execution_steps.size(), 1u);
  EXPECT_EQ(r->execution_steps[0],
            (ai::ExecutionStep{"result", "生成最终结果", std::nullopt, "Answer.", "completed", std::nullopt}));

  std::vector<Report> expected = {
      {"info", "agent", "Agent 迭代 1/100"},
      {"debug", "api", "📥 输入: [gpt-4o] Question?\n\n📤 输出: 调用中..."},
      {"info", "api",
       "📥 输入: Question?\n(模型: gpt-4o | tokens: 12/3/15)\n\n📤 输出:   <thinking>hm</thinking>Answer.[任务完成] "},
      {"info", "agent", "Agent 循环结束，共 1 次迭代"},
  };
  EXPECT_EQ(reports.seen, expected);
  // The dispatcher sees the final reply too. Its answering nothing is what tells the loop that no
  // tool was called and that the run is over.
  ASSERT_EQ(tools.calls().size(), 1u);
  EXPECT_EQ(tools.calls()[0].user_message, "Question?");
  // The whole conversation goes out after the system prompt.
  auto sent = sent_messages(peer.requests(kChat)[0]);
  // The system prompt plus the two messages of the conversation.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["content"], "earlier");
}

// One full round trip: the tool call becomes marker text, the dispatcher runs it, and the result
// goes back to the model as a user message before the final answer.
TEST(AgentLoop, ToolCallThenAnswer) {
  ModelPeer peer;
  RecordingDispatcher tools;
  tools.queue("北京 晴 25°C");
  // Sent pretty-printed, as many OpenAI-style servers do: the reply, the step
  // and the log line all carry it compactly.
  peer.enqueue(kChat, {tool_call("web_search", "{\n  \"query\": \"北京天气\"\n}"), text_with_usage("晴天。", 5, 2)});
  PeerClient pc(peer_config(peer));
  Reports reports;
  auto r = pc.client.chat_with_stats({msg("user", "北京天气")}, reports.fn());
  ASSERT_TRUE(r) << r.error();

  EXPECT_EQ(r->content, "晴天。");
  EXPECT_EQ(r->iterations, 2u);
  EXPECT_EQ(r->tool_calls, std::vector<std::string>{"web_search"});
  // A call from the tool_calls field is rewritten as marker, name and arguments, so the dispatcher
  // handles one text form whichever way the model asked.
  EXPECT_EQ(tools.calls()[0].reply, "__TOOL_CALL__:web_search:{\"query\":\"北京天气\"}");
  // Only the second call reported usage.
  EXPECT_EQ(r->prompt_tokens, 5u);
  EXPECT_EQ(r->total_tokens, 7u);
  // The tool step, the thinking step of round two and the result.
  ASSERT_EQ(r->execution_steps.size(), 3u);
  const auto& tool = r->execution_steps[0];
  EXPECT_EQ(tool.step_type, "web_search");
  EXPECT_EQ(tool.name, "调用 web_search");
  EXPECT_EQ(tool.input, R"({"query":"北京天气"})");
  EXPECT_EQ(tool.output, "北京 晴 25°C");
  EXPECT_EQ(tool.status, "completed");
  // The time varies from run to run, so only its presence is checked.
  EXPECT_TRUE(tool.duration_ms.has_value());
  EXPECT_EQ(r->execution_steps[1],
            (ai::ExecutionStep{"thinking", "第2轮推理", std::nullopt, "晴天。", "completed", std::nullopt}));
  EXPECT_EQ(r->execution_steps[2].step_type, "result");

  EXPECT_EQ(reports.messages_of("tool:web_search"),
            std::vector<std::string>{"📥 输入: {\"query\":\"北京天气\"}\n\n📤 结果预览:\n北京 晴 25°C"});
  // The second request carries the reply and the fed-back result; its input
  // preview is that feedback.
  auto sent = sent_messages(peer.requests(kChat)[1]);
  // System prompt, question, the assistant's call and the fed-back result.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2]["role"], "assistant");
  EXPECT_EQ(sent[2]["content"], "__TOOL_CALL__:web_search:{\"query\":\"北京天气\"}");
  EXPECT_EQ(sent[3]["role"], "user");
  std::string feedback = sent[3]["content"];
  EXPECT_EQ(feedback,
            "[工具执行结果]\n北京 晴 25°C\n\n请继续。如果需要更多信息，继续使用工具；如果已获得足够信息，请给出最终答案。");
  // The first round wrote four lines, 0 to 3: its start, the request, the reply and the tool
  // result. Round two therefore begins at index 4.
  EXPECT_EQ(reports.seen[4], (Report{"info", "agent", "Agent 迭代 2/100"}));
  EXPECT_EQ(reports.seen[5].message, "📥 输入: [gpt-4o] " + feedback + "\n\n📤 输出: 调用中...");
}

TEST(AgentLoop, ToolStepNamesFollowTheReply) {
  struct Case {
    const char* what;
    std::string reply;
    std::string step_type;
    // Whether the name also enters the answer's tool_calls list; the fallback name "tool" does
    // not.
    bool counted;
    std::optional<std::string> input;
  } cases[] = {
      {"marker with arguments keeping their colons", "__TOOL_CALL__:web_fetch:{\"url\":\"http://a:1\"}",
       "web_fetch", true, "{\"url\":\"http://a:1\"}"},
      {"marker without a second colon", "__TOOL_CALL__:app_list", "app_list", true, std::nullopt},
      {"marker with an empty name", "__TOOL_CALL__::{}", "", true, "{}"},
      {"shell block", "run:\n```shell\nls\n```", "shell", true, "ls"},
      {"bash block", "```bash\n```\n```sh\npwd\n```", "shell", true, "pwd"},
      {"tool_call block", "```tool_call\n{\"server\":\"s\"}\n```", "mcp", true, std::nullopt},
      {"marker after other text", "I will call it.\n__TOOL_CALL__:x:{}", "tool", false, std::nullopt},
  };
  for (const auto& c : cases) {
    ModelPeer peer;
    int n = 0;
    // The first reply is answered as a tool result and the second as no tool, which makes exactly
    // two rounds whatever the reply looks like. The counter is captured by reference, so it is
    // declared before the dispatcher.
    RecordingDispatcher tools([&n](const std::string&) -> std::optional<std::string> {
      if (n++ == 0) return std::string("done");
      return std::nullopt;
    });
    peer.enqueue(kChat, {PeerReply::with_text(c.reply), PeerReply::with_text("final")});
    PeerClient pc(peer_config(peer));
    Reports reports;
    auto r = pc.client.chat_with_stats({msg("user", "go")}, reports.fn());
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    ASSERT_EQ(r->execution_steps.size(), 3u) << c.what;
    const auto& step = r->execution_steps[0];
    EXPECT_EQ(step.step_type, c.step_type) << c.what;
    EXPECT_EQ(step.name, "调用 " + c.step_type) << c.what;
    EXPECT_EQ(step.input, c.input) << c.what;
    EXPECT_EQ(r->tool_calls, c.counted ? std::vector<std::string>{c.step_type} : std::vector<std::string>{})
        << c.what;
    EXPECT_EQ(reports.messages_of("tool:" + c.step_type).size(), 1u) << c.what;
  }
}

// Failure is judged by the words in the result and not by any status. The match respects case:
// "error" and "Error" count, "ERROR" does not, and even "no error found" is treated as failed.
// Either way the run goes on; what changes is the heading and the added repair instructions.
TEST(AgentLoop, FailedToolResultsGetTheRepairInstructions) {
  struct Case {
    std::string result;
    bool failed;
  } cases[] = {{"访问失败: 超时", true},     {"no error found", true}, {"Error: 404", true},
               {"ERROR in caps is fine", false}, {"all good", false}};
  for (const auto& c : cases) {
    ModelPeer peer;
    RecordingDispatcher tools;
    tools.queue(c.result);
    peer.enqueue(kChat, {tool_call("t", "{}"), PeerReply::with_text("ok")});
    PeerClient pc(peer_config(peer));
    Reports reports;
    ASSERT_TRUE(pc.client.chat_with_stats({msg("user", "go")}, reports.fn()));
    // Index 3 is the feedback, after the system prompt, the question and the assistant's call.
    std::string fed = sent_messages(peer.requests(kChat)[1])[3]["content"];
    std::string head = c.failed ? "[工具执行失败]\n" : "[工具执行结果]\n";
    EXPECT_TRUE(fed.starts_with(head + c.result)) << c.result;
    EXPECT_EQ(fed.find("**你必须尝试自动修复这个问题**") != std::string::npos, c.failed) << c.result;
  }
}

TEST(AgentLoop, ProgressCheckAtFifteenAndLimitAfterOneHundredCalls) {
  ModelPeer peer;
  RecordingDispatcher tools;  // every reply is a tool call with result "tool ok"
  PeerReply call = tool_call("app_list", "{}");
  // More replies than the limit allows, so the run ends at the limit and not because the peer has
  // nothing left to send.
  for (int k = 0; k < 120; ++k) peer.enqueue(kChat, call);
  PeerClient pc(peer_config(peer));
  Reports reports;
  auto r = pc.client.chat_with_stats({msg("user", "loop forever")}, reports.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "任务执行超过最大步骤限制");
  EXPECT_EQ(peer.request_count(kChat), 100u);
  EXPECT_EQ(tools.calls().size(), 100u);

  ASSERT_GE(reports.seen.size(), 2u);
  // A round is announced before the limit is checked. That is why 101/100 appears in the log
  // although just 100 requests went out.
  EXPECT_EQ(reports.seen[reports.seen.size() - 2], (Report{"info", "agent", "Agent 迭代 101/100"}));
  EXPECT_EQ(reports.seen.back(), (Report{"error", "agent", "达到最大迭代次数限制"}));
  auto agent = reports.messages_of("agent");
  // The progress check is added once in the whole run, not at each multiple of fifteen.
  EXPECT_EQ(std::count(agent.begin(), agent.end(), "注入自我评估提示"), 1);

  auto requests = peer.requests(kChat);
  // Call numbers start at 1 and the record at 0, so call 15 is requests[14].
  auto last_of = [&](int call_number) { return sent_messages(requests[call_number - 1]).back(); };
  EXPECT_EQ(last_of(14)["role"], "user");
  EXPECT_EQ(last_of(15)["role"], "system");
  std::string check = last_of(15)["content"];
  EXPECT_TRUE(check.starts_with("\n\n**⚠️ 进度检查**：你已经执行了 15 步操作。请评估：\n1. 任务是否正在取得进展？"));
  EXPECT_TRUE(check.ends_with("如果任务正在进展中，请继续执行，但尝试合并步骤以提高效率。\n"));
  // It stays where it was put; later rounds append after it, once.
  auto sixteenth = sent_messages(requests[15]);
  int checks = 0;
  for (const auto& m : sixteenth) checks += m["role"] == "system" && m["content"] == check;
  EXPECT_EQ(checks, 1);
  // The sixteenth request ends with a tool result again, so the check has moved back into the
  // history.
  EXPECT_EQ(sixteenth.back()["role"], "user");
}

// The reason is the text after the mark, trimmed of blanks including the ideographic space U+3000
// and cut to 200 characters: 250 x become 200. Text before the mark is dropped, and an empty
// reason gets a fixed sentence.
TEST(AgentLoop, StopRequests) {
  struct Case {
    std::string reply;
    std::string content;
  } cases[] = {
      {"[STOP]", "任务已停止：AI 判断任务无法继续"},
      {"Looping. [STOP]  \u3000 clicked the same button 5 times \n", "任务已停止：clicked the same button 5 times"},
      {"[STOP] " + std::string(250, 'x'), "任务已停止：" + std::string(200, 'x')},
      {"__TOOL_CALL__:app_list:{} [STOP] both", "任务已停止：both"},
  };
  for (const auto& c : cases) {
    ModelPeer peer;
    RecordingDispatcher tools;
    peer.enqueue(kChat, PeerReply::with_text(c.reply));
    PeerClient pc(peer_config(peer));
    Reports reports;
    auto r = pc.client.chat_with_stats({msg("user", "go")}, reports.fn());
    // A stop asked for by the model is a successful answer, while a cancel by the user ends in an
    // error.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->content, c.content);
    EXPECT_EQ(r->iterations, 1u);
    EXPECT_TRUE(r->execution_steps.empty());
    EXPECT_TRUE(tools.calls().empty()) << "a stop comes before the tool";
    EXPECT_EQ(reports.seen.back(), (Report{"info", "agent", "AI 检测到可能的死循环，主动停止任务"}));
  }
}

// Cancelling does not interrupt the tool that is running. The loop finishes it, announces round
// two, sees the token and returns before sending the second request.
TEST(AgentLoop, CancelTakesEffectAtTheNextIteration) {
  ModelPeer peer;
  RecordingDispatcher tools;
  PeerClient pc(peer_config(peer));
  // The cancel arrives on the turn's token while the first tool runs.
  tools.on_dispatch([&] { pc.client.cancel.cancel(); });
  peer.enqueue(kChat, tool_call("app_list", "{}"));
  Reports reports;
  auto r = pc.client.chat_with_stats({msg("user", "go")}, reports.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "任务已取消");
  EXPECT_EQ(peer.request_count(kChat), 1u);
  ASSERT_GE(reports.seen.size(), 2u);
  EXPECT_EQ(reports.seen[reports.seen.size() - 2], (Report{"info", "agent", "Agent 迭代 2/100"}));
  EXPECT_EQ(reports.seen.back(), (Report{"info", "agent", "任务已被用户取消"}));

  // A token cancelled before the turn stops it before the memory recall.
  PeerClient early(peer_config(peer));
  early.client.cancel.cancel();
  Reports none;
  auto stopped = early.client.chat_with_stats({msg("user", "go")}, none.fn());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "任务已取消");
  // Still the one request of the first client, so the cancelled turn sent nothing.
  EXPECT_EQ(peer.request_count(kChat), 1u);
  // Without a round announcement in the log, the token must have been checked ahead of the loop as
  // well.
  EXPECT_EQ(none.seen, (std::vector<Report>{{"info", "agent", "任务已被用户取消"}}));
}

// A leading "/calc" selects that skill by command. "weather" stands in the same message, whereas
// for image-tools the word "image" turns up only in the tool's name and its result, so the list of
// used skills is complete only after the run.
TEST(AgentLoop, SkillCommandAndImplicitSkills) {
  ModelPeer peer;
  RecordingDispatcher tools;
  PeerClient pc(peer_config(peer));
  pc.client.skills = {
      ai::SkillInfo{"calc", "计算 数学", std::nullopt, "Use the calculator.", std::nullopt},
      ai::SkillInfo{"weather", "", std::nullopt, std::nullopt, std::nullopt},
      ai::SkillInfo{"image-tools", "", std::nullopt, std::nullopt, std::nullopt},
  };
  tools.queue("image ready");
  peer.enqueue(kChat, {tool_call("generate_image", "{}"), PeerReply::with_text("done")});
  Reports reports;
  auto r = pc.client.chat_with_stats({msg("user", "/calc weather")}, reports.fn());
  ASSERT_TRUE(r) << r.error();
  // The command first, then the detected ones in skill order.
  EXPECT_EQ(r->skills_used, (std::vector<std::string>{"calc", "weather", "image-tools"}));
  EXPECT_EQ(reports.seen[0], (Report{"info", "skill", "检测到 skill 命令: calc"}));
  auto sent = sent_messages(peer.requests(kChat)[0]);
  // The skill's instructions go in as a system message just before the user's message, which is
  // sent as typed with its command.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["role"], "system");
  EXPECT_EQ(sent[1]["content"], "用户调用了 skill「calc」。\n描述: 计算 数学\nUse the calculator.\n请按照上述指令执行。");
  EXPECT_EQ(sent[2]["content"], "/calc weather");
}

// A command counts only in the last message. Here "/calc" is followed by an assistant message, so
// no skill runs and the dispatcher is told of no user message.
TEST(AgentLoop, WithoutAUserMessageLast) {
  ModelPeer peer;
  RecordingDispatcher tools;
  PeerClient pc(peer_config(peer));
  pc.client.skills = {ai::SkillInfo{"calc", "", std::nullopt, std::nullopt, std::nullopt}};
  for (auto conversation : {std::vector<ai::ChatMessage>{}, std::vector{msg("user", "/calc"), msg("assistant", "calc?")}}) {
    // Clears the requests of the previous pass, so that index 0 below is this run's first request.
    peer.reset();
    Reports reports;
    auto r = pc.client.chat_with_stats(conversation, reports.fn());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->skills_used.empty());
    // The dispatcher's record is not cleared between the passes, hence the last entry.
    EXPECT_EQ(tools.calls().back().user_message, std::nullopt);
    EXPECT_EQ(sent_messages(peer.requests(kChat)[0]).size(), conversation.size() + 1);
    // The preview looks further back than the skill check does: it shows the latest user message
    // even when an assistant message follows it.
    std::string preview = conversation.empty() ? "" : "/calc";
    EXPECT_EQ(reports.seen[1].message, "📥 输入: [gpt-4o] " + preview + "\n\n📤 输出: 调用中...");
  }
}

// The first round succeeds and the second request is refused. The caller gets the model's error
// alone, without the steps already done.
TEST(AgentLoop, ModelErrorEndsTheRunUnchanged) {
  ModelPeer peer;
  RecordingDispatcher tools;
  peer.enqueue(kChat, {tool_call("t", "{}"), PeerReply::with_status(400, "bad request")});
  PeerClient pc(peer_config(peer));
  Reports reports;
  auto r = pc.client.chat_with_stats({msg("user", "go")}, reports.fn());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("API 返回错误 400 Bad Request: ")) << r.error();
  // The last line is the one written before the request; the line with the reply is missing
  // because none came.
  EXPECT_EQ(reports.seen.back().level, "debug");
}

// Anthropic's input and output counts become prompt and completion tokens, and the total is added
// up here because the reply has none. Over both rounds that gives 10+20=30, 4+6=10 and 40.
TEST(AgentLoop, AnthropicFormatAndTokenSums) {
  ModelPeer peer;
  RecordingDispatcher tools;
  PeerReply first = PeerReply::with_text("__TOOL_CALL__:t:{}");
  first.usage = nlohmann::json{{"input_tokens", 10}, {"output_tokens", 4}};
  PeerReply second = PeerReply::with_text("fine");
  second.usage = nlohmann::json{{"input_tokens", 20}, {"output_tokens", 6}};
  peer.enqueue("/v1/messages", {first, second});
  PeerClient pc(peer_config(peer, ai::ApiFormat::claude));
  Reports reports;
  auto r = pc.client.chat_with_stats({msg("user", "go")}, reports.fn());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(peer.request_count("/v1/messages"), 2u);
  EXPECT_EQ(r->prompt_tokens, 30u);
  EXPECT_EQ(r->completion_tokens, 10u);
  EXPECT_EQ(r->total_tokens, 40u);
  // Each round logs two api lines, request then reply, so index 1 is the first reply. It shows the
  // counts of that round, 10/4/14, not the running sum.
  EXPECT_EQ(reports.messages_of("api")[1], "📥 输入: go\n(模型: claude-3-5-sonnet | tokens: 10/4/14)\n\n📤 输出: __TOOL_CALL__:t:{}");

  peer.reset();
  PeerReply no_usage = PeerReply::with_text("x");
  no_usage.usage = nlohmann::json(nullptr);
  peer.enqueue("/v1/messages", no_usage);
  auto bare = pc.client.chat_with_stats({msg("user", "go")}, reports.fn());
  ASSERT_TRUE(bare);
  // Without any usage the counts stay empty and do not become zero, so unknown can be told from
  // none.
  EXPECT_EQ(bare->prompt_tokens, std::nullopt);
  EXPECT_EQ(bare->completion_tokens, std::nullopt);
  EXPECT_EQ(bare->total_tokens, std::nullopt);
}

// Each place has its own limit: 500 for a tool's output and the result step, 300 for thinking and
// the tool preview, 200 for the input preview, 100 for logged arguments. The answer itself is not
// cut.
TEST(AgentLoop, PreviewsAndOutputsAreCutByCharacters) {
  ModelPeer peer;
  const std::string long_result(600, 'r');
  const std::string wide_input = std::string(250, 'q');
  RecordingDispatcher tools;
  tools.queue(long_result);
  std::string long_reply = "__TOOL_CALL__:t:" + std::string(120, 'a');
  std::string final_reply(400, 'z');
  // The change of letter after 400 shows where a cut fell: 500 characters are 400 z and 100 y.
  final_reply += std::string(200, 'y');  // 600 characters
  peer.enqueue(kChat, {PeerReply::with_text(long_reply), PeerReply::with_text(final_reply)});
  PeerClient pc(peer_config(peer));
  Reports reports;
  // The first character takes three bytes in UTF-8. Cutting at 200 characters keeps it and 199 q;
  // cutting at 200 bytes would keep just 197 q.
  std::string user = "问" + wide_input;  // 251 characters
  auto r = pc.client.chat_with_stats({msg("user", user)}, reports.fn());
  ASSERT_TRUE(r) << r.error();

  const auto& steps = r->execution_steps;
  ASSERT_EQ(steps.size(), 3u);
  // The tool step also states the full length, which the thinking and result steps leave out.
  EXPECT_EQ(steps[0].output, std::string(500, 'r') + "... (共600字符)");
  EXPECT_EQ(steps[1].output, std::string(300, 'z') + "...");
  EXPECT_EQ(steps[2].output, std::string(400, 'z') + std::string(100, 'y') + "...");
  EXPECT_EQ(r->content, final_reply);
  EXPECT_EQ(reports.seen[1].message,
            "📥 输入: [gpt-4o] 问" + std::string(199, 'q') + "...\n\n📤 输出: 调用中...");
  EXPECT_EQ(reports.messages_of("tool:t")[0],
            "📥 输入: " + std::string(100, 'a') + "...\n\n📤 结果预览:\n" + std::string(300, 'r') + "...");
  // Index 3 is the reply line of the second round, after two lines for the first and the second
  // round's request line.
  EXPECT_TRUE(reports.messages_of("api")[3].ends_with("📤 输出: " + std::string(400, 'z') + std::string(100, 'y') + "..."));
}

}  // namespace
