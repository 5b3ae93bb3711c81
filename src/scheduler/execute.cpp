// One run of a scheduled task through the agent loop, scheduled or on demand.
#include <utility>
#include <vector>

#include "ai/client.h"
#include "ai/config.h"
#include "ai_client_factory/ai_client_factory.h"
#include "core/text.h"
#include "database/database.h"
#include "log_center/log_center.h"
#include "scheduler/scheduler.h"
#include "task_manager/task_manager.h"

namespace scheduler {

namespace {

using log_center::LogSource;

// Counted in bytes, not characters; the "..." that marks a cut comes on top.
constexpr std::size_t kShortResultBytes = 1000;

// The conversation is just these two messages, so a run sees nothing of earlier runs' answers.
std::vector<ai::ChatMessage> messages_for(const ScheduledTask& task) {
  return {ai::ChatMessage{"system", kScheduledSystemPrompt, std::nullopt},
          ai::ChatMessage{"user", task.prompt, std::nullopt}};
}

// Shared by the scheduled and the manual run, so both use the same scenario and messages. Each
// call makes its own client.
Result<std::string> run_agent(const DbHandle& db, const ScheduledTask& task) {
  const ai::AiClient client = ai_client_factory::create_ai_client_for_scenario(db, false, "scheduled");
  return client.chat_with_logging(messages_for(task), ai::log_rows(db));
}

std::string report_header(const ScheduledTask& task) { return "⏰ **[定时任务: " + task.name + "]**\n\n"; }

}  // namespace

// An answer of exactly 1000 bytes is returned unchanged; one of 1001 is cut and marked, giving at
// most 1003 bytes.
std::string short_result(std::string_view answer) {
  if (answer.size() <= kShortResultBytes) return std::string(answer);
  return std::string(core::utf8_truncate_bytes(answer, kShortResultBytes)) + "...";
}

// The task record is optional here: when it cannot be created, the run goes on and each later
// registry call is skipped through task_id. Once created, the record must be closed as failed or
// complete on every way out. The schedule's own run data is not written here, unlike in
// run_scheduled_task_now.
Result<std::string> execute_task(core::Services& services, const DbHandle& db, const ScheduledTask& task) {
  log_center::log_info(LogSource::scheduler, "Executing task: " + task.name);
  auto registry = task_manager::task_manager(services);
  std::optional<int64_t> task_id;
  if (auto created = registry->create_task(db, "scheduled", "定时执行: " + task.name)) {
    task_id = task_manager::row_id(*created);
  }
  log_center::log_info(LogSource::scheduler, "⏰ 执行定时任务: " + task.name);

  // This refusal goes to the log and the task record but not to the chat; only a run that reached
  // the agent posts there.
  if (!ai::load_ai_config_from_db(db).enabled) {
    const std::string error = "AI 未启用，无法执行定时任务";
    log_center::log_error(LogSource::scheduler, error);
    if (task_id) registry->fail_task(db, *task_id, error);
    return fail(error);
  }

  auto answer = run_agent(db, task);
  if (!answer) {
    const std::string& e = answer.error();
    log_center::log_error(LogSource::scheduler, "❌ 任务失败: " + task.name + " - " + e);
    (void)db->add_chat_message("default", "assistant", report_header(task) + "❌ 执行失败: " + e);
    if (task_id) registry->fail_task(db, *task_id, e);
    return fail(e);
  }
  log_center::log_info(LogSource::scheduler, "✅ 任务完成: " + task.name);
  (void)db->add_chat_message("default", "assistant", report_header(task) + *answer);
  // The chat has received the whole answer by now; the shortened text is for the task record and
  // the caller.
  std::string result = short_result(*answer);
  if (task_id) registry->complete_task(db, *task_id, result);
  return result;
}

// The manual run posts nothing to the chat. It returns the whole answer to its caller and keeps
// the short form in the records.
Result<std::string> run_scheduled_task_now(core::Services& services, const DbHandle& db, int64_t id) {
  auto found = db->get_scheduled_task(id);
  if (!found) return fail("Failed to get task: " + found.error());
  // Two layers: the outer result fails when the query does, the inner optional is empty when no
  // task has this id.
  if (!*found) return fail("Task not found");
  const ScheduledTask& task = **found;
  log_center::log_info(LogSource::scheduler, "▶️ 手动执行任务: " + task.name);

  auto registry = task_manager::task_manager(services);
  auto created = registry->create_task(db, "scheduled", "手动执行: " + task.name);
  // Unlike in execute_task, a record that cannot be created ends the run before the agent is
  // asked.
  if (!created) return fail(created.error());
  // create_task always answers "task_" + row id.
  const int64_t task_id = task_manager::row_id(*created).value_or(0);

  if (!ai::load_ai_config_for_scenario(db, "scheduled").enabled) {
    registry->fail_task(db, task_id, "AI 未启用");
    return fail("AI 未启用");
  }

  auto answer = run_agent(db, task);
  if (!answer) {
    log_center::log_error(LogSource::scheduler, "❌ 手动执行失败: " + task.name + " - " + answer.error());
    registry->fail_task(db, task_id, answer.error());
    return fail(answer.error());
  }
  // The update below hands back the next_run read at the start, so running a task by hand does not
  // shift its schedule. Its error is dropped, because the answer already exists and should still
  // be returned.
  const std::string result = short_result(*answer);
  (void)db->update_scheduled_task_run(id, result, task.next_run);
  log_center::log_info(LogSource::scheduler, "✅ 手动执行完成: " + task.name);
  registry->complete_task(db, task_id, result);
  // Moving comes last, after the short form has been taken from the answer.
  return std::move(*answer);
}

}  // namespace scheduler
