#pragma once
// The agent's schedule tools: create, list, delete and switch the scheduled
// AI tasks that the scheduler runs, through the Database's task operations.
// Each answers one text for the model and never fails; each writes its
// "scheduler" log row straight into the logs table (a failed write is
// ignored).
//
// They run on the dispatcher's thread and hold no lock of their own; the
// Database serialises each operation.
#include <memory>
#include <string>

#include "database/handle.h"

namespace ai {

using database::DbHandle;

std::string execute_schedule_task(const DbHandle& db, bool allow_schedule_tools, const std::string& args);
std::string execute_list_scheduled_tasks(const DbHandle& db);
std::string execute_delete_scheduled_task(const DbHandle& db, const std::string& args);
std::string execute_toggle_scheduled_task(const DbHandle& db, const std::string& args);

}  // namespace ai
