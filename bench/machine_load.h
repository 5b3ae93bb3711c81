#pragma once
// The machine's load, printed beside a table that sets our figures against
// a peer's: both sides move with it, and a ratio measured on a busy machine
// reads differently from one measured on an idle one.
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace bench_support {

inline void print_machine_load(const char* when = "") {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) {
    std::printf("machine load%s: unknown\n", when);
    return;
  }
  std::printf("machine load%s: %.2f %.2f %.2f (1, 5, 15 min averages) on %u cores\n", when, load[0], load[1],
              load[2], std::thread::hardware_concurrency());
}

}  // namespace bench_support
