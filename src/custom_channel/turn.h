#pragma once
// The agent turn of one channel message, shared by every channel (the
// custom channel, DingTalk, Feishu): register the task, run the agent for
// the scenario's model with schedule tools allowed and no history, end the
// task with the answer's head or the error, and hand back the answer.
//
// Each channel keeps its own texts around the turn (arrival rows, counters,
// the reply it sends on a failure); the turn writes the task's rows, the
// run's log rows and the failure's row.
//
// One message, few commits: the rows of a message gather in its
// database::RowBatch, which the turn writes in one transaction at the
// points where the message waits for the network anyway (before each model
// request, and at its end, before the reply goes out). No transaction spans
// a request. The task registry hears of the task once its row is stored,
// and lets go of it once its end is written, outside those transactions.
//
// Blocks on storage and on the model for the whole agent run: call it on the
// blocking pool. Any thread but the runtime's.
#include <string>
#include <vector>

#include "ai/client.h"
#include "core/result.h"
#include "core/services.h"
#include "database/handle.h"
#include "database/row_batch.h"

namespace custom_channel {

struct ChannelTurn {
  std::string task_type;  // "custom_channel", "dingtalk", "feishu"
  std::string task_name;  // the task's title, e.g. "钉钉消息: " + preview
  std::string scenario;   // the model's scenario, e.g. "chat"
  std::vector<ai::ChatMessage> messages;
  // The source of the failure's row ("AI 回复失败: " + error) and the tag of
  // its standard-error line, e.g. "dingtalk" and "[DingTalk]".
  std::string log_source;
  std::string stderr_tag;
};

// How much of an answer a finished task keeps as its result.
inline constexpr std::size_t kTaskResultChars = 500;

// The answer unchanged, or the run's error unchanged. The message's rows so
// far (its arrival, say) go with the task's row; when the turn returns,
// every row in `rows` has been written, the task's end and the failure's
// row included. A task that cannot be registered does not stop the run.
Result<std::string> run_channel_turn(const database::DbHandle& db, database::RowBatch& rows, ChannelTurn turn,
                                     core::Services& services = core::Services::current());

}  // namespace custom_channel
