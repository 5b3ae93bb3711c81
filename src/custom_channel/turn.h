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
// One message, few commits: the rows of a message are held in its
// MessageRows and written in one transaction at the points where the
// message waits for the network anyway (before each model request, before
// the reply goes out) and at its end. No transaction spans a request.
//
// Blocks on storage and on the model for the whole agent run: call it on the
// blocking pool. Any thread but the runtime's.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/client.h"
#include "core/result.h"
#include "core/services.h"
#include "database/handle.h"

namespace custom_channel {

// The rows of one message, in the order they were added, until write().
// A write is one transaction; when it cannot commit (a full disk, an I/O
// error) the rows are written one at a time as before, so a row that
// fails loses only itself. Without a database nothing is written. Not
// shared between threads: one message, one thread.
class MessageRows {
 public:
  using Write = std::function<void(database::Database&)>;

  explicit MessageRows(database::DbHandle db);
  // Writes what is still held, so no row is lost on an early return.
  ~MessageRows();
  MessageRows(const MessageRows&) = delete;
  MessageRows& operator=(const MessageRows&) = delete;

  // A `logs` row; its failure is ignored.
  void log(std::string_view source, std::string_view level, std::string_view message);
  // A chat row; its failure is ignored.
  void chat(std::string_view session, std::string_view role, std::string_view content);
  // Any other write of the message (the task's row and its end).
  void add(Write write);
  // Runs once the rows held now have been written (registry work that must
  // not happen inside the transaction).
  void after_write(std::function<void()> then);
  // The run's reports as `logs` rows of this message.
  ai::LogFn log_fn();

  // Writes the rows held, then runs the after_write actions.
  void write();

  const database::DbHandle& db() const { return db_; }

 private:
  database::DbHandle db_;
  std::vector<Write> pending_;
  std::vector<std::function<void()>> then_;
};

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

// The answer unchanged, or the run's error unchanged. A task that cannot be
// registered does not stop the run. The rows that follow the run (the
// task's end, the failure's row) are left in `rows` for the channel to
// write with its own.
Result<std::string> run_channel_turn(MessageRows& rows, ChannelTurn turn,
                                     core::Services& services = core::Services::current());

}  // namespace custom_channel
