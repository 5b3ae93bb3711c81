/*
 * Passes the command line to lib::run and returns its exit code.
 */
#include "lib/app.h"

int main(int argc, char** argv) { return lib::run(argc, argv); }
