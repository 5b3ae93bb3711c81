// For the thread build only. g++ 12's ThreadSanitizer does not intercept
// pthread_mutex_clocklock, which std::timed_mutex::try_lock_until calls, so
// it never sees such a lock taken and reports its unlock as the unlock of
// an unlocked mutex. Linked into the program, this definition comes before
// the C library's and hands the wait to pthread_mutex_timedlock, which the
// sanitizer does intercept, with the deadline moved onto the real-time
// clock.
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <time.h>

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline) {
  struct timespec on_clock, real;
  if (clock_gettime(clock, &on_clock) != 0 || clock_gettime(CLOCK_REALTIME, &real) != 0) {
    return pthread_mutex_timedlock(mutex, deadline);
  }
  const int64_t second = 1000000000;
  const int64_t left = (int64_t)(deadline->tv_sec - on_clock.tv_sec) * second + (deadline->tv_nsec - on_clock.tv_nsec);
  const int64_t until = (int64_t)real.tv_sec * second + real.tv_nsec + left;
  const struct timespec moved = {.tv_sec = until / second, .tv_nsec = until % second};
  return pthread_mutex_timedlock(mutex, &moved);
}
