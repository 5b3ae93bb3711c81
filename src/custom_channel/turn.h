#pragma once
// The agent turn of one channel message, shared by every channel (the
// custom channel, DingTalk, Feishu): register the task, run the agent for
// the scenario's model with schedule tools allowed and no history, end the
// task with the answer's head or the error, and hand back the answer.
//
// Each channel keeps its own texts around the turn (arrival rows, counters,
// the reply it sends on a failure); the turn writes only the task's rows and
// the run's log rows.
//
// Blocks on storage and on the model for the whole agent run: call it on the
// blocking pool. Any thread but the runtime's.
#include <string>
#include <vector>

#include "ai/client.h"
#include "core/result.h"
#include "core/services.h"
#include "database/handle.h"

namespace custom_channel {

struct ChannelTurn {
  std::string task_type;  // "custom_channel", "dingtalk", "feishu"
  std::string task_name;  // the task's title, e.g. "钉钉消息: " + preview
  std::string scenario;   // the model's scenario, e.g. "chat"
  std::vector<ai::ChatMessage> messages;
};

// How much of an answer a finished task keeps as its result.
inline constexpr std::size_t kTaskResultChars = 500;

// The answer unchanged, or the run's error unchanged. A task that cannot be
// registered does not stop the run.
Result<std::string> run_channel_turn(const database::DbHandle& db, ChannelTurn turn,
                                     core::Services& services = core::Services::current());

}  // namespace custom_channel
