/*
 * Builds the messages that carry skill instructions and tool results to the model, and shortens
 * text for display. tool_feedback asks is_failed_result which of two wordings to use.
 */
#include "ai/loop_text.h"

#include "core/text.h"

namespace ai::detail {

ChatMessage skill_message(const SkillInfo& skill) {
  return ChatMessage{"system",
                     "用户调用了 skill「" + skill.name + "」。\n描述: " + skill.description + "\n" +
                         skill.instructions.value_or("") + "\n请按照上述指令执行。",
                     std::nullopt};
}

// Searches the whole text and is case-sensitive, so "ERROR" alone does not count.
bool is_failed_result(std::string_view result) {
  return result.find("失败") != std::string_view::npos || result.find("error") != std::string_view::npos ||
         result.find("Error") != std::string_view::npos;
}

ChatMessage tool_feedback(std::string_view result) {
  std::string text;
  // A failure adds advice to try other tools; otherwise the model is told to continue or answer.
  if (is_failed_result(result)) {
    text = "[工具执行失败]\n" + std::string(result) +
           "\n\n**你必须尝试自动修复这个问题**：\n\n"
           "1. **web_fetch 失败**：调用 web_search 重新搜索，从结果中选择其他可访问的 URL 再试\n"
           "2. **URL 无效或超时**：换一个搜索词重新搜索，获取不同来源的信息\n"
           "3. **网络错误**：尝试使用不同的工具或方法获取信息\n"
           "4. **多次尝试仍失败**：基于已成功获取的信息给出最佳答案，明确说明哪些信息无法获取\n\n"
           "**重要**：不要因为一个工具失败就放弃，你有多种工具可用，请主动尝试替代方案。"
           "现在请继续处理用户的请求。";
  } else {
    text = "[工具执行结果]\n" + std::string(result) +
           "\n\n请继续。如果需要更多信息，继续使用工具；如果已获得足够信息，请给出最终答案。";
  }
  return ChatMessage{"user", std::move(text), std::nullopt};
}

// The marker comes on top of n: "abcdef" with n = 4 gives "abcd...". Text that fits is returned
// without it.
std::string cut(std::string_view text, std::size_t n, std::string_view marker) {
  std::string_view head = core::utf8_prefix(text, n);
  std::string out(head);
  if (head.size() < text.size()) out += marker;
  return out;
}

}  // namespace ai::detail
