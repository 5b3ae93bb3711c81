#include "lib/setup.h"

#include "lib/router.h"
#include "lib/tray.h"
#include "platform/shell.h"

namespace lib {

Status setup(Router& router, platform::Shell& shell) {
  (void)router;

  // 1-2. The database: Database::open; on an error the program stops with
  //      "Failed to initialize database" + the error. The shared handle then
  //      goes to router.set_database(db), before any command can run.
  // 3.   LOG_CENTER.set(a LogCenter over a copy of the handle).
  // 4.   init_default_data(router.database()).
  // 5.   SCHEDULER.set(a Scheduler over a copy of the handle).
  // 6-8. Background jobs on the runtime, not waited for: A the scheduler
  //      start; B after 500 ms start_enabled_mcp_servers(db, shell); C the
  //      vector store in shell.app_data_dir() with dimension 1536.

  // 9. The tray.
  return setup_tray(shell);
}

}  // namespace lib
