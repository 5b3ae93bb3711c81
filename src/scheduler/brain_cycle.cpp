// Where the auto-run loop reaches the brain: a thinker of its own for each
// cycle, dropped when the cycle ends.
#include "brain_thinking/brain_thinking.h"
#include "scheduler/scheduler.h"

namespace scheduler {

Result<std::string> run_brain_full_cycle(const DbHandle& db) {
  return brain_thinking::BrainThinker::from_db(db).think_full_cycle();
}

}  // namespace scheduler
