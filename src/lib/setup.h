#pragma once
// The one-time setup step. The shell calls it once on the main thread when
// the main loop is ready, after the window "main" has opened; an error it
// returns stops start-up.
//
// In this order it opens the database and registers the handle with the
// router (a failure stops the program with "Failed to initialize
// database"), sets LOG_CENTER, writes the default data, sets SCHEDULER,
// starts three background jobs without waiting for them (the scheduler, the
// enabled MCP servers after 500 ms, the vector store), and builds the tray.
// The steps before the tray join as their subsystems arrive; each one has its
// place marked in setup.cpp.
#include "core/result.h"

namespace platform {
class Shell;
}

namespace lib {

class Router;

Status setup(Router& router, platform::Shell& shell);

}  // namespace lib
