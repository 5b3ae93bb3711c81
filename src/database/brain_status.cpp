// brain_config: the brain's free key/value settings and its status keys.
#include "core/time.h"
#include "database/brain_rows.h"

namespace database {

// Stores settings as text rows of one key/value table and assembles the brain's status from four
// of them. Status reads and writes go through get_brain_config and set_brain_config, which take
// the lock for each call. A missing key is a successful result holding nullopt, while a failed
// query is an error.
Result<std::optional<std::string>> Database::get_brain_config(const std::string& key) {
  auto [lock, conn] = impl_->locked();
  return conn.query_opt<std::string>("SELECT value FROM brain_config WHERE key = ?1",
                                     [](sql::Row& r) { return r.text(0); }, key);
}

Status Database::set_brain_config(const std::string& key, const std::string& value) {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(
      conn.execute("INSERT OR REPLACE INTO brain_config (key, value) VALUES (?1, ?2)", key, value));
}

BrainStatus Database::get_brain_status() {
  // One lock hold per key: a status read never blocks a writer for long.
  auto read = [this](const char* key) -> std::optional<std::string> {
    auto r = get_brain_config(key);
    return r ? *r : std::nullopt;
  };
  BrainStatus s;
  // Only the exact text "true" turns it on, so "1" gives false; a missing or unreadable key keeps
  // the default, true.
  if (auto v = read("auto_run_enabled")) s.auto_run_enabled = *v == "true";
  if (auto v = read("current_status")) s.status = *v;
  s.current_task = read("current_task");
  s.last_action_time = read("last_action_time");
  return s;
}

Status Database::set_brain_status(const std::string& status,
                                  const std::optional<std::string>& current_task) {
  // Stops at the first failure, so last_action_time moves only after both other writes succeeded.
  if (auto r = set_brain_config("current_status", status); !r) return r;
  if (auto r = set_brain_config("current_task", current_task.value_or("")); !r) return r;
  return set_brain_config("last_action_time", core::now_rfc3339());
}

}  // namespace database
