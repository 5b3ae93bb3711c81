#pragma once
// The process entry's body: builds the desktop application, installs the
// command router and the setup step, and runs the event loop on the main
// thread until the application ends.
//
// When the loop ends (the tray's "quit", or the window closed) the process
// ends at once with the exit status: background work may still be running
// and nothing stops it first, so static destructors are not run. run()
// returns only when start-up fails, with the exit status to use.
namespace lib {
int run(int argc, char** argv);
}
