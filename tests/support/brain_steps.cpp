/*
 * Reads the logged status writes back over a separate read-only connection, in the order they were
 * made.
 */
#include "support/brain_steps.h"

#include <sqlite3.h>

namespace testing_support {

std::vector<std::pair<std::string, std::string>> brain_status_writes(const std::filesystem::path& db_file) {
  std::vector<std::pair<std::string, std::string>> out;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and it must still be closed.
    sqlite3_close(conn);
    return out;
  }
  // Waits up to five seconds for a lock held by a writer instead of failing at once.
  sqlite3_busy_timeout(conn, 5000);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(conn, "SELECT status, task FROM test_status_log ORDER BY n", -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      auto text = [&](int i) {
        const auto* p = sqlite3_column_text(s, i);
        return p ? std::string(reinterpret_cast<const char*>(p)) : std::string("<null>");
      };
      out.emplace_back(text(0), text(1));
    }
  }
  sqlite3_finalize(s);
  sqlite3_close(conn);
  return out;
}

}  // namespace testing_support
