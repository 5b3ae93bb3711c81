// The chat commands that answer in the call: chat_with_ai_stats with its
// record and log account, chat_with_ai with its "channel_chat" task.
#include "chat_flow.h"
#include "ai/client.h"
#include "commands/ai.h"
#include "support/recording_dispatcher.h"

namespace {

using cmdtest::Fixture;
using cmdtest::keys_of;
using cmdtest::use_peer_model;
using cmdtest::user_messages;
using testing_support::ModelPeer;
using testing_support::PeerReply;
using testing_support::RecordingDispatcher;
using Json = nlohmann::ordered_json;

using testing_support::kChat;

PeerReply web_search_call() {
  PeerReply call;
  call.tool_calls = {{"web_search", R"({"query":"天气"})"}};
  call.usage = nlohmann::json(nullptr);
  return call;
}

// Runs the command with standard error captured; answers (answer, stderr).
std::pair<commands::Answer, std::string> with_stderr(Fixture& f, const std::string& name, const std::string& payload) {
  testing::internal::CaptureStderr();
  auto answer = f.call(name, payload);
  return {answer, testing::internal::GetCapturedStderr()};
}

TEST(ChatWithAiStats, RecordInKeyOrderWithTheSteps) {
  Fixture f;
  ModelPeer peer;
  use_peer_model(f, peer);
  RecordingDispatcher tools;
  tools.queue("晴");
  PeerReply answer = PeerReply::with_text("今天晴天，适合出门。");
  answer.usage = nlohmann::json{{"prompt_tokens", 30}, {"completion_tokens", 8}, {"total_tokens", 38}};
  peer.enqueue(kChat, {web_search_call(), answer});

  auto [reply, err] = with_stderr(f, "chat_with_ai_stats", R"({"messages":)" + user_messages("天气如何") + "}");
  ASSERT_TRUE(reply) << reply.error();
  Json r = Json::parse(*reply);
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"content", "model", "prompt_tokens", "completion_tokens",
                                                   "total_tokens", "iterations", "tool_calls", "skills_used",
                                                   "execution_steps"}));
  EXPECT_EQ(r["content"], "今天晴天，适合出门。");
  EXPECT_EQ(r["model"], "peer-model");
  EXPECT_EQ(r["prompt_tokens"], 30);
  EXPECT_EQ(r["total_tokens"], 38);
  EXPECT_EQ(r["iterations"], 2);
  EXPECT_EQ(r["tool_calls"], Json::array({"web_search"}));
  ASSERT_EQ(r["execution_steps"].size(), 3u);
  const Json& tool = r["execution_steps"][0];
  EXPECT_EQ(keys_of(tool), (std::vector<std::string>{"step_type", "name", "input", "output", "duration_ms", "status"}));
  EXPECT_EQ(tool["step_type"], "web_search");
  EXPECT_EQ(tool["name"], "调用 web_search");
  EXPECT_EQ(tool["input"], R"({"query":"天气"})");
  EXPECT_EQ(tool["output"], "晴");
  EXPECT_TRUE(tool["duration_ms"].is_number_unsigned());
  EXPECT_EQ(tool["status"], "completed");
  EXPECT_EQ(r["execution_steps"][1], Json::parse(R"({"step_type":"thinking","name":"第2轮推理","input":null,)"
                                                 R"("output":"今天晴天，适合出门。","duration_ms":null,"status":"completed"})"));
  EXPECT_EQ(r["execution_steps"][2]["step_type"], "result");
  EXPECT_EQ(r["execution_steps"][2]["name"], "生成最终结果");

  for (const char* line : {"[ INFO][chat] 📨 收到消息: 天气如何\n", "[ INFO][chat] 🤖 模型: peer-model, 温度: 0.7\n",
                           "[ INFO][chat] 🚀 开始调用 AI...\n",
                           "[ INFO][chat] ✅ AI 回复 (10 字符): 今天晴天，适合出门。...\n",
                           "[ INFO][chat] 📊 Token 统计: prompt=30, completion=8, total=38\n",
                           "[ INFO][chat] 🔧 工具调用: web_search\n", "[ INFO][chat] ⏱️ 总耗时: "}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  // The built-in web-search skill is detected from the tool name.
  EXPECT_NE(err.find("[ INFO][chat] ⚡ 使用技能: web-search\n"), std::string::npos) << err;
  EXPECT_EQ(r["skills_used"], Json::array({"web-search"}));
  // The loop's reports became log rows unchanged.
  auto rows = f.db->get_logs(100, "debug", std::nullopt);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u) << "one input preview per model call";
}

TEST(ChatWithAiStats, WithoutTokensOrToolsAndEmptyList) {
  Fixture f;
  ModelPeer peer;
  use_peer_model(f, peer);
  RecordingDispatcher tools;
  PeerReply bare = PeerReply::with_text(std::string(20, 'a'));
  bare.usage = nlohmann::json(nullptr);
  peer.enqueue(kChat, bare);
  auto [reply, err] = with_stderr(f, "chat_with_ai_stats", R"({"messages":[]})");
  ASSERT_TRUE(reply) << reply.error();
  Json r = Json::parse(*reply);
  EXPECT_EQ(r["prompt_tokens"], nullptr);
  EXPECT_EQ(r["completion_tokens"], nullptr);
  EXPECT_EQ(r["total_tokens"], nullptr);
  EXPECT_NE(err.find("[ INFO][chat] 📨 收到消息: \n"), std::string::npos) << err;
  EXPECT_NE(err.find("✅ AI 回复 (20 字符): " + std::string(20, 'a') + "...\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("📊 Token 统计"), std::string::npos);
  EXPECT_EQ(err.find("🔧 工具调用"), std::string::npos);
}

TEST(ChatWithAiStats, Failures) {
  Fixture f;
  ModelPeer peer;
  use_peer_model(f, peer);
  peer.enqueue(kChat, PeerReply::with_status(400, "no such model"));
  auto [failed, err] = with_stderr(f, "chat_with_ai_stats", R"({"messages":)" + user_messages("hi") + "}");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("API 返回错误 400 Bad Request")) << failed.error();
  EXPECT_NE(err.find("[ERROR][chat] ❌ AI 调用失败: " + failed.error() + "\n"), std::string::npos) << err;

  ASSERT_TRUE(f.db->set_config("ai_enabled", "false"));
  auto [off, off_err] = with_stderr(f, "chat_with_ai_stats", R"({"messages":)" + user_messages("hi") + "}");
  EXPECT_EQ(off.error(), "AI 未启用");
  EXPECT_NE(off_err.find("[ WARN][chat] ⚠️ AI 未启用\n"), std::string::npos) << off_err;
  EXPECT_EQ(peer.request_count(kChat), 1u);
}

TEST(ChatWithAi, RecordsAChannelTask) {
  Fixture f;
  ModelPeer peer;
  use_peer_model(f, peer);
  RecordingDispatcher tools;
  const std::string long_reply = std::string(300, 'x') + std::string(300, 'y');
  peer.enqueue(kChat, {web_search_call(), PeerReply::with_text(long_reply)});
  const std::string question = std::string(120, 'q');
  EXPECT_EQ(f.json("chat_with_ai", R"({"messages":)" + user_messages(question) + "}"), long_reply);

  auto tasks = f.db->get_tasks(std::nullopt);
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  const auto& t = tasks->front();
  EXPECT_EQ(t.task_type, "channel_chat");
  EXPECT_EQ(t.name, "渠道消息: " + std::string(100, 'q'));
  EXPECT_EQ(t.status, "completed");
  EXPECT_EQ(t.progress, 100);
  EXPECT_EQ(t.result, std::string(300, 'x') + std::string(200, 'y'));
  // The plain loop's reports are rows; no user message reaches the tools.
  EXPECT_EQ(tools.calls()[0].user_message, std::nullopt);
  auto rows = f.db->get_logs(100, "debug", std::nullopt);
  ASSERT_TRUE(rows);
  EXPECT_FALSE(rows->empty());
}

TEST(ChatWithAi, FailuresFailTheTaskOrCreateNone) {
  Fixture f;
  ModelPeer peer;
  use_peer_model(f, peer, "");
  EXPECT_EQ(f.error("chat_with_ai", R"({"messages":[]})"), "API Key 未配置");
  auto tasks = f.db->get_tasks(std::nullopt);
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ(tasks->front().name, "渠道消息: ");
  EXPECT_EQ(tasks->front().status, "error");
  EXPECT_EQ(tasks->front().error, "API Key 未配置");

  ASSERT_TRUE(f.db->set_config("ai_enabled", "false"));
  EXPECT_EQ(f.error("chat_with_ai", R"({"messages":[]})"), "AI 未启用");
  EXPECT_EQ(f.db->get_tasks(std::nullopt)->size(), 1u) << "no task when AI is off";

  // Without a tasks table the reply still comes.
  ASSERT_TRUE(f.db->set_config("ai_enabled", "true"));
  ASSERT_TRUE(f.db->update_ai_model(
      1, database::AiModelInput{"peer", "openai", peer.base_url(), "sk-peer", "peer-model", 0.7, 512}));
  ASSERT_TRUE(f.db->execute_raw("DROP TABLE tasks"));
  peer.enqueue(kChat, PeerReply::with_text("still here"));
  EXPECT_EQ(f.json("chat_with_ai", R"({"messages":)" + user_messages("hi") + "}"), "still here");
}

// An endpoint that takes every request and never answers: each command
// that answers in the call ends once the four attempts and the waits
// between them are spent, never later, with the retry routine's text.
TEST(ChatCommands, ASilentEndpointEndsAtTheRetriesDeadline) {
  // The limits belong to the fixture's services, which the commands read.
  Fixture f;
  ai::CallLimits limits;
  limits.model_attempt = std::chrono::milliseconds(100);
  limits.first_retry_wait = std::chrono::milliseconds(10);
  ai::set_call_limits(limits);
  // Four attempts and the waits of 10, 20 and 40 ms.
  const auto deadline = 4 * limits.model_attempt + 7 * limits.first_retry_wait;

  ModelPeer peer;
  use_peer_model(f, peer);
  const struct {
    const char* command;
    std::string payload;
  } cases[] = {
      {"chat_with_ai", R"({"messages":)" + user_messages("hi") + "}"},
      {"chat_with_ai_stats", R"({"messages":)" + user_messages("hi") + "}"},
      {"test_ai_connection", ""},
      {"test_ai_model_connection", R"({"modelId":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    peer.reset();
    peer.enqueue(kChat, std::vector<PeerReply>(4, PeerReply::stalled()));
    const auto started = std::chrono::steady_clock::now();
    auto [answer, err] = with_stderr(f, c.command, c.payload);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("请求失败 (已重试 3 次): ")) << answer.error();
    EXPECT_EQ(peer.request_count(kChat), 4u);
    EXPECT_GE(took, deadline);
    // Generous: only a call that ignores its limits comes near it.
    EXPECT_LT(took, deadline + std::chrono::seconds(3));
  }
  auto tasks = f.db->get_tasks(std::nullopt);
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ(tasks->front().status, "error") << "chat_with_ai's task failed";
}

}  // namespace
