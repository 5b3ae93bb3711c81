// The todo check, which has the model work through the most urgent pending
// todos, and the notification judgement.
#include <algorithm>

#include "brain_thinking/brain_thinking.h"
#include "core/diag.h"
#include "core/text.h"
#include "database/database.h"

namespace brain_thinking {

namespace {

constexpr std::size_t kTodosPerRun = 5;
constexpr const char* kTodoCategory = "待办处理";

// A missing description becomes an empty text and a missing type "general". The prompt asks for
// new knowledge inside memory tags because do_todo_check passes the whole answer on to
// extract_and_save_memories.
std::string todo_prompt(const database::BrainTodo& todo) {
  return "你有一个待办事项需要处理：\n\n标题：" + todo.title + "\n描述：" + todo.description.value_or("") +
         "\n类型：" + todo.todo_type.value_or("general") + "\n优先级：" + std::to_string(todo.priority) +
         "\n\n请处理这个待办事项：\n- 如果是 'research' 类型，请给出研究结论或学习要点\n- 如果是 'followup' "
         "类型，请给出跟进行动建议\n- 如果是 'improve' 类型，请给出优化改进方案\n\n简洁输出处理结果（2-3 "
         "句话）。\n\n**如果处理过程中产生了新的知识点，请用以下标签包裹：**\n【记忆】知识点内容【/记忆】";
}

}  // namespace

Result<std::string> BrainThinker::do_todo_check() const {
  auto pending = db_->get_pending_ai_todos();
  if (!pending) return fail(pending.error());
  if (pending->empty()) return std::string("暂无待处理的待办事项");

  const std::size_t n = pending->size();
  // n counts what is pending and k what this run takes up, so n = 8 gives k = 5 and n = 3 gives k
  // = 3.
  const std::size_t k = std::min(n, kTodosPerRun);
  set_status("Thinking", "📋 处理待办事项（共 " + std::to_string(n) + " 项）...");

  std::vector<std::string> report;
  std::vector<std::string> titles;
  for (std::size_t i = 0; i < k; ++i) {
    const database::BrainTodo& todo = (*pending)[i];
    titles.push_back("• " + todo.title);
    set_status("Thinking", "📋 处理待办 (" + std::to_string(i + 1) + "/" + std::to_string(k) + ")：" + todo.title);
    auto answer = call_ai(todo_prompt(todo));
    if (!answer) {
      core::diag("[BrainThinker] Todo processing failed for '" + todo.title + "': " + answer.error());
      report.push_back("❌ " + todo.title + " 处理失败：" + answer.error());
      continue;
    }
    (void)db_->add_brain_thought("todo_check", *answer, std::string("auto"));
    extract_and_save_memories(*answer, kTodoCategory);
    (void)db_->update_brain_todo(todo.id, "completed");
    database::log_row(db_, database::LogLevel::info, "brain", "✅ 待办已完成：" + todo.title);
    report.push_back("✅ " + todo.title + "：" + *answer);
  }

  database::log_row(db_, database::LogLevel::info, "brain",
                    "📋 待办处理完成：" + std::to_string(k) + "/" + std::to_string(n) + " 项");
  (void)db_->add_brain_action("📋 处理 " + std::to_string(k) + " 项待办任务", "todo_check",
                              "处理了 " + std::to_string(k) + " 项待办任务：\n" + core::join(titles, "\n"), std::nullopt,
                              std::string("auto_think"));
  return core::join(report, "\n\n");
}

// Without content, as when run_step calls it, the prompt carries a fixed phrase in its place. The
// model's reply is returned as it came; the YES or NO is not parsed here.
Result<std::string> BrainThinker::do_notify_judge(const std::optional<std::string>& content) const {
  return call_ai("请判断以下信息是否需要通知主人：\n\n" + content.value_or("无特定内容") +
                 "\n\n判断标准：\n- 紧急性：是否时间敏感\n- 重要性：是否影响主人决策\n- "
                 "新颖性：是否是新发现的重要信息\n\n请只回复 YES 或 NO，并用一句话说明理由。");
}

}  // namespace brain_thinking
