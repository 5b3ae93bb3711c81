#pragma once
// A private X server (Xvfb) for one test, on a free display number from
// this process's own block, stopped when the object goes.
#include <chrono>
#include <memory>
#include <string>

#include "core/process.h"

namespace testing_support {

class Xvfb {
 public:
  // Throws when the server does not come up within `limit`.
  explicit Xvfb(const std::string& screen = "1024x768x24", std::chrono::milliseconds limit = std::chrono::seconds(20));
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N"
  const std::string& display() const { return display_; }
  // For a failure message: whether the server still runs, and what it wrote.
  std::string state() const;

 private:
  std::unique_ptr<core::process::Child> child_;
  std::string display_;
};

}  // namespace testing_support
