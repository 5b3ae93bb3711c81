#include "custom_channel/turn.h"

#include "ai_client_factory/ai_client_factory.h"
#include "core/diag.h"
#include "core/text.h"
#include "database/database.h"
#include "task_manager/task_manager.h"

namespace custom_channel {

using database::LogLevel;

Result<std::string> run_channel_turn(const database::DbHandle& db, database::RowBatch& rows, ChannelTurn turn,
                                     core::Services& services) {
  auto tasks = task_manager::task_manager(services);
  rows.start_task(turn.task_type, turn.task_name);
  bool began = false, registered = false;
  // Before each model request; the registry learns of the task once its row
  // is in. Rows the database cannot take now wait in the batch for the next.
  auto written = [&] {
    began = true;
    if (db) (void)db->write(rows, {.keep = false});
    if (!registered && rows.task_id()) {
      tasks->register_row_task(*rows.task_id(), turn.task_type, turn.task_name);
      registered = true;
    }
  };

  const ai::AiClient client = ai_client_factory::create_ai_client_for_scenario(db, true, turn.scenario);
  const ai::LogFn reports = [&rows](const LogLevel& level, std::string_view source, std::string_view message) {
    rows.log(level, source, message);
  };
  auto answer = client.chat_with_logging(std::move(turn.messages), reports, written);
  // A run that ended before its first request (no model, no key) still has a task.
  if (!began) written();

  const bool failed = !answer;
  if (failed) {
    core::diag(turn.stderr_tag + " AI 回复失败: " + answer.error());
    rows.log(LogLevel::error, turn.log_source, "AI 回复失败: " + answer.error());
  }
  rows.end_task(failed, failed ? answer.error() : std::string(core::utf8_prefix(*answer, kTaskResultChars)));
  // The reply goes out once this returns, and its rows come before it; what
  // the database cannot take now is kept and written once it can.
  if (db) (void)db->write(rows);
  if (registered) tasks->remove_row_task(*rows.task_id(), failed);
  return answer;
}

}  // namespace custom_channel
