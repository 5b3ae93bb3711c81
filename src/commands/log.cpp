// Log commands: the page's direct access to the `logs` table. Unlike the log
// facade, adding a row here writes nothing to standard error. Logs come
// newest first, limit 50 and offset 0 when absent; a level matches exactly.
// Synchronous; run on the main thread, one database call each.
#include "commands/registry.h"
#include "database/database.h"

namespace commands {

void register_log_commands(CommandTable& table) {
  using D = database::Database;
  table.add("get_logs", Kind::sync,
            db_row(&D::get_logs, "Failed to get logs: ", opt<int64_t>("limit"), opt<std::string>("level"),
                   opt<int64_t>("offset")));
  table.add("add_log", Kind::sync,
            db_row(&D::add_log, "Failed to add log: ", arg<std::string>("level"), arg<std::string>("source"),
                   arg<std::string>("message")));
  table.add("clear_logs", Kind::sync, db_row(&D::clear_logs, "Failed to clear logs: "));
}

}  // namespace commands
