/*
 * Chooses a PromptLevel for a message by going from cheap tests to a costly one. classify_intent
 * tries browser words, skill names, tool words, search words and message length, and the first
 * match returns. Only a message that passes all of them costs a model call, whose answer
 * level_of_label maps to a level. The order of the tests is therefore part of the result.
 */
#include "ai/intent.h"

#include <initializer_list>

#include "ai/config.h"
#include "ai/diag.h"
#include "ai/single_exchange.h"
#include "core/text.h"
#include "database/database.h"

namespace ai {

using detail::diag;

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

// Plain substring search. The callers pass lowered text, so Latin words in the lists must be lower
// case to match.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

// Removes repeated suffixes too. The suffix must not be empty, or the loop would never end.
std::string strip_trailing(std::string text, std::string_view suffix) {
  while (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
  return text;
}

// One classification request: the plain loop's request, whose answer is
// only read (a tool call in it runs nothing and costs no second round).
Result<std::string> classification_reply(const database::DbHandle& db, const std::string& message,
                                         const core::CancelToken& cancel) {
  AiClient client(load_ai_config_from_db(db));
  // Must be set before the exchange starts, so that the caller's token can end the model call.
  client.cancel = cancel;
  return single_exchange(client, {
                                     {"system", std::string(kClassifierPrompt), std::nullopt},
                                     {"user", message, std::nullopt},
                                 });
}

// Exact labels are tried first, then labels inside a longer answer. There the order decides:
// "search or chat" gives Chat. An answer that matches nothing also gives Chat.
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

}  // namespace

PromptLevel classify_intent(const database::DbHandle& db, const std::string& message,
                            const core::CancelToken& cancel) {
  const std::string lower = core::to_lower_unicode(message);
  // Tested before the search words, so a message with both "浏览器" and "搜索" gives Browser.
  if (contains_any(lower, {"打开网页", "浏览器", "登录", "购票", "12306", "browser", "截图网页"})) {
    diag("[INTENT] Rule match → Browser");
    return PromptLevel::Browser;
  }
  if (db) {
    if (auto skills = db->get_skills()) {
      for (const auto& skill : *skills) {
        // "邮箱管理" becomes "邮箱", so a message that mentions only the shorter word still matches the
        // skill.
        std::string shortened = strip_trailing(strip_trailing(skill.name, "助手"), "管理");
        shortened = std::string(core::trim_white_space(shortened));
        // An empty word is found in every message and would send them all to Browser.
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
  // Counts bytes, not characters: three Chinese characters (9 bytes) are short, four (12 bytes) go
  // on to the model.
  if (message.size() <= 10) {
    diag("[INTENT] Short message → Chat");
    return PromptLevel::Chat;
  }
  auto answer = classification_reply(db, message, cancel);
  // A failed call gives the widest level, unlike an answer that cannot be recognised, which gives
  // Chat.
  if (!answer) {
    diag("[INTENT] Classification failed: " + answer.error() + ", falling back to Full");
    return PromptLevel::Full;
  }
  PromptLevel level = level_of_label(*answer);
  diag("[INTENT] AI classified → " + std::string(to_string(level)) + " (raw: " +
       std::string(core::trim_white_space(*answer)) + ")");
  return level;
}

}  // namespace ai
