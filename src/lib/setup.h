#pragma once
// The one-time setup step, in two parts. The shell runs setup_services once
// on a thread of its own when the main loop is ready, after the window
// "main" has opened, so that the page loads meanwhile; then setup_tray on
// the main thread. Invocations that arrive before both have run wait for
// them. An error either returns stops start-up.
//
// In this order they open the database and registers the handle with the
// router (a failure stops start-up with "Failed to initialize database: " +
// the error), registers the fold of its write-ahead log as a stop step
// (add_database_stop), sets LOG_CENTER, writes the default data, sets SCHEDULER,
// registers the stop of the MCP servers as a stop step, starts the
// background jobs without waiting for them (the scheduler start, 500 ms
// later the start of the enabled MCP servers, and the opening of the vector
// store), and builds the tray. The slots are those of the router's services
// set.
#include <memory>

#include "core/result.h"

namespace database {
class Database;
}
namespace platform {
class AppHandle;
class Shell;
}  // namespace platform

namespace lib {

class Router;

// Everything up to the tray: touches no window.
Status setup_services(Router& router, platform::AppHandle& app);

// The jobs of the setup step, started on the runtime and the blocking pool;
// their failures are only logged. SCHEDULER must be set before.
void start_background_jobs(const std::shared_ptr<database::Database>& db, platform::AppHandle& app);

}  // namespace lib
