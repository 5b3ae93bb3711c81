#pragma once
// For the peer programs: SIGINT and SIGTERM are taken by sigwait instead of
// ending the process, so the server can stop in order.
#include <pthread.h>

#include <csignal>

namespace testing_support {

// Call before any thread starts, so every thread inherits the mask.
inline sigset_t block_quit_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

inline void wait_for_quit_signal(const sigset_t& signals) {
  int sig = 0;
  sigwait(&signals, &sig);
}

}  // namespace testing_support
