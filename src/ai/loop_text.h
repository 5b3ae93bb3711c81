#pragma once
// Texts and small rules shared by the two agent loops (agent.cpp and
// plain_loop.cpp). Pure functions.
#include <string>
#include <string_view>

#include "ai/client.h"

namespace ai::detail {

// The system message put before the user's message when it invokes a skill.
ChatMessage skill_message(const SkillInfo& skill);

// True when a tool result reads as a failure ("失败", "error", "Error").
bool is_failed_result(std::string_view result);
// The user message that feeds a tool result back to the model.
ChatMessage tool_feedback(std::string_view result);

// The first n characters of text, and "..." (or `marker`) when it has more.
std::string cut(std::string_view text, std::size_t n, std::string_view marker = "...");

// The memory block for the conversation, or nothing when no memory is
// relevant. Writes its diagnostics to standard error and reports a find
// through on_log; never fails.
std::optional<ChatMessage> recall_memories(const AiClient& client, const std::string& user_message,
                                           const LogFn& on_log);

}  // namespace ai::detail
