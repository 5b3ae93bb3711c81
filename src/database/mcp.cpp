// MCP server definitions. Files of older versions may still have the column
// endpoint (often NOT NULL); while it is there every insert and full update
// writes it too, as "<type>:<command>".
#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/time.h"
#include "database/impl.h"

namespace database {

// The env goes out exactly as the struct holds it, and get_mcp_servers fills the struct with the
// opened text, not the sealed one, so the JSON carries the env in plain form.
void to_json(core::OrderedJson& j, const McpServer& s) {
  j = core::OrderedJson::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["description"] = s.description;
  j["server_type"] = s.server_type;
  j["command"] = s.command;
  j["args"] = s.args;
  j["env"] = s.env;
  j["working_dir"] = s.working_dir;
  j["enabled"] = s.enabled;
  j["status"] = s.status;
  j["config"] = s.config;
  j["is_builtin"] = s.is_builtin;
  j["created_at"] = s.created_at;
  j["updated_at"] = s.updated_at;
}

// Only name and command are required. A missing server_type stays absent here; the default "stdio"
// is put in by add_mcp_server and update_mcp_server when they write the row.
void read_json(core::JsonReader& r, McpServerInput& s) {
  r.record("struct McpServerInput").no_duplicates();
  r.req("name", s.name)
      .opt("description", s.description)
      .opt("server_type", s.server_type)
      .req("command", s.command)
      .opt("args", s.args)
      .opt("env", s.env)
      .opt("working_dir", s.working_dir)
      .opt("config", s.config);
  // Absent means false; a present value, null included, must be a boolean.
  s.is_builtin = false;
  // The ok() test comes first, so the node is looked at only while the reads above have succeeded.
  if (r.ok() && r.node().contains("is_builtin")) r.req("is_builtin", s.is_builtin);
}

namespace {

// Looked up at each insert or full update, on the connection the caller has locked. A failed
// lookup is passed on as an error, not taken as "no endpoint": a wrong guess would pick a
// statement that leaves out a NOT NULL column or names one that does not exist.
Result<bool> has_endpoint(sql::Connection& conn) {
  auto columns = sql::column_names(conn, "mcp_servers");
  if (!columns) return fail(columns.error());
  return std::find(columns->begin(), columns->end(), "endpoint") != columns->end();
}

}  // namespace

namespace {

// An env nested too deep could never be read back (every reader stops at the
// JSON depth limit), so it is refused before anything is written.
Status readable_env(const std::optional<std::string>& env) {
  // No env means nothing to measure, so it passes; the check reads the plain text and therefore
  // has to come before sealing.
  if (!env) return {};
  if (auto deep = core::nesting_error(*env)) return fail(*deep);
  return {};
}

}  // namespace

// The depth check needs no database and runs before the lock is taken. The column lookup and the
// sealing both come before the INSERT, so a failure in either leaves no row behind.
Result<int64_t> Database::add_mcp_server(const McpServerInput& input) {
  if (auto s = readable_env(input.env); !s) return fail(s.error());
  auto [lock, conn] = impl_->locked();
  const std::string now = core::now_rfc3339();
  const std::string type = input.server_type.value_or("stdio");
  auto legacy = has_endpoint(conn);
  if (!legacy) return fail(legacy.error());
  // Sealing must stay under the lock, because the box may read this connection to learn what is
  // sealed already.
  auto env = impl_->secrets.seal_opt(input.env);
  if (!env) return fail(env.error());
  const int64_t builtin = input.is_builtin ? 1 : 0;
  Result<uint64_t> r;
  if (!*legacy) {
    // The last parameter is used twice, so created_at and updated_at start out equal. Neither
    // enabled nor status is listed; a new row takes what the table gives those columns by default.
    r = conn.execute(
        "INSERT INTO mcp_servers (name, description, server_type, command, args, env, working_dir, "
        "config, is_builtin, created_at, updated_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10)",
        input.name, input.description, type, input.command, input.args, *env, input.working_dir,
        input.config, builtin, now);
  } else {
    // The same row with endpoint added: type "stdio" and command "npx" are stored as "stdio:npx".
    // The extra column shifts each later parameter up by one, so a change to one statement needs
    // its counterpart in the other.
    r = conn.execute(
        "INSERT INTO mcp_servers (name, endpoint, description, server_type, command, args, env, "
        "working_dir, config, is_builtin, created_at, updated_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11)",
        input.name, type + ":" + input.command, input.description, type, input.command, input.args,
        *env, input.working_dir, input.config, builtin, now);
  }
  if (!r) return fail(r.error());
  // The row id belongs to the connection's latest insert; the lock, still held here, keeps another
  // thread's insert from coming between.
  return conn.last_insert_rowid();
}

Result<std::vector<McpServer>> Database::get_mcp_servers() {
  auto [lock, conn] = impl_->locked();
  auto& secrets = impl_->secrets;
  return conn.query_list<McpServer>(
      "SELECT id, name, description, server_type, command, args, env, working_dir, enabled, "
      "status, config, COALESCE(is_builtin, 0), created_at, updated_at\n"
      "FROM mcp_servers ORDER BY id",
      [&](sql::Row& r) {
        McpServer s;
        s.id = r.i64(0);
        s.name = r.text(1);
        s.description = r.opt_text(2);
        // A null type reads as "stdio", the same default the writes use.
        s.server_type = r.opt_text(3).value_or("stdio");
        s.command = r.opt_text(4).value_or("");
        s.args = r.opt_text(5);
        // The column holds the sealed text. A value that cannot be opened is set as the row's
        // error, so that it does not pass for a server without an env.
        auto env = secrets.open_opt(r.opt_text(6));
        if (env) {
          s.env = std::move(*env);
        } else {
          r.set_error(env.error());
        }
        s.working_dir = r.opt_text(7);
        // A null counts as enabled; only a stored 0 turns the server off.
        s.enabled = r.opt_i32(8).value_or(1) != 0;
        s.status = r.text(9);
        s.config = r.opt_text(10);
        s.is_builtin = r.i32(11) != 0;
        s.created_at = r.text(12);
        s.updated_at = r.text(13);
        return s;
      });
}

// Touches the status and the time of change only. An id that matches no row changes nothing, which
// SQL does not count as an error.
Status Database::update_mcp_server_status(int64_t id, const std::string& status) {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(conn.execute(
      "UPDATE mcp_servers SET status = ?1, updated_at = ?2 WHERE id = ?3", status,
      core::now_rfc3339(), id));
}

Status Database::update_mcp_server_enabled(int64_t id, bool enabled) {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(conn.execute(
      "UPDATE mcp_servers SET enabled = ?1, updated_at = ?2 WHERE id = ?3",
      static_cast<int64_t>(enabled ? 1 : 0), core::now_rfc3339(), id));
}

// Replaces the definition as a whole: an optional field absent from the input overwrites the
// stored value instead of keeping it. The columns enabled, status, is_builtin and created_at stay
// as they are, so the input's is_builtin has no effect here.
Status Database::update_mcp_server(int64_t id, const McpServerInput& input) {
  if (auto s = readable_env(input.env); !s) return s;
  auto [lock, conn] = impl_->locked();
  const std::string now = core::now_rfc3339();
  const std::string type = input.server_type.value_or("stdio");
  auto legacy = has_endpoint(conn);
  if (!legacy) return fail(legacy.error());
  auto env = impl_->secrets.seal_opt(input.env);
  if (!env) return fail(env.error());
  if (!*legacy) {
    return sql::status_of(conn.execute(
        "UPDATE mcp_servers SET name = ?1, description = ?2, server_type = ?3, command = ?4, "
        "args = ?5, env = ?6, working_dir = ?7, config = ?8, updated_at = ?9 WHERE id = ?10",
        input.name, input.description, type, input.command, input.args, *env, input.working_dir,
        input.config, now, id));
  }
  // The endpoint is rebuilt from the new type and command in the same statement, so the two forms
  // cannot drift apart.
  return sql::status_of(conn.execute(
      "UPDATE mcp_servers SET name = ?1, endpoint = ?2, description = ?3, server_type = ?4, "
      "command = ?5, args = ?6, env = ?7, working_dir = ?8, config = ?9, updated_at = ?10 "
      "WHERE id = ?11",
      input.name, type + ":" + input.command, input.description, type, input.command, input.args,
      *env, input.working_dir, input.config, now, id));
}

// The lookup and the DELETE run under one lock, so no other operation of this Database can change
// the row between them. An unknown id passes the check and the DELETE then matches nothing.
Status Database::delete_mcp_server(int64_t id) {
  auto [lock, conn] = impl_->locked();
  // A failed lookup counts as "not built in"; the refusal reuses the no-row
  // error, which is what callers show behind their own prefix.
  auto builtin = conn.query_row<int32_t>("SELECT COALESCE(is_builtin, 0) FROM mcp_servers WHERE id = ?1",
                                         [](sql::Row& r) { return r.i32(0); }, id);
  if (builtin && *builtin != 0) return sql::no_rows();
  return sql::status_of(conn.execute("DELETE FROM mcp_servers WHERE id = ?1", id));
}

}  // namespace database
