#pragma once
// The rows of one channel message as plain data: `logs` rows, chat rows, the
// message's task and its end, appended in order and written by one call,
// Database::write, in one transaction. A channel appends as the message
// goes and writes at the points where the message waits for the network
// anyway; a batch that was written starts empty again but remembers the id
// of its task, so the end appended later finds the row.
//
// A plain value: no callbacks, nothing shared. Not for two threads at once.
// A copy is the same message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "database/handle.h"

namespace database {

struct LogRow {
  LogLevel level;
  std::string source;
  std::string message;
  bool operator==(const LogRow&) const = default;
};

struct ChatRow {
  std::string session_id;
  std::string role;
  std::string content;
  bool operator==(const ChatRow&) const = default;
};

// The batch's task: a new "running" row (add_task_with_type).
struct TaskRow {
  std::string task_type;
  std::string name;
  bool operator==(const TaskRow&) const = default;
};

// The end of the batch's task: completed with its result, or failed with
// its error (complete_task, fail_task). Nothing when the task has no row.
struct TaskEndRow {
  bool failed = false;
  std::string text;
  bool operator==(const TaskEndRow&) const = default;
};

class RowBatch {
 public:
  using Row = std::variant<LogRow, ChatRow, TaskRow, TaskEndRow>;

  // `owner` names who the rows are for (the channel's log source), so that
  // a loss can be said to it (Database::on_unstored).
  explicit RowBatch(std::string owner = {}) : owner_(std::move(owner)) {}
  // The rows of one incoming message: a loss counts the message, once
  // however many of its writes it cost, beside its rows.
  static RowBatch of_message(std::string owner);

  void log(const LogLevel& level, std::string_view source, std::string_view message) {
    rows_.emplace_back(LogRow{level, std::string(source), std::string(message)});
  }
  void chat(std::string_view session_id, std::string_view role, std::string_view content) {
    rows_.emplace_back(ChatRow{std::string(session_id), std::string(role), std::string(content)});
  }
  // One task per batch.
  void start_task(std::string_view task_type, std::string_view name) {
    rows_.emplace_back(TaskRow{std::string(task_type), std::string(name)});
  }
  void end_task(bool failed, std::string_view text) { rows_.emplace_back(TaskEndRow{failed, std::string(text)}); }

  bool empty() const { return rows_.empty(); }
  const std::vector<Row>& rows() const { return rows_; }
  const std::string& owner() const { return owner_; }
  // The id of the batch's task once its row is stored.
  std::optional<int64_t> task_id() const { return task_id_; }
  // The message the rows are of, unique in the process; 0 for rows of no
  // message.
  uint64_t message() const { return message_; }

 private:
  friend class Database;
  std::string owner_;
  uint64_t message_ = 0;
  std::vector<Row> rows_;
  std::optional<int64_t> task_id_;
};

}  // namespace database
