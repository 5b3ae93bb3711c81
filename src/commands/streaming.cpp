#include "commands/streaming.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "ai/config.h"
#include "ai/single_exchange.h"
#include "ai_client_factory/ai_client_factory.h"
#include "commands/registry.h"
#include "core/runtime.h"
#include "core/text.h"
#include "database/database.h"
#include "log_center/log_center.h"
#include "platform/app.h"
#include "task_manager/task_manager.h"

namespace commands::streaming {

using ::ai::PromptLevel;
using log_center::LogSource;

const std::string_view kClassifierPrompt =
    "你是一个意图分类器。根据用户消息判断需要哪种能力，只回复一个分类标签：\n"
    "\n"
    "- chat: 日常对话、知识问答、闲聊\n"
    "- search: 需要搜索/查询互联网信息\n"
    "- tool: 需要执行系统命令或操控本地应用\n"
    "- browser: 需要浏览器操作（登录、购票、自动化）\n"
    "- full: 涉及多种能力的复杂任务\n"
    "\n"
    "只回复标签，不要其他内容。";

namespace {

void diag(const std::string& line) { log_center::write_stderr(line + "\n"); }

template <class Event>
void emit(platform::AppHandle* app, const char* name, const Event& event) {
  if (!app) return;
  core::OrderedJson j = event;
  app->emit(name, j.dump(-1, ' ', false, core::OrderedJson::error_handler_t::replace));
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string strip_trailing(std::string text, std::string_view suffix) {
  while (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
  return text;
}

// One classification request: the plain loop's request, whose answer is
// only read (a tool call in it runs nothing and costs no second round).
Result<std::string> classification_reply(const DbHandle& db, const std::string& message,
                                         const core::CancelToken& cancel) {
  ::ai::AiClient client(::ai::load_ai_config_from_db(db));
  client.cancel = cancel;
  return ::ai::single_exchange(client, {
                                           {"system", std::string(kClassifierPrompt), std::nullopt},
                                           {"user", message, std::nullopt},
                                       });
}

PromptLevel level_of_label(const std::string& answer) {
  std::string label = core::to_lower_unicode(core::trim_white_space(answer));
  if (label == "browser") return PromptLevel::Browser;
  if (label == "search") return PromptLevel::Search;
  if (label == "chat") return PromptLevel::Chat;
  if (label == "tool") return PromptLevel::Tool;
  if (label == "full") return PromptLevel::Full;
  if (label.find("chat") != std::string::npos) return PromptLevel::Chat;
  if (label.find("search") != std::string::npos) return PromptLevel::Search;
  if (label.find("tool") != std::string::npos) return PromptLevel::Tool;
  if (label.find("browser") != std::string::npos) return PromptLevel::Browser;
  return PromptLevel::Chat;
}

// The text after the first ":" at or after `from`, or npos.
std::size_t after_colon(std::string_view m, std::size_t from) {
  std::size_t colon = m.find(':', from);
  return colon == std::string_view::npos ? colon : colon + 1;
}

void split_input_output(std::string_view m, Step& step) {
  constexpr std::string_view kIn = "📥", kOut = "📤";
  auto trimmed = [](std::string_view s) { return std::string(core::trim_white_space(s)); };
  std::size_t in = m.find(kIn);
  if (in != std::string_view::npos) {
    std::size_t a = after_colon(m, in + kIn.size());
    if (a == std::string_view::npos) {
      step.output = std::string(m);
      return;
    }
    std::string_view rest = m.substr(a);
    std::size_t out = rest.find(kOut);
    if (out == std::string_view::npos) {
      step.input = trimmed(rest);
      return;
    }
    step.input = trimmed(rest.substr(0, out));
    std::string_view from_out = rest.substr(out);
    std::size_t b = after_colon(from_out, 0);
    step.output = trimmed(b == std::string_view::npos ? from_out : from_out.substr(b));
    return;
  }
  std::size_t out = m.find(kOut);
  if (out != std::string_view::npos) {
    std::string_view from_out = m.substr(out);
    std::size_t b = after_colon(from_out, kOut.size());
    step.output = trimmed(b == std::string_view::npos ? from_out : from_out.substr(b));
    return;
  }
  step.output = std::string(m);
}

}  // namespace

Step step_of_report(std::string_view level, std::string_view source, std::string_view message) {
  Step step;
  bool with_parts = false;
  if (source.starts_with("tool:")) {
    step.step_type = "tool";
    step.name = "调用 " + std::string(source.substr(5));
    with_parts = true;
  } else if (source == "api") {
    step.step_type = step.name = "api";
    with_parts = true;
  } else if (source == "tool") {
    step.step_type = step.name = "tool";
  } else if (source == "skill") {
    step.step_type = "tool";
    step.name = "skill";
  } else if (source == "agent") {
    step.step_type = step.name = "agent";
  } else {
    step.step_type = "thinking";
    step.name = std::string(source);
  }
  step.status = level == "error" ? "error" : "running";
  if (with_parts) {
    split_input_output(message, step);
  } else {
    step.output = std::string(message);
  }
  return step;
}

PromptLevel classify_intent(const DbHandle& db, const std::string& message, const core::CancelToken& cancel) {
  const std::string lower = core::to_lower_unicode(message);
  if (contains_any(lower, {"打开网页", "浏览器", "登录", "购票", "12306", "browser", "截图网页"})) {
    diag("[INTENT] Rule match → Browser");
    return PromptLevel::Browser;
  }
  if (db) {
    if (auto skills = db->get_skills()) {
      for (const auto& skill : *skills) {
        std::string shortened = strip_trailing(strip_trailing(skill.name, "助手"), "管理");
        shortened = std::string(core::trim_white_space(shortened));
        if (shortened.empty()) continue;
        if (lower.find(core::to_lower_unicode(shortened)) != std::string::npos) {
          diag("[INTENT] Skill keyword match '" + shortened + "' (from skill '" + skill.name + "') → Browser");
          return PromptLevel::Browser;
        }
      }
    }
  }
  if (contains_any(lower, {"运行命令", "执行命令", "打开应用", "app_", "终端", "shell", "文件"})) {
    diag("[INTENT] Rule match → Tool");
    return PromptLevel::Tool;
  }
  if (contains_any(lower, {"搜索", "查一下", "最新", "新闻", "search", "查询", "帮我找"})) {
    diag("[INTENT] Rule match → Search");
    return PromptLevel::Search;
  }
  if (message.size() <= 10) {
    diag("[INTENT] Short message → Chat");
    return PromptLevel::Chat;
  }
  auto answer = classification_reply(db, message, cancel);
  if (!answer) {
    diag("[INTENT] Classification failed: " + answer.error() + ", falling back to Full");
    return PromptLevel::Full;
  }
  PromptLevel level = level_of_label(*answer);
  diag("[INTENT] AI classified → " + std::string(::ai::to_string(level)) + " (raw: " +
       std::string(core::trim_white_space(*answer)) + ")");
  return level;
}

Status execute_streaming_task(platform::AppHandle* app, const std::string& task_id,
                              std::vector<::ai::ChatMessage> messages, const DbHandle& db,
                              const core::Services& services) {
  const auto started = std::chrono::steady_clock::now();
  const std::string tag = "[Task " + task_id + "] ";
  log_center::log_debug(LogSource::chat, tag + "Sending start step event");
  emit(app, task_manager::kTaskStepEvent,
       task_manager::TaskStepEvent{task_id, "thinking", "开始处理", "running", std::nullopt, std::nullopt,
                                   std::nullopt});
  log_center::log_debug(LogSource::chat, tag + "Start step event sent");

  if (!::ai::load_ai_config_from_db(db).enabled) return fail("AI 未启用");

  std::string text;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "user") {
      text = it->content;
      break;
    }
  }
  // One token for the whole turn: a cancel ends the request in flight, be it
  // the classifier's, the memory recall's or a round's.
  auto registry = task_manager::existing_task_manager(services);
  const core::CancelToken cancel = registry ? registry->cancel_token(task_id) : core::CancelToken();
  const auto cancelled_turn = [] { return fail(std::string(::ai::kCancelledTurnText)); };
  if (cancel.cancelled()) return cancelled_turn();
  PromptLevel level = classify_intent(db, text, cancel);
  if (cancel.cancelled()) return cancelled_turn();
  ::ai::AiClient client = ai_client_factory::create_ai_client_for_level(db, true, "chat", level);
  client.cancel = cancel;

  auto on_log = [&](std::string_view lvl, std::string_view source, std::string_view message) {
    if (db) (void)db->add_log(std::string(lvl), std::string(source), std::string(message));
    Step step = step_of_report(lvl, source, message);
    log_center::log_debug(LogSource::chat, tag + "Emitting step: type=" + step.step_type + ", name=" + step.name);
    emit(app, task_manager::kTaskStepEvent,
         task_manager::TaskStepEvent{task_id, std::move(step.step_type), std::move(step.name),
                                     std::move(step.status), std::move(step.input), std::move(step.output),
                                     std::nullopt});
  };
  auto should_cancel = [&task_id, &services] {
    auto registry = task_manager::existing_task_manager(services);
    return registry && registry->is_cancelled(task_id);
  };
  auto response = client.chat_with_stats(std::move(messages), on_log, should_cancel);
  const uint64_t duration_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  if (!response) return fail(std::move(response.error()));

  emit(app, task_manager::kTaskCompleteEvent,
       task_manager::TaskCompleteEvent{task_id, response->content, response->model, response->total_tokens,
                                       response->iterations, response->tool_calls, response->skills_used,
                                       duration_ms});
  if (db) (void)db->add_log("info", "chat", "✅ 任务完成 (" + std::to_string(duration_ms) + "ms)");
  return {};
}

void start_chat_task_streaming(core::Services& services, platform::AppHandle* app, const DbHandle& db,
                               const std::string& task_id, std::vector<::ai::ChatMessage> messages) {
  auto registry = task_manager::task_manager(services);
  registry->register_task(task_id);
  // The loop blocks for the whole turn (storage, model calls, tools), so it
  // runs on the blocking pool; nobody waits for it.
  core::spawn_blocking([app, db, task_id, registry, &services, messages = std::move(messages)]() mutable {
    auto outcome = execute_streaming_task(app, task_id, std::move(messages), db, services);
    registry->unregister_task(task_id);
    if (!outcome) emit(app, task_manager::kTaskErrorEvent, task_manager::TaskErrorEvent{task_id, outcome.error()});
  });
}

}  // namespace commands::streaming

namespace commands {

void register_streaming_commands(CommandTable& table) {
  table.add("start_chat_task_streaming", Kind::async,
            handler(&streaming::start_chat_task_streaming, services, app, db, arg<std::string>("taskId"),
                    arg<std::vector<::ai::ChatMessage>>("messages")));
}

}  // namespace commands
