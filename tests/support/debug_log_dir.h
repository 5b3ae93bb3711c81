// A fresh directory for the debug and setup log files while a test runs, so
// nothing lands in /tmp's shared files; put back and removed afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "core/debug_log.h"
#include "support/file_text.h"
#include "support/temp_home.h"

namespace testing_support {

class DebugLogDir {
 public:
  explicit DebugLogDir(const std::string& prefix) : dir(make_temp_dir(prefix)) { core::set_debug_log_dir(dir); }
  ~DebugLogDir() {
    core::flush_debug_logs();
    core::set_debug_log_dir({});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  DebugLogDir(const DebugLogDir&) = delete;
  DebugLogDir& operator=(const DebugLogDir&) = delete;

  // A log file's text, by its name, once every line given so far is in
  // it: the message logs are written behind.
  std::string text(const std::string& file) const {
    core::flush_debug_logs();
    return read_file(dir / file);
  }
  // Removes a log's file once every line given so far is in it.
  void remove(const std::string& file) const {
    core::flush_debug_logs();
    std::error_code ec;
    std::filesystem::remove(dir / file, ec);
  }

  const std::filesystem::path dir;
};

}  // namespace testing_support
