#include "commands/log.h"

#include "commands/registry.h"

namespace commands::log {

Result<std::vector<database::LogEntry>> get_logs(const DbHandle& db, std::optional<int64_t> limit,
                                                 std::optional<std::string> level,
                                                 std::optional<int64_t> offset) {
  auto rows = db->get_logs(limit, std::move(level), offset);
  if (!rows) return fail("Failed to get logs: " + rows.error());
  return rows;
}

Result<int64_t> add_log(const DbHandle& db, const std::string& level, const std::string& source,
                        const std::string& message) {
  auto id = db->add_log(level, source, message);
  if (!id) return fail("Failed to add log: " + id.error());
  return id;
}

Status clear_logs(const DbHandle& db) {
  auto s = db->clear_logs();
  if (!s) return fail("Failed to clear logs: " + s.error());
  return {};
}

}  // namespace commands::log

namespace commands {

void register_log_commands(CommandTable& table) {
  using namespace log;
  table.add("get_logs", Kind::sync,
            handler(&get_logs, db, opt<int64_t>("limit"), opt<std::string>("level"), opt<int64_t>("offset")));
  table.add("add_log", Kind::sync,
            handler(&add_log, db, arg<std::string>("level"), arg<std::string>("source"),
                    arg<std::string>("message")));
  table.add("clear_logs", Kind::sync, handler(&clear_logs, db));
}

}  // namespace commands
