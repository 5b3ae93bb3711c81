#pragma once
// The main database: one SQLite file, vantrel.db in ~/.sorvanebot, opened
// once at start-up and shared by every command and background job through a
// std::shared_ptr<Database>.
//
// Threads: a Database holds exactly one connection behind one mutex. Every
// operation takes the mutex for its own duration and releases it before it
// returns; no operation calls anything outside the storage module while it
// holds it, so the database lock is always the innermost lock. Any thread may
// call any operation.
//
// Errors: each operation returns its value or the database error's text
// unchanged: SQLite's message ("FOREIGN KEY constraint failed"), "Query
// returned no rows" where a single row was required, or a conversion error
// when a stored value does not fit its field ("Invalid column type Null at
// index: 1, name: name"). A list fails whole when one row cannot be read.
//
// Times stamped as "now" are UTC RFC 3339 texts with "+00:00" (see
// core/time.h); callers never pass created_at or updated_at.
//
// Secret-bearing values (mcp_servers.env, skills.config, secret app_config
// values, and the columns of other groups that say so) are sealed at rest
// (database/secrets.h); every operation here takes and returns plain text.
//
// Layout: the record types and the operations are grouped by table group,
// one section each below and one .cpp file each in src/database/.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace database {

// The line the start-up stops with when opening fails.
std::string init_failure_message(const std::string& error);

// ===========================================================================
// Settings and log rows (settings.cpp)

struct LogEntry {
  int64_t id = 0;
  std::string level;
  std::string source;
  std::string message;
  std::string created_at;
  bool operator==(const LogEntry&) const = default;
};
void to_json(core::OrderedJson& j, const LogEntry& e);

// ===========================================================================

class Database {
 public:
  // Opens $HOME/.sorvanebot/vantrel.db, creating the directory (mode 0700)
  // and the file (mode 0600), then brings the schema up to date and seeds the
  // built-in data. Fails with "Failed to get home directory", "Failed to
  // create config directory: " + reason, or the database error of the first
  // schema step that failed (the file is never deleted or rewritten then).
  static Result<std::shared_ptr<Database>> open();
  // The same at an explicit path (the key file of the sealed values lives
  // beside it).
  static Result<std::shared_ptr<Database>> open_at(const std::filesystem::path& path);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // ---- Raw statements (database.cpp) -------------------------------------
  // Runs one statement without parameters; answers the rows it changed.
  Result<uint64_t> execute_raw(const std::string& sql);
  // The first column of the first row as an integer; no row fails with
  // "Query returned no rows".
  Result<int64_t> query_scalar(const std::string& sql);

  // ---- Settings and log rows (settings.cpp) ------------------------------
  // app_config: a full replace of the key's row.
  Status set_config(const std::string& key, const std::string& value);
  // The stored value, or none when the key has no row.
  Result<std::optional<std::string>> get_config_value(const std::string& key);
  Result<int64_t> add_log(const std::string& level, const std::string& source,
                          const std::string& message);
  // Newest first (created_at, then id, descending); limit 50 and offset 0
  // when absent; with a level only the rows whose level equals it exactly.
  Result<std::vector<LogEntry>> get_logs(std::optional<int64_t> limit,
                                         std::optional<std::string> level,
                                         std::optional<int64_t> offset);
  Status clear_logs();

  struct Impl;

 private:
  explicit Database(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace database
