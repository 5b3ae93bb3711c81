#pragma once
// The streaming chat task: the chat window sends each turn with
// "start_chat_task_streaming" and hears the rest only through events:
// "task:step" for the start and for every report of the agent loop, then
// one "task:complete" or one "task:error". The caller's task id is held in
// TASK_MANAGER while the task runs, so "cancel_chat_task" can stop it at the
// loop's next round.
//
// Thread rules: start_chat_task_streaming runs as an asynchronous command
// (on the blocking pool) and returns once the task is registered and
// started; the task itself runs on the blocking pool too, since the agent
// loop blocks on storage, model calls and tools. The other functions block
// and may be called from any thread but the main one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/client.h"
#include "commands/adaptor.h"
#include "core/cancel.h"
#include "core/result.h"

namespace commands::streaming {

// Registers task_id (a fresh entry replaces an old one) and starts the task,
// owned by `services`: the set's stop step "chat turns" cancels the turns
// still running through their tokens and waits for them (at most 3 s), and
// after it none starts.
void start_chat_task_streaming(core::Services& services, platform::AppHandle* app, const DbHandle& db,
                               const std::string& task_id, std::vector<::ai::ChatMessage> messages);

// The body of the task: its start event, the classification, the client,
// the agent loop with its step events, and "task:complete" on success. The
// caller reports a failure. `cancel` is the task's token in the registry.
Status execute_streaming_task(platform::AppHandle* app, const std::string& task_id,
                              std::vector<::ai::ChatMessage> messages, const DbHandle& db,
                              const core::CancelToken& cancel);

// The step a loop report becomes.
struct Step {
  std::string step_type;
  std::string name;
  std::string status;
  std::optional<std::string> input;
  std::optional<std::string> output;
};
Step step_of_report(std::string_view level, std::string_view source, std::string_view message);

}  // namespace commands::streaming
