/*
 * Turns the model's JSON arguments into task operations on the database and the outcome into a
 * text for the model. The functions that take arguments check the handle, the JSON and the
 * required members in that order and return at the first failure, so the database is changed only
 * when all of them hold. A successful change is logged before the answer is built; creation also
 * logs a failed insert. Listing only reads, and the ids it prints are the ones that deleting and
 * switching take.
 */
#include "ai/schedule_tools.h"

#include <nlohmann/json.hpp>

#include "ai/diag.h"
#include "core/json.h"
#include "core/text.h"
#include "database/database.h"

namespace ai {

using detail::diag;

namespace {

constexpr const char* kSource = "scheduler";
// A limit in bytes, not characters: about 33 Chinese characters of three bytes each.
constexpr std::size_t kResultBytes = 100;

std::optional<int64_t> task_id(const core::Json& value) { return detail::int64_member(value, "id"); }

// A type outside the three known ones is shown as it stands, so a task with an unexpected type
// still gets a readable line.
std::string type_label(const std::string& type) {
  if (type == "once") return "一次性";
  if (type == "interval") return "间隔重复";
  if (type == "cron") return "周期性";
  return type;
}

}  // namespace

std::string execute_schedule_task(const DbHandle& db, bool allow_schedule_tools, const std::string& args) {
  diag("Executing schedule_task: " + args);
  // The permission is tested before the handle and the arguments, so a refused call gets the same
  // answer whatever it carries.
  if (!allow_schedule_tools) return "创建定时任务失败: 未授权。请在设置中启用「允许 AI 创建定时任务」选项。";
  if (!db) return "创建定时任务失败: 数据库未初始化";
  auto value = core::parse_json_value(args);
  if (!value) return "创建定时任务失败: 参数解析错误 - " + value.error();
  // Name and type have usable defaults. Schedule and prompt default to empty only so that the two
  // checks below can reject them with a message naming the parameter. The task type is passed on
  // without being checked here.
  database::ScheduledTaskInput input{core::text_member(*value, "name").value_or("未命名任务"),
                                     core::text_member(*value, "task_type").value_or("once"),
                                     core::text_member(*value, "schedule").value_or(""),
                                     core::text_member(*value, "prompt").value_or("")};
  if (input.schedule.empty()) return "创建定时任务失败: 请指定执行时间（schedule 参数）";
  if (input.prompt.empty()) return "创建定时任务失败: 请指定任务内容（prompt 参数）";
  auto id = db->add_scheduled_task(input);
  if (!id) {
    database::log_row(db, database::LogLevel::error, kSource, "❌ AI 创建定时任务失败: " + id.error());
    return "创建定时任务失败: " + id.error();
  }
  const std::string shown = std::to_string(*id);
  // The id goes into both the log row and the answer, since later delete and toggle calls need it.
  database::log_row(db, database::LogLevel::info, kSource, "📅 AI 创建定时任务: " + input.name + " (ID: " + shown + ")");
  return "✅ 定时任务创建成功！\n\n- **任务名称**: " + input.name + "\n- **任务类型**: " + type_label(input.task_type) +
         "\n- **执行时间**: " + input.schedule + "\n- **任务内容**: " + input.prompt + "\n- **任务ID**: " + shown;
}

std::string execute_list_scheduled_tasks(const DbHandle& db) {
  diag("Executing list_scheduled_tasks");
  if (!db) return "查询定时任务失败: 数据库未初始化";
  auto tasks = db->get_scheduled_tasks();
  if (!tasks) return "查询定时任务出错: " + tasks.error();
  if (tasks->empty()) return "当前没有定时任务。";
  std::string text = "📋 共有 " + std::to_string(tasks->size()) + " 个定时任务：\n\n";
  for (const auto& t : *tasks) {
    text += "- **#" + std::to_string(t.id) + "** " + t.name + " [" + (t.enabled ? "✅ 启用" : "⏸️ 禁用") +
            "] | 类型: " + type_label(t.task_type) + " | 时间: " + t.schedule + " | 内容: " + t.prompt + "\n";
    // A task without a next run or a last result simply lacks that line.
    if (t.next_run) text += "  下次执行: " + *t.next_run + "\n";
    if (t.last_result) {
      std::string shown = *t.last_result;
      // The dots appear only when something was cut: a result of exactly 100 bytes is shown whole,
      // one of 101 bytes is shortened. The cut goes through the UTF-8 helper because a plain byte
      // cut could split a character.
      if (shown.size() > kResultBytes) shown = std::string(core::utf8_truncate_bytes(shown, kResultBytes)) + "...";
      text += "  上次结果: " + shown + "\n";
    }
  }
  return text;
}

std::string execute_delete_scheduled_task(const DbHandle& db, const std::string& args) {
  diag("Executing delete_scheduled_task: " + args);
  if (!db) return "删除定时任务失败: 数据库未初始化";
  auto value = core::parse_json_value(args);
  if (!value) return "删除定时任务失败: 参数解析错误 - " + value.error();
  auto id = task_id(*value);
  // Without an id nothing is deleted; there is no fallback to the task's name.
  if (!id) return "删除定时任务失败: 请提供任务 ID";
  // The success row and answer below are reached only once the database has accepted the deletion.
  if (auto done = db->delete_scheduled_task(*id); !done) return "删除定时任务失败: " + done.error();
  const std::string shown = std::to_string(*id);
  database::log_row(db, database::LogLevel::info, kSource, "🗑️ AI 删除定时任务 #" + shown);
  return "✅ 定时任务 #" + shown + " 已成功删除";
}

std::string execute_toggle_scheduled_task(const DbHandle& db, const std::string& args) {
  diag("Executing toggle_scheduled_task: " + args);
  if (!db) return "切换定时任务状态失败: 数据库未初始化";
  auto value = core::parse_json_value(args);
  if (!value) return "切换定时任务状态失败: 参数解析错误 - " + value.error();
  auto id = task_id(*value);
  if (!id) return "切换定时任务状态失败: 请提供任务 ID";
  const core::Json* flag = core::member(*value, "enabled", core::JsonKind::boolean);
  // Without a boolean "enabled" the task is switched on: {"id": 5} enables task 5.
  const bool enabled = flag ? flag->get<bool>() : true;
  if (auto done = db->update_scheduled_task_enabled(*id, enabled); !done) {
    return "切换定时任务状态失败: " + done.error();
  }
  const std::string shown = std::to_string(*id);
  // One word serves the log row and the answer, so both name the state that was just stored.
  const std::string word = enabled ? "启用" : "禁用";
  database::log_row(db, database::LogLevel::info, kSource, "⏰ AI " + word + "定时任务 #" + shown);
  return "✅ 定时任务 #" + shown + " 已" + word;
}

}  // namespace ai
