#pragma once
// Sends standard error to /dev/null while in scope (for benchmarks whose
// set-up prints diagnostics that would break their tables).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace testing_support {

class QuietStderr {
 public:
  QuietStderr() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

}  // namespace testing_support
