#include "custom_channel/turn.h"

#include "ai_client_factory/ai_client_factory.h"
#include "core/text.h"
#include "task_manager/task_manager.h"

namespace custom_channel {

Result<std::string> run_channel_turn(const database::DbHandle& db, ChannelTurn turn, core::Services& services) {
  auto tasks = task_manager::task_manager(services);
  std::optional<int64_t> task_id;
  if (auto created = tasks->create_task(db, turn.task_type, turn.task_name)) task_id = task_manager::row_id(*created);

  const ai::AiClient client = ai_client_factory::create_ai_client_for_scenario(db, true, turn.scenario);
  auto answer = client.chat_with_logging(std::move(turn.messages), ai::log_rows(db));
  if (task_id) {
    if (answer) {
      tasks->complete_task(db, *task_id, std::string(core::utf8_prefix(*answer, kTaskResultChars)));
    } else {
      tasks->fail_task(db, *task_id, answer.error());
    }
  }
  return answer;
}

}  // namespace custom_channel
