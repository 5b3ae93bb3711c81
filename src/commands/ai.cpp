/*
 * Runs chat requests through an AI client built from the database settings, in two forms. One
 * answers with the text, token counts and execution steps; the other answers with the text alone
 * and tracks the run as a task that ends completed or failed. Both log the last message first and
 * refuse the call while AI is disabled, before a client is created. Cancelling goes to the task
 * manager by a text id.
 */
#include "commands/ai.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>

#include "ai/config.h"
#include "ai_client_factory/ai_client_factory.h"
#include "commands/registry.h"
#include "core/text.h"
#include "database/database.h"
#include "log_center/log_center.h"
#include "task_manager/task_manager.h"

namespace commands::ai {

using log_center::LogSource;

void to_json(core::OrderedJson& j, const ExecutionStep& s) {
  j = core::OrderedJson::object();
  j["step_type"] = s.step_type;
  j["name"] = s.name;
  j["input"] = s.input;
  j["output"] = s.output;
  j["duration_ms"] = s.duration_ms;
  j["status"] = s.status;
}

// The steps are converted one by one through the ExecutionStep overload above.
void to_json(core::OrderedJson& j, const AiResponseForFrontend& r) {
  j = core::OrderedJson::object();
  j["content"] = r.content;
  j["model"] = r.model;
  j["prompt_tokens"] = r.prompt_tokens;
  j["completion_tokens"] = r.completion_tokens;
  j["total_tokens"] = r.total_tokens;
  j["iterations"] = r.iterations;
  j["tool_calls"] = r.tool_calls;
  j["skills_used"] = r.skills_used;
  j["execution_steps"] = r.execution_steps;
}

// Fields are filled by position, so this list must follow the member order of
// AiResponseForFrontend; swapping content and model, both text, could go unnoticed. The steps
// start empty and are copied in by the loop.
AiResponseForFrontend to_frontend(const ::ai::AiResponse& r) {
  AiResponseForFrontend out{r.content,    r.model,      r.prompt_tokens, r.completion_tokens, r.total_tokens,
                            r.iterations, r.tool_calls, r.skills_used,   {}};
  for (const auto& s : r.execution_steps) {
    out.execution_steps.push_back({s.step_type, s.name, s.input, s.output, s.duration_ms, s.status});
  }
  return out;
}

namespace {

// The empty case is tested because back() on an empty vector is undefined.
std::string last_content(const std::vector<::ai::ChatMessage>& messages) {
  return messages.empty() ? std::string() : messages.back().content;
}

// The separator is added only once out holds text, so a and b give "a, b" and an empty list gives
// an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

Result<AiResponseForFrontend> chat_with_ai_stats(const DbHandle& db, std::vector<::ai::ChatMessage> messages) {
  // Taken before the settings are loaded, so the logged total covers that and the client's
  // creation too. A steady clock is not moved by changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  log_center::log_info(LogSource::chat,
                       "📨 收到消息: " + std::string(core::utf8_prefix(last_content(messages), 100)));
  ::ai::AiConfig config = ::ai::load_ai_config_from_db(db);
  log_center::log_info(LogSource::chat, "🤖 模型: " + config.model + ", 温度: " + ::ai::temperature_text(config.temperature));
  if (!config.enabled) {
    log_center::log_warn(LogSource::chat, "⚠️ AI 未启用");
    return fail("AI 未启用");
  }
  ::ai::AiClient client = ai_client_factory::create_ai_client_for_scenario(db, true, "chat");
  log_center::log_info(LogSource::chat, "🚀 开始调用 AI...");

  // messages is given up here, which is why its preview is logged earlier.
  auto response = client.chat_with_stats(std::move(messages), ::ai::log_rows(db));
  if (!response) {
    log_center::log_error(LogSource::chat, "❌ AI 调用失败: " + response.error());
    return fail(std::move(response.error()));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const auto& r = *response;
  log_center::log_info(LogSource::chat, "✅ AI 回复 (" + std::to_string(core::utf8_length(r.content)) +
                                            " 字符): " + std::string(core::utf8_prefix(r.content, 150)) + "...");
  // Without a total nothing is logged. A missing part shows as 0 in the log only; the answer keeps
  // the response's own value.
  if (r.total_tokens) {
    log_center::log_info(LogSource::chat, "📊 Token 统计: prompt=" + std::to_string(r.prompt_tokens.value_or(0)) +
                                              ", completion=" + std::to_string(r.completion_tokens.value_or(0)) +
                                              ", total=" + std::to_string(*r.total_tokens));
  }
  if (!r.tool_calls.empty()) log_center::log_info(LogSource::chat, "🔧 工具调用: " + joined(r.tool_calls));
  if (!r.skills_used.empty()) log_center::log_info(LogSource::chat, "⚡ 使用技能: " + joined(r.skills_used));
  log_center::log_info(LogSource::chat, "⏱️ 总耗时: " + std::to_string(ms.count()) +
                                            "ms, 迭代次数: " + std::to_string(r.iterations));
  return to_frontend(r);
}

Result<std::string> chat_with_ai(core::Services& services, const DbHandle& db,
                                 std::vector<::ai::ChatMessage> messages) {
  const std::string preview(core::utf8_prefix(last_content(messages), 100));
  log_center::log_info(LogSource::chat, "收到消息: " + preview);
  // Tested before the task is created, so a refused chat leaves no task behind.
  if (!::ai::load_ai_config_from_db(db).enabled) {
    log_center::log_warn(LogSource::chat, "AI 未启用");
    return fail("AI 未启用");
  }
  std::optional<int64_t> task;
  // Tracking is optional: if the task cannot be created the chat goes on, and task stays empty so
  // that the calls that would close it are skipped.
  if (auto created = task_manager::task_manager(services)->create_task(db, "channel_chat", "渠道消息: " + preview)) {
    task = task_manager::row_id(*created);
  }
  ::ai::AiClient client = ai_client_factory::create_ai_client_for_scenario(db, true, "chat");
  log_center::log_info(LogSource::chat, "开始调用 AI...");

  auto reply = client.chat_with_logging(std::move(messages), ::ai::log_rows(db));
  if (!reply) {
    log_center::log_error(LogSource::chat, "AI 调用失败: " + reply.error());
    // Must come before the return, which moves the error text away.
    if (task) task_manager::task_manager(services)->fail_task(db, *task, reply.error());
    return fail(std::move(reply.error()));
  }
  log_center::log_info(LogSource::chat, "AI 回复: " + std::string(core::utf8_prefix(*reply, 200)) + "...");
  // The task keeps a shortened reply, while the caller gets all of it.
  if (task) task_manager::task_manager(services)->complete_task(db, *task, std::string(core::utf8_prefix(*reply, 500)));
  return std::move(*reply);
}

// The manager lookup may come back empty, and that fails the call instead of answering false.
// Otherwise cancel_task's own answer is passed on.
Result<bool> cancel_chat_task(const core::Services& services, const std::string& task_id) {
  auto registry = task_manager::existing_task_manager(services);
  if (!registry) return fail("任务管理器未初始化");
  return registry->cancel_task(task_id);
}

}  // namespace commands::ai

namespace commands {

// Tags and keys must follow each function's parameter order, so services comes before db for
// chat_with_ai. Here ai:: means commands::ai, and the leading :: in ::ai::ChatMessage selects the
// outer namespace.
void register_ai_commands(CommandTable& table) {
  table.add("chat_with_ai_stats", Kind::async,
            handler(&ai::chat_with_ai_stats, db, arg<std::vector<::ai::ChatMessage>>("messages")));
  table.add("chat_with_ai", Kind::async,
            handler(&ai::chat_with_ai, services, db, arg<std::vector<::ai::ChatMessage>>("messages")));
  table.add("cancel_chat_task", Kind::async, handler(&ai::cancel_chat_task, services, arg<std::string>("taskId")));
}

}  // namespace commands
