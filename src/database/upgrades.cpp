/*
 * Adds columns that older database files lack, gives old rows their starting values and fills the
 * full-text index of the memories. Most steps hand a list of wanted columns to one helper, which
 * compares it with the table's present columns and alters the table for the absent ones. Running a
 * step again on a current file changes no columns. Data fixes depend on the columns they name, so
 * they come after the step that adds them.
 */
#include "database/upgrades.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/diag.h"

namespace database {

namespace {

bool has(const std::vector<std::string>& columns, std::string_view name) {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

// Upgrade statements never fail the open: on an up-to-date file some of
// them fail by design.
void quietly(sql::Connection& conn, const std::string& statement) {
  (void)conn.execute(statement);
}

// Table names and declarations cannot be bound as SQL parameters, so they are joined into the
// statement. Pass only fixed SQL text, as the callers here do.
void add_column(sql::Connection& conn, std::string_view table, std::string_view declaration) {
  quietly(conn, "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(declaration));
}

// The declaration must begin with the same column name as `name`. Otherwise the check would go on
// missing the column and the ALTER would be tried at every open.
struct Added {
  const char* name;
  const char* declaration;
  const char* fill = nullptr;  // statement run right after the column is added
};

Status add_missing(sql::Connection& conn, std::string_view table,
                   std::initializer_list<Added> wanted) {
  auto columns = sql::column_names(conn, table);
  if (!columns) return fail(columns.error());
  for (const auto& w : wanted) {
    // A column that is already there skips its fill too, so a fill runs only in the open that adds
    // its column.
    if (has(*columns, w.name)) continue;
    add_column(conn, table, w.declaration);
    if (w.fill) quietly(conn, w.fill);
  }
  return {};
}

// A failed query, such as one on a table that does not exist, counts as the fallback instead of
// stopping the caller.
int64_t count_or(sql::Connection& conn, const char* statement, int64_t fallback) {
  auto n = conn.query_row<int64_t>(statement, [](sql::Row& r) { return r.i64(0); });
  return n ? *n : fallback;
}

}  // namespace

// Does not look at the columns first: where task_type exists, SQLite refuses the duplicate and the
// refusal is dropped. Where it is new, old rows read as 'chat'.
void upgrade_tasks(sql::Connection& conn) { add_column(conn, "tasks", "task_type TEXT DEFAULT 'chat'"); }

Status upgrade_mcp_servers_columns(sql::Connection& conn) {
  auto columns = sql::column_names(conn, "mcp_servers");
  if (!columns) return fail(columns.error());
  if (!has(*columns, "description")) add_column(conn, "mcp_servers", "description TEXT");
  // The absence of `command` alone marks a file from before the whole group, so the other five
  // columns are not checked one by one.
  if (!has(*columns, "command")) {
    // The whole group goes in together; ALTERs of columns that an older file
    // already has fail harmlessly.
    for (const char* d : {"server_type TEXT DEFAULT 'stdio'", "command TEXT DEFAULT ''", "args TEXT",
                          "env TEXT", "working_dir TEXT", "enabled INTEGER DEFAULT 1"}) {
      add_column(conn, "mcp_servers", d);
    }
    // Needs the ALTERs above: old rows have just received '' as their command, which the WHERE
    // matches, and take over their endpoint. Rows without an endpoint keep ''.
    quietly(conn,
            "UPDATE mcp_servers SET command = endpoint "
            "WHERE (command IS NULL OR command = '') AND endpoint IS NOT NULL");
  }
  return {};
}

Status upgrade_mcp_servers_builtin(sql::Connection& conn) {
  return add_missing(conn, "mcp_servers", {{"is_builtin", "is_builtin INTEGER DEFAULT 0"}});
}

// Relies on the is_builtin column, so upgrade_mcp_servers_builtin has to run first. Rows already
// marked do not match and are not written again.
void mark_builtin_mcp_servers(sql::Connection& conn) {
  quietly(conn,
          "UPDATE mcp_servers SET is_builtin = 1 "
          "WHERE name = 'playwright' AND (is_builtin IS NULL OR is_builtin = 0)");
}

// Counting the rows of an external-content index answers the content table's
// count, so an index that lost its entries (or a file that had memories
// before the index existed) would never be filled. The docsize shadow table
// holds one row per indexed memory and tells the truth.
Status backfill_memories_fts(sql::Connection& conn) {
  int64_t indexed = count_or(conn, "SELECT COUNT(*) FROM brain_memories_fts_docsize", 0);
  int64_t memories = count_or(conn, "SELECT COUNT(*) FROM brain_memories", 0);
  // Fills only an entirely empty index: 120 memories with 0 indexed go on, 120 with 5 indexed
  // return here. If the docsize count fails it reads as 0, and the INSERT below then reports the
  // real error.
  if (memories < 1 || indexed != 0) return {};
  // The memory's id becomes the rowid of its index entry, which ties a hit back to its memory.
  auto r = conn.execute(
      "INSERT INTO brain_memories_fts(rowid, content, category) "
      "SELECT id, content, category FROM brain_memories");
  if (!r) return fail(r.error());
  core::diag("[Database] FTS5 索引初始填充完成: " + std::to_string(memories) + " 条记忆");
  return {};
}

// SQLite does not let an added column take its default from another column, so event_time and
// updated_at start as NULL and their fills copy created_at.
Status upgrade_brain_memories(sql::Connection& conn) {
  return add_missing(
      conn, "brain_memories",
      {
          {"memory_type", "memory_type TEXT DEFAULT 'general'"},
          {"source_url", "source_url TEXT"},
          {"source_session_id", "source_session_id TEXT"},
          {"is_vectorized", "is_vectorized INTEGER DEFAULT 0"},
          {"category_id", "category_id INTEGER"},
          {"event_time", "event_time TEXT",
           "UPDATE brain_memories SET event_time = created_at WHERE event_time IS NULL"},
          {"updated_at", "updated_at TEXT",
           "UPDATE brain_memories SET updated_at = created_at WHERE updated_at IS NULL"},
      });
}

Status upgrade_brain_interests(sql::Connection& conn) {
  return add_missing(conn, "brain_interests",
                     {
                         {"ai_weight", "ai_weight REAL DEFAULT 1.0"},
                         {"source", "source TEXT DEFAULT 'user'"},
                         {"last_mentioned_at", "last_mentioned_at TEXT"},
                     });
}

Status upgrade_brain_todos(sql::Connection& conn) {
  return add_missing(conn, "brain_todos",
                     {
                         {"todo_type", "todo_type TEXT DEFAULT 'general'"},
                         {"completed_at", "completed_at TEXT"},
                     });
}

Status upgrade_hosted_accounts(sql::Connection& conn) {
  return add_missing(conn, "hosted_accounts",
                     {
                         {"account_type", "account_type TEXT DEFAULT 'custom'"},
                         {"platform", "platform TEXT"},
                     });
}

}  // namespace database
