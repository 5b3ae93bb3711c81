// MCP server commands that are one storage operation each. The commands that
// start, stop or talk to servers join this area with the MCP client.
// Synchronous; run on the main thread.
#include "commands/registry.h"
#include "database/database.h"

namespace commands {

void register_mcp_commands(CommandTable& table) {
  using D = database::Database;
  table.add("update_mcp_server_enabled", Kind::sync,
            db_row(&D::update_mcp_server_enabled, "Failed to update MCP server: ", arg<int64_t>("id"),
                   arg<bool>("enabled")));
}

}  // namespace commands
