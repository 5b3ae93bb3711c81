#pragma once
// Sets TZ for the scope (POSIX zone texts such as "CST-8" need no zone
// database). Not thread-safe: the C library reads TZ process-wide.
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace testing_support {

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace testing_support
