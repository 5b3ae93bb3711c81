#include "mcp/mcp.h"

#include <nlohmann/json.hpp>

namespace mcp {

Result<int64_t> start_enabled_mcp_servers(const std::shared_ptr<database::Database>&, platform::AppHandle*) {
  return fail("no MCP client is built in this version, so MCP servers cannot be started");
}

void stop_all_mcp_servers() {
  // Nothing can be running without a client.
}

std::vector<std::pair<std::string, McpTool>> get_mcp_tools() { return {}; }

Result<std::string> call_mcp_tool(const std::string& server, const std::string&, const core::Json&) {
  return fail(mcp_server_not_running_text(server));
}

std::string mcp_server_not_running_text(std::string_view server) {
  return "MCP server '" + std::string(server) + "' not found or not running";
}

}  // namespace mcp
