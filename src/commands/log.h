#pragma once
// Log commands: the page's direct access to the `logs` table. Unlike the log
// facade, adding a row here writes nothing to standard error.
// Synchronous; run on the main thread, one database call each.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/adaptor.h"
#include "database/database.h"

namespace commands::log {

// Newest first; limit 50 and offset 0 when absent; a level matches exactly.
Result<std::vector<database::LogEntry>> get_logs(const DbHandle& db, std::optional<int64_t> limit,
                                                 std::optional<std::string> level,
                                                 std::optional<int64_t> offset);
Result<int64_t> add_log(const DbHandle& db, const std::string& level, const std::string& source,
                        const std::string& message);
Status clear_logs(const DbHandle& db);

}  // namespace commands::log
