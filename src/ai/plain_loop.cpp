// The plain chat loop: model calls and tool calls without statistics.
#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "ai/loop_text.h"
#include "core/text.h"
#include "database/database.h"

namespace ai {

using database::LogLevel;

// The callback owns a share of the database, which therefore lives at least as long as any copy of
// the callback.
LogFn log_rows(std::shared_ptr<database::Database> db) {
  return [db = std::move(db)](const LogLevel& level, std::string_view source, std::string_view message) {
    database::log_row(db, level, source, message);
  };
}

// Alternates model calls and tool calls until a reply holds no tool call, and returns that reply
// cleaned. A failed model call ends the run at once with its error.
Result<std::string> AiClient::chat_with_logging(std::vector<ChatMessage> messages, const LogFn& on_log,
                                                const std::function<void()>& before_request) const {
  if (!config.enabled) return fail("AI 未启用");
  if (auto s = check_api_key(config); !s) return fail(s.error());

  std::vector<ChatMessage> conversation = std::move(messages);
  if (!conversation.empty() && conversation.back().role == "user") {
    if (const SkillInfo* skill = check_skill_command(conversation.back().content)) {
      on_log(LogLevel::info, "skill", "检测到 skill 命令: " + skill->name);
      // The skill goes in just before the user's message, which stays last. The emptiness test
      // above makes end() - 1 valid.
      conversation.insert(conversation.end() - 1, detail::skill_message(*skill));
    }
  }

  const bool claude = config.api_format == ApiFormat::claude;
  for (uint32_t i = 1;; ++i) {
    on_log(LogLevel::info, "agent", "Agent 迭代 " + std::to_string(i) + "/100");
    // Tested before the request, so no more than kMaxIterations model calls are made.
    if (i > kMaxIterations) {
      on_log(LogLevel::error, "agent", "达到最大迭代次数限制");
      return fail("任务执行超过最大步骤限制");
    }
    on_log(LogLevel::debug, "api", claude ? "调用 Claude API..." : "调用 OpenAI API...");
    if (before_request) before_request();
    // call_openai takes its messages by value and consumes them; passing a copy keeps the
    // conversation whole for the next round.
    auto reply = claude ? call_claude(conversation) : call_openai(conversation);
    if (!reply) {
      on_log(LogLevel::error, "api", "API 调用失败: " + reply.error());
      return fail(std::move(reply.error()));
    }
    on_log(LogLevel::debug, "api", "API 返回 " + std::to_string(reply->size()) + " 字符");

    auto result = try_execute_tool_call_with_context(*reply, std::nullopt);
    if (!result) {
      on_log(LogLevel::info, "agent", "Agent 循环结束，返回最终回复");
      return clean_response(*reply);
    }
    on_log(LogLevel::info, "tool", "工具执行完成，结果 " + std::to_string(result->size()) + " 字符");
    on_log(LogLevel::debug, "tool", "结果预览: " + std::string(core::utf8_prefix(*result, 200)));
    // The model's own call must precede the result that answers it. The reply is moved from here,
    // after its last use.
    conversation.push_back(ChatMessage{"assistant", std::move(*reply), std::nullopt});
    conversation.push_back(detail::tool_feedback(*result));
  }
}

Result<std::string> AiClient::chat(std::vector<ChatMessage> messages) const {
  return chat_with_logging(std::move(messages), [](const LogLevel&, std::string_view, std::string_view) {});
}

}  // namespace ai
