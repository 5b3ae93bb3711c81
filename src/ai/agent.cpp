// The agent loop with statistics.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

#include "ai/client.h"
#include "ai/dispatcher.h"
#include "ai/loop_text.h"
#include "core/text.h"

namespace ai {

using database::LogLevel;

namespace {

constexpr uint32_t kProgressCheckIteration = 15;

// The sum is taken in 64 bits, where two 32-bit values cannot overflow, and then capped:
// 4294967295 + 1 stays 4294967295 instead of wrapping to 0.
uint32_t saturating_add(uint32_t a, uint32_t b) {
  uint64_t sum = uint64_t(a) + b;
  return sum > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(sum);
}

std::string progress_check(uint32_t i) {
  return "\n\n**⚠️ 进度检查**：你已经执行了 " + std::to_string(i) +
         " 步操作。请评估：\n"
         "1. 任务是否正在取得进展？\n"
         "2. 是否陷入重复操作（如反复尝试相同的点击/输入）？\n"
         "3. 预估还需要多少步完成任务？\n\n"
         "如果你认为陷入了死循环或无法完成任务，请回复 `[STOP]` 并说明原因。\n"
         "如果任务正在进展中，请继续执行，但尝试合并步骤以提高效率。\n";
}

// Walks back from the newest message to the last one with the user role, so system and assistant
// messages added since are passed over.
std::string input_preview(const std::vector<ChatMessage>& conversation) {
  for (auto it = conversation.rbegin(); it != conversation.rend(); ++it) {
    if (it->role == "user") return detail::cut(it->content, 200);
  }
  return "";
}

uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Runs one turn: each pass sends the conversation to the model and either ends with its reply or
// runs the tool call in it, appends the result and goes round again. Cancellation, a failed model
// call and the step limit return an error, and the steps and token counts gathered so far are
// dropped with it. A stop asked for by the model counts as a normal answer.
Result<AiResponse> AiClient::chat_with_stats(std::vector<ChatMessage> messages, const LogFn& on_log) const {
  if (!config.enabled) return fail("AI 未启用");
  if (auto s = check_api_key(config); !s) return fail(s.error());

  std::vector<ChatMessage> conversation = std::move(messages);
  std::optional<std::string> user_message;
  // Copied, not referenced, because the inserts and appends below can move the vector's elements.
  // It stays empty when the last message is not the user's, and then skill and memory lookups are
  // skipped.
  if (!conversation.empty() && conversation.back().role == "user") user_message = conversation.back().content;

  AiResponse out;
  out.model = config.model;
  uint32_t prompt_sum = 0, completion_sum = 0;

  // A cancel also reaches the request in flight through `cancel`; the
  // checks here keep a cancelled turn from starting the next step.
  const auto cancelled = [&] { return cancel.cancelled(); };
  const auto cancelled_turn = [&] {
    on_log(LogLevel::info, "agent", "任务已被用户取消");
    return fail(std::string(kCancelledTurnText));
  };

  if (user_message) {
    if (const SkillInfo* skill = check_skill_command(*user_message)) {
      on_log(LogLevel::info, "skill", "检测到 skill 命令: " + skill->name);
      out.skills_used.push_back(skill->name);
      conversation.insert(conversation.end() - 1, detail::skill_message(*skill));
    }
    if (cancelled()) return cancelled_turn();
    if (auto memories = detail::recall_memories(*this, *user_message, on_log)) {
      // Both inserts go just before the user's message, which stays last: with a skill and
      // memories the order becomes skill, memories, user. The position exists because user_message
      // is set only for a non-empty conversation.
      conversation.insert(conversation.end() - 1, std::move(*memories));
    }
  }

  // Moves out away, so it may run only once, as the turn returns. The skill detection reads
  // out.tool_calls and must come before the move. Token fields stay unset when their sum is zero,
  // and the total is built from the two sums, not from the totals the model reports.
  auto finish = [&](uint32_t i) -> AiResponse {
    if (user_message) detect_implicit_skill_usage(*user_message, out.tool_calls, out.skills_used);
    if (prompt_sum > 0) out.prompt_tokens = prompt_sum;
    if (completion_sum > 0) out.completion_tokens = completion_sum;
    if (prompt_sum > 0 || completion_sum > 0) out.total_tokens = saturating_add(prompt_sum, completion_sum);
    out.iterations = i;
    return std::move(out);
  };

  for (uint32_t i = 1;; ++i) {
    on_log(LogLevel::info, "agent", "Agent 迭代 " + std::to_string(i) + "/100");
    if (cancelled()) return cancelled_turn();
    // The limit is tested before the model is called, so the pass numbered kMaxIterations still
    // runs in full and the next one fails.
    if (i > kMaxIterations) {
      on_log(LogLevel::error, "agent", "达到最大迭代次数限制");
      return fail("任务执行超过最大步骤限制");
    }
    // Equality makes this a single reminder per turn, but the message stays in the conversation
    // for the later passes.
    if (i == kProgressCheckIteration) {
      on_log(LogLevel::info, "agent", "注入自我评估提示");
      conversation.push_back(ChatMessage{"system", progress_check(i), std::nullopt});
    }

    std::string preview = input_preview(conversation);
    on_log(LogLevel::debug, "api", "📥 输入: [" + config.model + "] " + preview + "\n\n📤 输出: 调用中...");

    auto call = config.api_format == ApiFormat::claude ? call_claude_with_stats(conversation)
                                                       : call_openai_with_stats(conversation);
    if (!call) {
      // A cancel can itself make the call fail, so it is checked first and reported as a
      // cancellation, not as a request error.
      if (cancelled()) return cancelled_turn();
      return fail(std::move(call.error()));
    }
    if (call->prompt_tokens) prompt_sum = saturating_add(prompt_sum, *call->prompt_tokens);
    if (call->completion_tokens) completion_sum = saturating_add(completion_sum, *call->completion_tokens);
    const std::string& reply = call->content;

    on_log(LogLevel::info, "api",
           "📥 输入: " + preview + "\n(模型: " + config.model +
               " | tokens: " + std::to_string(call->prompt_tokens.value_or(0)) + "/" +
               std::to_string(call->completion_tokens.value_or(0)) + "/" +
               std::to_string(call->total_tokens.value_or(0)) + ")\n\n📤 输出: " + detail::cut(reply, 500));

    // Tested before the tool call, so a reply holding both the marker and a call runs nothing. The
    // 6 is the length of "[STOP]": "[STOP] page will not load" leaves "page will not load" as the
    // reason.
    if (std::size_t stop = reply.find("[STOP]"); stop != std::string::npos) {
      on_log(LogLevel::info, "agent", "AI 检测到可能的死循环，主动停止任务");
      std::string reason(core::utf8_prefix(core::trim_white_space(std::string_view(reply).substr(stop + 6)), 200));
      if (reason.empty()) reason = "AI 判断任务无法继续";
      out.content = "任务已停止：" + reason;
      return finish(i);
    }

    auto started = std::chrono::steady_clock::now();
    auto ran = run_tool_call(reply, user_message);
    if (!ran) {
      // An answer on the first pass records only the result step; from the second on, the raw
      // reply is also kept as a thinking step.
      if (i >= 2) {
        out.execution_steps.push_back(
            {"thinking", "第" + std::to_string(i) + "轮推理", std::nullopt, detail::cut(reply, 300), "completed",
             std::nullopt});
      }
      on_log(LogLevel::info, "agent", "Agent 循环结束，共 " + std::to_string(i) + " 次迭代");
      out.content = clean_response(reply);
      out.execution_steps.push_back(
          {"result", "生成最终结果", std::nullopt, detail::cut(out.content, 500), "completed", std::nullopt});
      return finish(i);
    }

    uint64_t duration = whole_ms(std::chrono::steady_clock::now() - started);
    const std::string& result = ran->result;
    tool_call::StepLabel label = tool_call::step_label(reply, ran->reading);
    if (label.counted) out.tool_calls.push_back(label.name);
    std::size_t chars = core::utf8_length(result);
    // A result of exactly 500 characters is kept whole; one of 501 is cut to 500 and followed by
    // its full count.
    std::string output = chars <= 500 ? result
                                      : std::string(core::utf8_prefix(result, 500)) + "... (共" +
                                            std::to_string(chars) + "字符)";
    out.execution_steps.push_back(
        {label.name, "调用 " + label.name, label.input, std::move(output), "completed", duration});

    std::string input_part = label.input ? detail::cut(*label.input, 100) : "";
    std::string result_part = detail::cut(result, 300);
    on_log(LogLevel::info, "tool:" + label.name,
           input_part.empty() ? "📤 结果预览:\n" + result_part
                              : "📥 输入: " + input_part + "\n\n📤 结果预览:\n" + result_part);

    conversation.push_back(ChatMessage{"assistant", reply, std::nullopt});
    // The feedback is built from the whole result, not from the shortened output kept for the step
    // list. It follows the assistant's reply so the model sees its call before the answer.
    conversation.push_back(detail::tool_feedback(result));
  }
}

}  // namespace ai
