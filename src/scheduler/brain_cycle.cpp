// Where the auto-run loop reaches the brain. Until the brain's thinker is
// built, a cycle only makes the check the thinker starts with.
#include "ai/config.h"
#include "scheduler/scheduler.h"

namespace scheduler {

Result<std::string> run_brain_full_cycle(const DbHandle& db) {
  if (!ai::load_ai_config_from_db(db).enabled) return fail("AI 未启用");
  return std::string();
}

}  // namespace scheduler
