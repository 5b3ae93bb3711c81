#include "custom_channel/turn.h"

#include "ai_client_factory/ai_client_factory.h"
#include "core/diag.h"
#include "core/text.h"
#include "database/database.h"
#include "task_manager/task_manager.h"

namespace custom_channel {

MessageRows::MessageRows(database::DbHandle db) : db_(std::move(db)) {}

MessageRows::~MessageRows() { write(); }

void MessageRows::log(std::string_view source, std::string_view level, std::string_view message) {
  add([source = std::string(source), level = std::string(level), message = std::string(message)](
          database::Database& d) { (void)d.add_log(level, source, message); });
}

void MessageRows::chat(std::string_view session, std::string_view role, std::string_view content) {
  add([session = std::string(session), role = std::string(role), content = std::string(content)](
          database::Database& d) { (void)d.add_chat_message(session, role, content); });
}

void MessageRows::add(Write write) {
  if (db_) pending_.push_back(std::move(write));
}

void MessageRows::after_write(std::function<void()> then) { then_.push_back(std::move(then)); }

ai::LogFn MessageRows::log_fn() {
  return [this](std::string_view level, std::string_view source, std::string_view message) {
    log(source, level, message);
  };
}

void MessageRows::write() {
  if (!pending_.empty()) {
    std::vector<Write> writes = std::move(pending_);
    pending_.clear();
    const Status group = db_->transaction([&]() -> Status {
      for (const Write& w : writes) {
        w(*db_);
        if (!db_->transaction_open()) return fail("rolled back");
      }
      return {};
    });
    // The group was rolled back whole: each row on its own, as if never grouped.
    if (!group) {
      for (const Write& w : writes) w(*db_);
    }
  }
  std::vector<std::function<void()>> then = std::move(then_);
  then_.clear();
  for (const auto& t : then) t();
}

Result<std::string> run_channel_turn(MessageRows& rows, ChannelTurn turn, core::Services& services) {
  auto tasks = task_manager::task_manager(services);
  const database::DbHandle& db = rows.db();
  // The task's row goes with the message's first rows; the registry learns
  // of it once that group has committed.
  std::optional<int64_t> task_id;
  rows.add([&](database::Database& d) {
    auto row = d.add_task_with_type(turn.task_type, turn.task_name);
    task_id = row ? std::optional<int64_t>(*row) : std::nullopt;
  });
  bool registered = false;
  auto start = [&] {
    rows.write();
    if (task_id && !registered) tasks->register_row_task(*task_id, turn.task_type, turn.task_name);
    registered = true;
  };

  const ai::AiClient client = ai_client_factory::create_ai_client_for_scenario(db, true, turn.scenario);
  auto answer = client.chat_with_logging(std::move(turn.messages), rows.log_fn(), start);
  // A run that ended before its first request (no model, no key) still has a task.
  if (!registered) start();

  if (!answer) {
    core::diag(turn.stderr_tag + " AI 回复失败: " + answer.error());
    rows.log(turn.log_source, "error", "AI 回复失败: " + answer.error());
  }
  if (task_id) {
    const int64_t id = *task_id;
    const bool failed = !answer;
    std::string end = failed ? answer.error() : std::string(core::utf8_prefix(*answer, kTaskResultChars));
    rows.add([id, failed, end = std::move(end)](database::Database& d) {
      (void)(failed ? d.fail_task(id, end) : d.complete_task(id, end));
    });
    rows.after_write([tasks, id, failed] { tasks->remove_row_task(id, failed); });
  }
  return answer;
}

}  // namespace custom_channel
