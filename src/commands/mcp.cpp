// The MCP server commands: definitions (main thread, one storage operation
// each), and the commands that reach the running servers through
// MCP_MANAGER (blocking pool). Test, install and removal live in
// mcp_install.cpp.
#include "commands/mcp.h"

#include <map>

#include <nlohmann/json.hpp>

#include "commands/registry.h"
#include "core/secret_env.h"
#include "database/database.h"
#include "log_center/log_center.h"
#include "mcp/mcp.h"

namespace commands::mcp {

void to_json(core::OrderedJson& j, const McpToolInfo& v) {
  j = core::OrderedJson::object();
  j["server"] = v.server;
  j["name"] = v.name;
  j["description"] = v.description;
}

// The keys are the names the page reads. Note "mime_type" in snake case, unlike the camelCase
// argument names of the commands.
void to_json(core::OrderedJson& j, const McpResourceInfo& v) {
  j = core::OrderedJson::object();
  j["server"] = v.server;
  j["uri"] = v.uri;
  j["name"] = v.name;
  j["description"] = v.description;
  j["mime_type"] = v.mime_type;
}

void to_json(core::OrderedJson& j, const McpPromptInfo& v) {
  j = core::OrderedJson::object();
  j["server"] = v.server;
  j["name"] = v.name;
  j["description"] = v.description;
}

namespace {

using database::McpServer;
using database::McpServerInput;

// "arguments" of get_mcp_prompt: an object whose members are texts.
struct PromptArguments {
  // A type of its own, rather than a bare map, so that the read_json below is chosen and words the
  // errors.
  std::map<std::string, std::string> values;
};
// Stops at the first value that is not a text: {"a":"1","b":2} is refused at b, with a already in
// `out`. An empty object is accepted and gives an empty map.
void read_json(core::JsonReader& r, PromptArguments& out) {
  if (!r.node().is_object()) {
    r.fail("invalid type: " + core::describe_json_value(r.node()) + ", expected a map");
    return;
  }
  for (const auto& [key, value] : r.node().items()) {
    if (!value.is_string()) {
      r.fail("invalid type: " + core::describe_json_value(value) + ", expected a string");
      return;
    }
    out.values[key] = value.get<std::string>();
  }
}

// Access tokens in a server's env never reach the page in clear. An env
// that cannot be read (stored nested too deep) is listed as none, with a
// warning, so that the rest of the list still shows.
Result<std::vector<McpServer>> get_mcp_servers(const DbHandle& db) {
  // The masking below changes these copies of the rows, not the table.
  auto rows = db->get_mcp_servers();
  if (!rows) return fail("Failed to get MCP servers: " + rows.error());
  for (auto& row : *rows) {
    if (!row.env) continue;
    auto masked = core::mask_secret_env_text(*row.env);
    if (masked) {
      row.env = std::move(*masked);
      continue;
    }
    log_center::log_warn(log_center::LogSource::mcp,
                         "The env of MCP server '" + row.name + "' cannot be read: " + masked.error());
    // Only this answer loses the env; the stored text stays as it is.
    row.env = std::nullopt;
  }
  return rows;
}

// A masked secret sent back stands for the stored value.
Status update_mcp_server(const DbHandle& db, int64_t id, McpServerInput input) {
  // An input without env skips the whole restore step and goes to the database as it came.
  if (input.env) {
    const std::string& sent = *input.env;
    // A first pass with nothing stored shows whether the text holds anything to restore. If it
    // comes back unchanged, the table need not be read. An env that cannot be read is refused
    // here, before any write.
    auto alone = core::keep_stored_secret_env_text(sent, std::nullopt);
    if (!alone) return fail("Failed to update MCP server: " + alone.error());
    if (*alone != sent) {
      auto rows = db->get_mcp_servers();
      if (!rows) return fail("Failed to update MCP server: " + rows.error());
      // Stays empty when no row has this id or the row has no env; the second pass then has
      // nothing to restore from.
      std::optional<std::string> stored;
      for (const auto& row : *rows) {
        if (row.id == id) stored = row.env;
      }
      // Starts again from the text as sent, because `alone` is already changed and no longer shows
      // which values were masked.
      auto kept = core::keep_stored_secret_env_text(sent, stored);
      if (!kept) return fail("Failed to update MCP server: " + kept.error());
      input.env = std::move(*kept);
    }
  }
  auto r = db->update_mcp_server(id, input);
  if (!r) return fail("Failed to update MCP server: " + r.error());
  return {};
}

// The definitions are read before the manager's lock and the row deleted
// after it: the two locks are never held together.
Status delete_mcp_server(const DbHandle& db, int64_t id) {
  // The manager knows servers by name and the page sends an id, so the rows are read to translate
  // one into the other. When the read fails or no row matches, the stop is skipped and the delete
  // still runs.
  if (auto rows = db->get_mcp_servers()) {
    for (const auto& row : *rows) {
      if (row.id != id) continue;
      // The guard lives only inside this if, which releases the lock before the delete below.
      // Moving the delete into this block would hold both locks at once.
      if (auto guard = ::mcp::lock_mcp_manager()) {
        (*guard)->stop_server(row.name);
        log_center::log_info(log_center::LogSource::mcp, "Stopped MCP server process: " + row.name);
      }
      break;
    }
  }
  auto r = db->delete_mcp_server(id);
  if (!r) return fail("Failed to delete MCP server: " + r.error());
  return {};
}

Result<int64_t> start_mcp_servers(const DbHandle& db, platform::AppHandle* app) {
  return ::mcp::start_enabled_mcp_servers(db, app);
}

void stop_mcp_servers() { ::mcp::stop_all_mcp_servers(); }

// Flattens the manager's pairs of server name and tool into rows for the page. The leading :: is
// needed: without it the call would find this function itself, since commands::mcp hides the MCP
// module's namespace.
std::vector<McpToolInfo> get_mcp_tools() {
  std::vector<McpToolInfo> out;
  for (auto& [server, tool] : ::mcp::get_mcp_tools()) out.push_back({server, tool.name, tool.description});
  return out;
}

// Same flattening as for the tools, with the URI and MIME type carried along.
std::vector<McpResourceInfo> get_mcp_resources() {
  std::vector<McpResourceInfo> out;
  for (auto& [server, r] : ::mcp::get_mcp_resources()) {
    out.push_back({server, r.uri, r.name, r.description, r.mime_type});
  }
  return out;
}

std::vector<McpPromptInfo> get_mcp_prompts() {
  std::vector<McpPromptInfo> out;
  for (auto& [server, p] : ::mcp::get_mcp_prompts()) out.push_back({server, p.name, p.description});
  return out;
}

// The arguments are passed on as any JSON value; no shape is checked at this level.
Result<std::string> call_mcp_tool(const std::string& server, const std::string& tool, const core::Json& arguments) {
  return ::mcp::call_mcp_tool(server, tool, arguments);
}

Result<std::vector<::mcp::McpResourceContent>> read_mcp_resource(const std::string& server, const std::string& uri) {
  return ::mcp::read_mcp_resource(server, uri);
}

// Absent arguments stay absent instead of becoming an empty map, so the MCP module can tell "none
// given" from "given but empty".
Result<std::vector<::mcp::McpPromptMessage>> get_mcp_prompt(const std::string& server, const std::string& name,
                                                            const std::optional<PromptArguments>& arguments) {
  std::optional<std::map<std::string, std::string>> values;
  if (arguments) values = arguments->values;
  return ::mcp::get_mcp_prompt(server, name, values);
}

}  // namespace
}  // namespace commands::mcp

namespace commands {

// Inside namespace commands the prefix mcp:: means commands::mcp, not the MCP module. The kind
// given to each row decides where its body runs, so a command that comes to need the manager's
// lock must leave Kind::sync, or it could stall the main thread behind a tool call.
void register_mcp_commands(CommandTable& table) {
  using namespace mcp;
  using D = database::Database;
  // Has a function of its own instead of a plain db_row because the env of each row must be masked
  // on the way out.
  table.add("get_mcp_servers", Kind::sync, handler(&mcp::get_mcp_servers, db));
  table.add("add_mcp_server", Kind::sync,
            db_row(&D::add_mcp_server, "Failed to add MCP server: ", arg<database::McpServerInput>("input")));
  // Likewise not a db_row: masks in the sent env must be turned back into stored values before the
  // write.
  table.add("update_mcp_server", Kind::sync,
            handler(&mcp::update_mcp_server, db, arg<int64_t>("id"), arg<database::McpServerInput>("input")));
  table.add("update_mcp_server_enabled", Kind::sync,
            db_row(&D::update_mcp_server_enabled, "Failed to update MCP server: ", arg<int64_t>("id"),
                   arg<bool>("enabled")));
  table.add("update_mcp_server_status", Kind::sync,
            db_row(&D::update_mcp_server_status, "Failed to update MCP server: ", arg<int64_t>("id"),
                   arg<std::string>("status")));
  // Everything below waits for MCP_MANAGER, which a tool call may hold for
  // up to its whole limit.
  table.add("delete_mcp_server", Kind::blocking, handler(&mcp::delete_mcp_server, db, arg<int64_t>("id")));
  // The handler also supplies `app`, which is handed through to the MCP module together with the
  // database.
  table.add("start_mcp_servers", Kind::async, handler(&mcp::start_mcp_servers, db, app));
  table.add("stop_mcp_servers", Kind::blocking, handler(&mcp::stop_mcp_servers));
  table.add("get_mcp_tools", Kind::blocking, handler(&mcp::get_mcp_tools));
  table.add("get_mcp_resources", Kind::blocking, handler(&mcp::get_mcp_resources));
  table.add("get_mcp_prompts", Kind::blocking, handler(&mcp::get_mcp_prompts));
  table.add("call_mcp_tool", Kind::blocking,
            handler(&mcp::call_mcp_tool, arg<std::string>("server"), arg<std::string>("toolName"),
                    arg<core::Json>("arguments")));
  table.add("read_mcp_resource", Kind::blocking,
            handler(&mcp::read_mcp_resource, arg<std::string>("server"), arg<std::string>("uri")));
  table.add("get_mcp_prompt", Kind::blocking,
            handler(&mcp::get_mcp_prompt, arg<std::string>("server"), arg<std::string>("promptName"),
                    opt<PromptArguments>("arguments")));
  register_install_commands(table);
}

}  // namespace commands
