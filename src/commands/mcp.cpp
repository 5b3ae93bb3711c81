// MCP server commands that are one storage operation each. The commands that
// start, stop or talk to servers join this area with the MCP client.
// Synchronous; run on the main thread.
#include "commands/registry.h"
#include "database/database.h"

namespace commands::mcp {
namespace {

Status update_mcp_server_enabled(const DbHandle& db, int64_t id, bool enabled) {
  auto s = db->update_mcp_server_enabled(id, enabled);
  if (!s) return fail("Failed to update MCP server: " + s.error());
  return {};
}

}  // namespace
}  // namespace commands::mcp

namespace commands {

void register_mcp_commands(CommandTable& table) {
  using namespace mcp;
  table.add("update_mcp_server_enabled", Kind::sync,
            handler(&update_mcp_server_enabled, db, arg<int64_t>("id"), arg<bool>("enabled")));
}

}  // namespace commands
