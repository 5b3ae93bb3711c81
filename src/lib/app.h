#pragma once
// The process entry's body: builds the desktop application, installs the
// command router and the setup step, and runs the event loop on the main
// thread until the application ends.
//
// When the loop ends (the tray's "quit", the window closed, SIGTERM or
// SIGINT) the services' stop steps run and the process ends (lib/services.h);
// static destructors are not run. run() returns only when start-up fails,
// with the exit status to use.
namespace lib {
int run(int argc, char** argv);
}
