// The thinker itself: the step selector, the single step and the full cycle
// with their status writes, and the model call every step goes through.
#include <ctime>
#include <utility>
#include <vector>

#include "ai/client.h"
#include "ai/config.h"
#include "ai_client_factory/ai_client_factory.h"
#include "brain_thinking/brain_thinking.h"
#include "core/diag.h"
#include "core/text.h"
#include "database/database.h"

namespace brain_thinking {

// A runner placed in this slot takes over the dispatch of steps. The constructor copies it into
// the thinker, so it has to be in place before the thinker is built; a later change of the slot
// doesn't reach a thinker that already exists.
core::ServiceSlot<StepRunner> STEP_RUNNER;

namespace {

struct CycleStep {
  ThinkingType type;
  const char* label;
};
// The array order is the running order, and its length gives the total shown in the status texts,
// so a step added here is counted without further change. NotifyJudge is left out of the cycle and
// runs when asked for by type.
constexpr CycleStep kCycle[] = {
    {ThinkingType::Reflection, "🔍 深度反思"}, {ThinkingType::TodoCheck, "📋 待办处理"},
    {ThinkingType::Learning, "📚 自主学习"},   {ThinkingType::Summarize, "💬 对话总结"},
    {ThinkingType::MemoryReview, "🧹 记忆整理"},
};
constexpr std::size_t kCycleTotal = std::size(kCycle);

}  // namespace

// The switch has no default, which lets a compiler warn when a new enumerator has no text. A value
// outside the enumeration yields an empty text.
std::string_view step_status_text(ThinkingType type) {
  switch (type) {
    case ThinkingType::Reflection: return "正在进行自我反思...";
    case ThinkingType::Summarize: return "正在总结对话内容...";
    case ThinkingType::TodoCheck: return "正在检查待办事项...";
    case ThinkingType::Learning: return "正在自主学习中...";
    case ThinkingType::NotifyJudge: return "正在判断是否需要通知...";
    case ThinkingType::MemoryReview: return "正在回顾整理记忆...";
  }
  return "";
}

std::string local_timestamp(core::Clock::SystemTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  // strftime returns the number of characters written, 19 for a four-digit year, and the string is
  // built from that count.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

BrainThinker::BrainThinker(DbHandle db, search::SearchConfig search_config, core::Clock* clock)
    : db_(std::move(db)), search_config_(std::move(search_config)), clock_(clock) {
  if (const StepRunner* runner = STEP_RUNNER.get()) steps_ = *runner;
}

BrainThinker BrainThinker::from_db(DbHandle db, core::Clock* clock) {
  // The settings are read before db is moved into the constructor call; after the move the handle
  // could no longer be dereferenced.
  search::SearchConfig config = search::load_search_config_from_db(*db);
  return BrainThinker(std::move(db), std::move(config), clock);
}

// A failed status write only leaves an older status showing.
void BrainThinker::set_status(std::string_view status, std::optional<std::string> task) const {
  (void)db_->set_brain_status(std::string(status), task);
}

Result<std::string> BrainThinker::run_step(ThinkingType type) const {
  // A copied runner answers for all types, so the switch below is reached only without one.
  if (steps_) return steps_(*this, type);
  switch (type) {
    case ThinkingType::Reflection: return do_reflection();
    case ThinkingType::Summarize: return do_auto_summarize();
    case ThinkingType::TodoCheck: return do_todo_check();
    case ThinkingType::Learning: return do_learning();
    case ThinkingType::NotifyJudge: return do_notify_judge(std::nullopt);
    case ThinkingType::MemoryReview: return do_memory_review();
  }
  // Only a value outside the enumeration gets here.
  return fail("unknown thinking step " + std::to_string(static_cast<int>(type)));
}

// The result is held while the status moves on, so a failed step still passes through the vector
// sync and back to Idle before its error is returned. The check for disabled AI comes before the
// first status write and therefore leaves the shown status as it was.
Result<std::string> BrainThinker::think(ThinkingType type) const {
  if (!ai::load_ai_config_from_db(db_).enabled) return fail(std::string(kAiDisabled));
  set_status("Thinking", std::string(step_status_text(type)));
  Result<std::string> result = run_step(type);
  set_status("Thinking", std::string(kSyncTaskText));
  sync_recent_memories_to_vector();
  set_status("Idle", std::nullopt);
  return result;
}

// A failed step is logged and left out of the joined text, and the next one still runs. Once past
// the check for disabled AI the cycle returns success, even if steps failed, so a caller must read
// the log to learn which ones did.
Result<std::string> BrainThinker::think_full_cycle() const {
  if (!ai::load_ai_config_from_db(db_).enabled) return fail(std::string(kAiDisabled));
  const std::string total = std::to_string(kCycleTotal);
  set_status("Thinking", "🧠 开始完整思考流程（共 " + total + " 步）...");
  std::vector<std::string> outputs;
  for (std::size_t i = 0; i < kCycleTotal; ++i) {
    const CycleStep& step = kCycle[i];
    // The index starts at zero and the display at one: i = 1 gives "(2/5) ".
    const std::string position = "(" + std::to_string(i + 1) + "/" + total + ") ";
    set_status("Thinking", position + step.label + " - " + std::string(step_status_text(step.type)));
    auto r = run_step(step.type);
    if (r) {
      core::diag("[BrainThink] " + position + step.label + " completed");
      outputs.push_back(std::string(step.label) + ": " + *r);
    } else {
      core::diag("[BrainThink] " + position + step.label + " failed: " + r.error());
    }
  }
  set_status("Idle", std::nullopt);
  database::log_row(db_, database::LogLevel::info, "brain", "✅ 完整思考流程完成（共 " + total + " 步）");
  return core::join(outputs, "\n\n");
}

// A fresh client per call, so a change of model, routing, skills, MCP
// servers or the schedule permission counts from the next call on.
Result<std::string> BrainThinker::call_ai(const std::string& prompt) const {
  const ai::AiClient client =
      ai_client_factory::create_ai_client_for_scenario(db_, ai_client_factory::read_allow_ai_schedule(*db_), "brain_thinking");
  // The request holds a single user message and no earlier turns, so the prompt has to carry all
  // the context the step needs.
  return client.chat({ai::ChatMessage{"user", prompt, std::nullopt}});
}

}  // namespace brain_thinking
