#pragma once
// Reset and data statistics of the settings page. Both commands are
// asynchronous: the router runs them on the blocking pool. Each statement
// takes the database lock by itself, so a reset is not one transaction and
// other work may write between two deletions.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/adaptor.h"

namespace commands::reset {

struct ResetResult {
  bool success = true;
  std::string message = "应用重置完成";
  std::vector<std::string> details;
};
void to_json(core::OrderedJson& j, const ResetResult& r);

// Row counts of six tables, keys in ascending order; a failed count is 0.
core::Json get_app_data_stats(const DbHandle& db);

// Clears the chosen groups in the order database, runtimes, settings; every
// failure becomes a "警告: " line and the rest goes on.
ResetResult reset_app(const DbHandle& db, platform::AppHandle* app, bool clear_database, bool clear_runtimes,
                      bool clear_config);

}  // namespace commands::reset
