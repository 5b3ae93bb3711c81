#pragma once
// Marks of which lock guards what, for a reader and for Clang's
// -Wthread-safety. g++ ignores them (they expand to nothing there); under
// Clang they become its thread-safety attributes.
//
//   std::deque<Row> queue GUARDED_BY(mutex_);   read and written under mutex_
//   void committed(int pages) REQUIRES(lock);   called with lock held
//
// The analysis checks only locks whose type is marked as a capability, which
// libstdc++'s std::mutex is not: with it the marks are for the reader.
#if defined(__clang__)
#define SORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SORVANE_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) SORVANE_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) SORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
