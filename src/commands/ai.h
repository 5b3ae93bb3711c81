#pragma once
// The chat commands that answer in the command call itself:
//   chat_with_ai_stats  one agent turn with its statistics and steps;
//   chat_with_ai        one agent turn for a channel's automatic reply,
//                       recorded as a "channel_chat" task;
//   cancel_chat_task    marks a running streaming chat task cancelled.
//
// Thread rules: asynchronous commands; they block for the whole turn and run
// on the blocking pool, never on the main thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/client.h"
#include "commands/adaptor.h"
#include "core/json.h"

namespace commands::ai {

// An agent step as the page receives it.
struct ExecutionStep {
  std::string step_type;
  std::string name;
  std::optional<std::string> input;
  std::optional<std::string> output;
  std::optional<uint64_t> duration_ms;
  std::string status;
};
void to_json(core::OrderedJson& j, const ExecutionStep& s);

struct AiResponseForFrontend {
  std::string content;
  std::optional<std::string> model;
  std::optional<uint32_t> prompt_tokens;
  std::optional<uint32_t> completion_tokens;
  std::optional<uint32_t> total_tokens;
  uint32_t iterations = 0;
  std::vector<std::string> tool_calls;
  std::vector<std::string> skills_used;
  std::vector<ExecutionStep> execution_steps;
};
void to_json(core::OrderedJson& j, const AiResponseForFrontend& r);
AiResponseForFrontend to_frontend(const ::ai::AiResponse& r);

Result<AiResponseForFrontend> chat_with_ai_stats(const DbHandle& db, std::vector<::ai::ChatMessage> messages);
Result<std::string> chat_with_ai(core::Services& services, const DbHandle& db,
                                 std::vector<::ai::ChatMessage> messages);
// True when a registered task was marked; "任务管理器未初始化" before any
// task ever ran in this services set.
Result<bool> cancel_chat_task(const core::Services& services, const std::string& task_id);

}  // namespace commands::ai
