// Log commands: the page's direct access to the `logs` table. Unlike the log
// facade, adding a row here writes nothing to standard error. Logs come
// newest first, limit 50 and offset 0 when absent; a level matches exactly.
// Synchronous; run on the main thread, one database call each.
#include "commands/registry.h"
#include "database/database.h"

namespace commands::logs {
namespace {

// The page's level is any text, stored as it came.
Result<int64_t> add_log(const DbHandle& db, const std::string& level, const std::string& source,
                        const std::string& message) {
  auto id = db->add_log(database::LogLevel::from_text(level), source, message);
  if (!id) return fail("Failed to add log: " + id.error());
  return id;
}

}  // namespace
}  // namespace commands::logs

namespace commands {

void register_log_commands(CommandTable& table) {
  using D = database::Database;
  table.add("get_logs", Kind::sync,
            db_row(&D::get_logs, "Failed to get logs: ", opt<int64_t>("limit"), opt<std::string>("level"),
                   opt<int64_t>("offset")));
  table.add("add_log", Kind::sync,
            handler(&logs::add_log, db, arg<std::string>("level"), arg<std::string>("source"),
                    arg<std::string>("message")));
  table.add("clear_logs", Kind::sync, db_row(&D::clear_logs, "Failed to clear logs: "));
}

}  // namespace commands
