#pragma once
// Standard error sent to /dev/null: while a QuietStderr is in scope (for
// benchmarks whose set-up prints diagnostics that would break their
// tables), or for good with quiet_stderr_keeping_reports (for fuzz targets
// whose passes print a line per write), which still lets a sanitizer's
// report through.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

// Present only in a program built with a sanitizer.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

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

// A sanitizer whose log_path option names a file writes its reports there;
// the others are handed a copy of the real standard error first.
inline void quiet_stderr_keeping_reports() {
  std::fflush(stderr);
  bool to_file = false;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* options = std::getenv(name);
    to_file = to_file || (options && std::strstr(options, "log_path="));
  }
  if (__sanitizer_set_report_fd && !to_file) {
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(::dup(2))));
  }
  int null = ::open("/dev/null", O_WRONLY);
  if (null < 0) return;
  ::dup2(null, 2);
  ::close(null);
}

}  // namespace testing_support
