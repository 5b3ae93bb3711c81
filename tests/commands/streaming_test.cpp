// The streaming chat task through the router: its events in order, the
// classifier, cancellation, and the report-to-step rules.
#include <algorithm>
#include <future>
#include <thread>

#include "chat_flow.h"
#include "commands/streaming.h"
#include "mcp/mcp.h"
#include "support/recording_dispatcher.h"
#include "task_manager/task_manager.h"

namespace {

using cmdtest::Event;
using cmdtest::Fixture;
using cmdtest::keys_of;
using cmdtest::use_peer_model;
using cmdtest::user_messages;
using cmdtest::wait_for_end;
using testing_support::ModelPeer;
using testing_support::PeerReply;
using testing_support::RecordingDispatcher;
using Json = nlohmann::ordered_json;

using testing_support::kChat;

std::string start(const std::string& task_id, const std::string& messages) {
  return R"({"taskId":")" + task_id + R"(","messages":)" + messages + "}";
}

// (step_type, name, status) of every "task:step".
std::vector<std::tuple<std::string, std::string, std::string>> steps_of(const std::vector<Event>& events) {
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  for (const auto& e : events) {
    if (e.name == "task:step") out.emplace_back(e.payload["step_type"], e.payload["name"], e.payload["status"]);
  }
  return out;
}

// Needs services in which no streaming task ever started: the fixture's own.
TEST(CancelChatTask, BeforeAnyStreamingTask) {
  // Registries left by earlier work, in the process's set and in an earlier
  // test's set, are not seen.
  task_manager::task_manager(core::Services::process())->register_task("task_1");
  {
    Fixture earlier;
    task_manager::task_manager()->register_task("task_1");
  }
  Fixture f;
  EXPECT_EQ(task_manager::existing_task_manager(f.services), nullptr);
  EXPECT_EQ(f.error("cancel_chat_task", R"({"taskId":"task_1"})"), "任务管理器未初始化");
  EXPECT_EQ(task_manager::existing_task_manager(f.services), nullptr) << "cancelling creates no registry";
}

TEST(StreamingChat, ShortGreetingRunsWithoutClassifierCall) {
  Fixture f;
  ModelPeer peer;
  use_peer_model(f, peer);
  PeerReply answer = PeerReply::with_text("你好！有什么可以帮你？");
  answer.usage = nlohmann::json{{"prompt_tokens", 9}, {"completion_tokens", 4}, {"total_tokens", 13}};
  peer.enqueue(kChat, answer);

  EXPECT_EQ(f.json("start_chat_task_streaming", start("task_1", user_messages("你好"))), nullptr);
  auto events = wait_for_end(f.app);
  EXPECT_EQ(peer.request_count(kChat), 1u) << "no classification request";

  ASSERT_EQ(events.size(), 6u);
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(events[k].name, "task:step");
    EXPECT_EQ(keys_of(events[k].payload),
              (std::vector<std::string>{"task_id", "step_type", "name", "status", "input", "output", "duration_ms"}));
    EXPECT_EQ(events[k].payload["task_id"], "task_1");
    EXPECT_EQ(events[k].payload["duration_ms"], nullptr);
  }
  const Json& s = events[0].payload;
  EXPECT_EQ(s, Json::parse(R"({"task_id":"task_1","step_type":"thinking","name":"开始处理","status":"running",)"
                           R"("input":null,"output":null,"duration_ms":null})"));
  EXPECT_EQ(events[1].payload["step_type"], "agent");
  EXPECT_EQ(events[1].payload["output"], "Agent 迭代 1/100");
  EXPECT_EQ(events[1].payload["input"], nullptr);
  EXPECT_EQ(events[2].payload["step_type"], "api");
  EXPECT_EQ(events[2].payload["input"], "[peer-model] 你好");
  EXPECT_EQ(events[2].payload["output"], "调用中...");
  EXPECT_EQ(events[3].payload["input"], "你好\n(模型: peer-model | tokens: 9/4/13)");
  EXPECT_EQ(events[3].payload["output"], "你好！有什么可以帮你？");
  EXPECT_EQ(events[4].payload["output"], "Agent 循环结束，共 1 次迭代");

  EXPECT_EQ(events[5].name, "task:complete");
  const Json& done = events[5].payload;
  EXPECT_EQ(keys_of(done), (std::vector<std::string>{"task_id", "result", "model", "total_tokens", "iterations",
                                                      "tool_calls", "skills_used", "duration_ms"}));
  EXPECT_EQ(done["task_id"], "task_1");
  EXPECT_EQ(done["result"], "你好！有什么可以帮你？");
  EXPECT_EQ(done["model"], "peer-model");
  EXPECT_EQ(done["total_tokens"], 13);
  EXPECT_EQ(done["iterations"], 1);
  EXPECT_EQ(done["tool_calls"], Json::array());
  EXPECT_TRUE(done["duration_ms"].is_number_unsigned());

  // Every loop report is a log row, debug ones included, and the end one more
  // (stored just after the last event).
  auto rows = f.db->get_logs(100, std::nullopt, std::nullopt);
  for (int k = 0; k < 500 && rows && rows->size() < 5; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rows = f.db->get_logs(100, std::nullopt, std::nullopt);
  }
  ASSERT_TRUE(rows);
  std::vector<std::string> sources;
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) sources.push_back(it->source + ":" + it->level);
  EXPECT_EQ(sources, (std::vector<std::string>{"agent:info", "api:debug", "api:info", "agent:info", "chat:info"}));
  EXPECT_TRUE(rows->front().message.starts_with("✅ 任务完成 (")) << rows->front().message;
}

TEST(StreamingChat, DisabledAiGivesExactlyTwoEvents) {
  Fixture f;
  ModelPeer peer;
  use_peer_model(f, peer);
  ASSERT_TRUE(f.db->set_config("ai_enabled", "false"));
  EXPECT_EQ(f.json("start_chat_task_streaming", start("task_off", user_messages("你好"))), nullptr);
  auto events = wait_for_end(f.app);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(steps_of(events), (std::vector<std::tuple<std::string, std::string, std::string>>{
                                  {"thinking", "开始处理", "running"}}));
  EXPECT_EQ(events[1].name, "task:error");
  EXPECT_EQ(events[1].payload, Json::parse(R"({"task_id":"task_off","error":"AI 未启用"})"));
  EXPECT_EQ(peer.request_count(kChat), 0u);
}

TEST(StreamingChat, ToolRoundThenAnswer) {
  Fixture f;
  ModelPeer peer;
  use_peer_model(f, peer);
  RecordingDispatcher tools;
  tools.queue("北京：晴，25°C");
  PeerReply call;
  call.tool_calls = {{"web_search", R"({"query":"北京天气"})"}};
  peer.enqueue(kChat, {call, PeerReply::with_text("北京今天晴。")});

  f.json("start_chat_task_streaming", start("task_2", user_messages("你好")));
  auto events = wait_for_end(f.app);
  using Step = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(steps_of(events), (std::vector<Step>{{"thinking", "开始处理", "running"},
                                                 {"agent", "agent", "running"},
                                                 {"api", "api", "running"},
                                                 {"api", "api", "running"},
                                                 {"tool", "调用 web_search", "running"},
                                                 {"agent", "agent", "running"},
                                                 {"api", "api", "running"},
                                                 {"api", "api", "running"},
                                                 {"agent", "agent", "running"}}));
  EXPECT_EQ(events[4].payload["input"], R"({"query":"北京天气"})");
  EXPECT_EQ(events[4].payload["output"], "北京：晴，25°C");
  ASSERT_EQ(events.back().name, "task:complete");
  EXPECT_EQ(events.back().payload["result"], "北京今天晴。");
  EXPECT_EQ(events.back().payload["iterations"], 2);
  EXPECT_EQ(events.back().payload["tool_calls"], Json::array({"web_search"}));
  ASSERT_EQ(tools.calls().size(), 2u);
  EXPECT_EQ(tools.calls()[0].user_message, "你好");
}

// An MCP tool whose server answers with a 10 MB line that is no JSON: the
// feedback quotes 2,000 bytes of it, so the next model request stays small
// and still holds the user's question.
TEST(StreamingChat, AToolsHugeBrokenAnswerReachesTheModelCut) {
  Fixture f;
  ModelPeer peer;
  use_peer_model(f, peer);
  database::McpServerInput server;
  server.name = "huge";
  server.command = "node";
  server.args = "'" + std::string(SORVANE_SOURCE_DIR) + "/tests/support/mcp/scripted_server.mjs' hugecall";
  ASSERT_TRUE(f.db->add_mcp_server(server));
  PeerReply call;
  call.tool_calls = {{"echo", R"({"message":"x"})"}};
  peer.enqueue(kChat, {call, PeerReply::with_text("工具没有给出结果。")});

  const std::string question = "请在浏览器里查一下今天杭州的新闻";
  f.json("start_chat_task_streaming", start("task_huge", user_messages(question)));
  auto events = wait_for_end(f.app, std::chrono::seconds(60));
  mcp::stop_all_mcp_servers();
  ASSERT_EQ(events.back().name, "task:complete");
  EXPECT_EQ(events.back().payload["result"], "工具没有给出结果。");
  auto requests = peer.requests(kChat);
  ASSERT_EQ(requests.size(), 2u);
  const std::string& next = requests[1].body;
  EXPECT_LT(next.size(), 64u << 10);
  EXPECT_NE(next.find(question), std::string::npos);
  EXPECT_NE(next.find("Failed to parse response: "), std::string::npos);
  EXPECT_NE(next.find(std::string(2000, 'z') + "…(10485760 bytes)"), std::string::npos);
}

TEST(StreamingChat, LimitErrorComesAsTaskError) {
  Fixture f;
  ModelPeer peer;
  use_peer_model(f, peer);
  RecordingDispatcher tools;
  PeerReply call;
  call.tool_calls = {{"app_list", "{}"}};
  for (int k = 0; k < 105; ++k) peer.enqueue(kChat, call);
  f.json("start_chat_task_streaming", start("task_limit", user_messages("你好")));
  auto events = wait_for_end(f.app, std::chrono::seconds(60));
  EXPECT_EQ(peer.request_count(kChat), 100u);
  ASSERT_EQ(events.back().name, "task:error");
  EXPECT_EQ(events.back().payload["error"], "任务执行超过最大步骤限制");
  const Json& last_step = events[events.size() - 2].payload;
  EXPECT_EQ(last_step["status"], "error");
  EXPECT_EQ(last_step["output"], "达到最大迭代次数限制");
}

TEST(StreamingChat, CancelDuringARunEndsItAtTheNextIteration) {
  Fixture f;
  ModelPeer peer;
  use_peer_model(f, peer);
  RecordingDispatcher tools;
  std::promise<std::string> cancelled;
  auto answer = cancelled.get_future();
  // While the first tool "runs", the page cancels the task (twice: both
  // answer true, the entry stays until the task ends).
  bool once = false;
  tools.on_dispatch([&] {
    if (once) return;
    once = true;
    auto first = testing_support::invoke(f.router, "cancel_chat_task", R"({"taskId":"task_c"})");
    auto second = testing_support::invoke(f.router, "cancel_chat_task", R"({"taskId":"task_c"})");
    cancelled.set_value(first.value_or("rejected") + second.value_or("rejected"));
  });
  PeerReply call;
  call.tool_calls = {{"app_list", "{}"}};
  peer.enqueue(kChat, {call, call, call});

  f.json("start_chat_task_streaming", start("task_c", user_messages("你好")));
  auto events = wait_for_end(f.app);
  EXPECT_EQ(answer.get(), "truetrue");
  EXPECT_EQ(peer.request_count(kChat), 1u);
  ASSERT_EQ(events.back().name, "task:error");
  EXPECT_EQ(events.back().payload, Json::parse(R"({"task_id":"task_c","error":"任务已取消"})"));
  const Json& cancel_step = events[events.size() - 2].payload;
  EXPECT_EQ(cancel_step["output"], "任务已被用户取消");
  EXPECT_EQ(events[events.size() - 3].payload["output"], "Agent 迭代 2/100");

  // The identifier left the registry with the task.
  EXPECT_EQ(f.json("cancel_chat_task", R"({"taskId":"task_c"})"), false);
  EXPECT_EQ(f.json("cancel_chat_task", R"({"taskId":"never"})"), false);
}

// An endpoint that takes the request and never answers: the cancel ends
// the request in flight (a round's or the classifier's), starts no retry,
// and leaves another task's request alone.
TEST(StreamingChat, CancelEndsTheRequestInFlight) {
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"a round", "你好"},
      {"the classifier", "请解释一下量子力学里的不确定性原理是什么意思"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ModelPeer peer;
    use_peer_model(f, peer);
    peer.enqueue(kChat, {PeerReply::stalled(), PeerReply::with_text("fine")});

    f.json("start_chat_task_streaming", start("task_stuck", user_messages(c.message)));
    ASSERT_TRUE(peer.wait_for_requests(1, std::chrono::seconds(10)));
    f.json("start_chat_task_streaming", start("task_fine", user_messages("你好")));
    ASSERT_TRUE(peer.wait_for_requests(2, std::chrono::seconds(10)));
    // The last event of a task, waiting up to 10 s for it.
    auto last_of = [&](const std::string& task) -> std::optional<Event> {
      for (int i = 0; i < 2000; ++i) {
        for (const auto& e : cmdtest::events_of(f.app)) {
          if ((e.name == "task:complete" || e.name == "task:error") && e.payload["task_id"] == task) return e;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return std::nullopt;
    };
    auto fine = last_of("task_fine");
    ASSERT_TRUE(fine && fine->name == "task:complete") << "the healthy task completes while the other one hangs";

    EXPECT_EQ(f.json("cancel_chat_task", R"({"taskId":"task_stuck"})"), true);
    auto stuck = last_of("task_stuck");
    ASSERT_TRUE(stuck) << "the cancelled task ends";
    EXPECT_EQ(stuck->name, "task:error");
    EXPECT_EQ(stuck->payload, Json::parse(R"({"task_id":"task_stuck","error":"任务已取消"})"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(peer.request_count(kChat), 2u) << "no retry after the cancel";
  }
}

// At quit the set's stop cancels a turn still running through its token and
// waits for its last event; a turn asked for after it does not run.
TEST(StreamingChat, TheSetsStopCancelsARunningTurnAndWaitsForIt) {
  Fixture f;
  ModelPeer peer;
  use_peer_model(f, peer);
  peer.enqueue(kChat, PeerReply::stalled());
  f.json("start_chat_task_streaming", start("task_q", user_messages("你好")));
  ASSERT_TRUE(peer.wait_for_requests(1, std::chrono::seconds(10)));

  const auto outcomes = f.services.stop();
  EXPECT_TRUE(std::any_of(outcomes.begin(), outcomes.end(),
                          [](const core::StopOutcome& o) { return o.name == "chat turns" && o.finished; }));
  const auto events = cmdtest::events_of(f.app);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().payload, Json::parse(R"({"task_id":"task_q","error":"任务已取消"})"));
  EXPECT_EQ(events.back().name, "task:error");
  EXPECT_EQ(f.json("cancel_chat_task", R"({"taskId":"task_q"})"), false) << "the entry went with the turn";

  EXPECT_EQ(f.json("start_chat_task_streaming", start("task_late", user_messages("你好"))), nullptr);
  EXPECT_EQ(f.json("cancel_chat_task", R"({"taskId":"task_late"})"), false);
  EXPECT_EQ(cmdtest::events_of(f.app).size(), events.size());
  EXPECT_EQ(peer.request_count(kChat), 1u);
}

TEST(StreamingChat, BadArgumentsRegisterNothing) {
  Fixture f;
  EXPECT_EQ(f.error("start_chat_task_streaming", R"({"messages":[]})"),
            "invalid args `taskId` for command `start_chat_task_streaming`: command start_chat_task_streaming "
            "missing required key taskId");
  EXPECT_EQ(f.error("start_chat_task_streaming", R"({"taskId":"t","messages":[{"role":"user"}]})"),
            "invalid args `messages` for command `start_chat_task_streaming`: missing field `content`");
  EXPECT_TRUE(f.app.events().empty());
}

// ---- reports to steps ---------------------------------------------------------

TEST(StepOfReport, Rules) {
  using commands::streaming::step_of_report;
  struct Case {
    const char* level;
    const char* source;
    std::string message;
    std::string type, name, status;
    std::optional<std::string> input, output;
  } cases[] = {
      {"info", "tool:web_search", "📥 输入: q\n\n📤 结果预览:\nabc", "tool", "调用 web_search", "running", "q", "abc"},
      {"info", "tool:shell", "📤 结果预览:\n  out  ", "tool", "调用 shell", "running", std::nullopt, "out"},
      {"debug", "api", "📥 输入: [m] hi\n\n📤 输出: 调用中...", "api", "api", "running", "[m] hi", "调用中..."},
      {"info", "api", "📥 输入: a: b\n📤 输出: x: y", "api", "api", "running", "a: b", "x: y"},
      {"info", "api", "📥 no colon at all", "api", "api", "running", std::nullopt, "📥 no colon at all"},
      {"info", "api", "📥 输入: only input", "api", "api", "running", "only input", std::nullopt},
      {"info", "api", "📥 in: x 📤 no colon", "api", "api", "running", "x", "📤 no colon"},
      {"info", "api", "📤 no colon here", "api", "api", "running", std::nullopt, "📤 no colon here"},
      {"info", "api", "plain", "api", "api", "running", std::nullopt, "plain"},
      {"info", "tool", "📥 输入: kept whole", "tool", "tool", "running", std::nullopt, "📥 输入: kept whole"},
      {"info", "skill", "检测到 skill 命令: calc", "tool", "skill", "running", std::nullopt, "检测到 skill 命令: calc"},
      {"info", "agent", "Agent 迭代 1/100", "agent", "agent", "running", std::nullopt, "Agent 迭代 1/100"},
      {"info", "memory", "找到 2 条相关记忆（混合检索）", "thinking", "memory", "running", std::nullopt,
       "找到 2 条相关记忆（混合检索）"},
      {"error", "agent", "达到最大迭代次数限制", "agent", "agent", "error", std::nullopt, "达到最大迭代次数限制"},
      {"warn", "api", "x", "api", "api", "running", std::nullopt, "x"},
  };
  for (const auto& c : cases) {
    auto step = step_of_report(c.level, c.source, c.message);
    EXPECT_EQ(step.step_type, c.type) << c.message;
    EXPECT_EQ(step.name, c.name) << c.message;
    EXPECT_EQ(step.status, c.status) << c.message;
    EXPECT_EQ(step.input, c.input) << c.message;
    EXPECT_EQ(step.output, c.output) << c.message;
  }
}

}  // namespace
