#pragma once
// Stand-ins for the brain's step operations: each call is recorded in order,
// answered from a table (a step without an entry answers "<type number>
// done"), and may run a hook first (to hold a run inside its step). While
// installed() lives, the runs of the current services set call them.
// Also: the brain status writes of a database, recorded by a trigger.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "brain_thinking/brain_thinking.h"
#include "core/services.h"
#include "database/database.h"

namespace testing_support {

class BrainSteps {
 public:
  using ThinkingType = brain_thinking::ThinkingType;

  BrainSteps() : s_(std::make_shared<State>()) {}

  void answer(ThinkingType t, Result<std::string> r) {
    std::lock_guard lock(s_->m);
    s_->answers.insert_or_assign(t, std::move(r));
  }
  void fail_all(const std::string& error) {
    for (int t = 0; t <= 5; ++t) answer(static_cast<ThinkingType>(t), fail(error));
  }
  // Runs before the step answers, outside the lock.
  void on_step(std::function<void(ThinkingType)> hook) {
    std::lock_guard lock(s_->m);
    s_->hook = std::move(hook);
  }
  std::vector<ThinkingType> calls() const {
    std::lock_guard lock(s_->m);
    return s_->calls;
  }

  brain_thinking::StepRunner runner() const {
    return [s = s_](const brain_thinking::BrainThinker&, ThinkingType t) -> Result<std::string> {
      std::function<void(ThinkingType)> hook;
      {
        std::lock_guard lock(s->m);
        s->calls.push_back(t);
        hook = s->hook;
      }
      if (hook) hook(t);
      std::lock_guard lock(s->m);
      if (auto it = s->answers.find(t); it != s->answers.end()) return it->second;
      return std::to_string(static_cast<int>(t)) + " done";
    };
  }
  // Puts the runner into STEP_RUNNER of `services` (set once per set).
  void install(core::Services& services) const {
    brain_thinking::STEP_RUNNER.set(services, std::make_shared<brain_thinking::StepRunner>(runner()));
  }

 private:
  struct State {
    mutable std::mutex m;
    std::map<ThinkingType, Result<std::string>> answers;
    std::function<void(ThinkingType)> hook;
    std::vector<ThinkingType> calls;
  };
  std::shared_ptr<State> s_;
};

// Every status write from now on, as (status, task) pairs in order: a
// trigger copies each current_task write beside the status written just
// before it.
inline void record_brain_status(database::Database& db) {
  (void)db.execute_raw("CREATE TABLE IF NOT EXISTS test_status_log (n INTEGER PRIMARY KEY, status TEXT, task TEXT)");
  (void)db.execute_raw(
      "CREATE TRIGGER IF NOT EXISTS test_status_write AFTER INSERT ON brain_config WHEN NEW.key = 'current_task' "
      "BEGIN INSERT INTO test_status_log (status, task) VALUES ((SELECT value FROM brain_config WHERE key = "
      "'current_status'), NEW.value); END");
}

// The writes recorded so far, read from the database file.
std::vector<std::pair<std::string, std::string>> brain_status_writes(const std::filesystem::path& db_file);

}  // namespace testing_support
