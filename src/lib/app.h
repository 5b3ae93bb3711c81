#pragma once
// The process entry's body: builds the desktop application, installs the
// command router and the setup step, and runs the event loop on the main
// thread until the application ends. Returns the exit status.
namespace lib {
int run(int argc, char** argv);
}
