#pragma once
// Task commands: the page's direct access to the `tasks` table.
// Synchronous; run on the main thread, one database call each.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/adaptor.h"
#include "database/database.h"

namespace commands::task {

// Newest first, at most limit (50 when absent).
Result<std::vector<database::Task>> get_tasks(const DbHandle& db, std::optional<int64_t> limit);
// A new "running" row of type "chat".
Result<int64_t> add_task(const DbHandle& db, const std::string& name);
// Status and progress only; an unknown id succeeds.
Status update_task(const DbHandle& db, int64_t id, const std::string& status, int32_t progress);
Result<std::vector<database::Task>> get_active_tasks(const DbHandle& db);

}  // namespace commands::task
