#pragma once
// MCP servers, as far as start-up and the reset need them. No MCP client is
// built yet, so no server can run: starting the enabled servers fails with a
// plain message and stopping every running server has nothing to stop.
//
// Thread rules: both functions may be called from any thread;
// start_enabled_mcp_servers may block and belongs on the blocking pool.
#include <cstdint>
#include <memory>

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

}  // namespace mcp
