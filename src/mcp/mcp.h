#pragma once
// MCP servers, as far as start-up, the reset, the client factory and the
// tool dispatcher need them. No MCP client is built yet, so no server can
// run: starting the enabled servers fails with a plain message, stopping
// every running server has nothing to stop, the list of running servers'
// tools is empty and every tool call answers the not-running text.
//
// Thread rules: every function may be called from any thread;
// start_enabled_mcp_servers and call_mcp_tool may block and belong on the
// blocking pool.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace database {
class Database;
}
namespace platform {
class AppHandle;
}

namespace mcp {

// The number of servers started, or why none could be.
Result<int64_t> start_enabled_mcp_servers(const std::shared_ptr<database::Database>& db,
                                          platform::AppHandle* app);

// Stops every running server and returns when all are stopped; never fails.
void stop_all_mcp_servers();

// One tool of a running server.
struct McpTool {
  std::string name;
  std::optional<std::string> description;
  core::Json input_schema;
};

// Every (server name, tool) pair of the running servers, in server order;
// empty while none runs.
std::vector<std::pair<std::string, McpTool>> get_mcp_tools();

// Calls one tool of a running server with its arguments unchanged and
// answers the tool's text; every failure, a server that is not running
// included, is an error text. Blocks until the server answers.
Result<std::string> call_mcp_tool(const std::string& server, const std::string& tool,
                                  const core::Json& arguments);

// The failure of a call to a server that is not running.
std::string mcp_server_not_running_text(std::string_view server);

}  // namespace mcp
