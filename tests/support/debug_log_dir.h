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

  // A log's text once every line given so far is in it: the message logs
  // are written behind.
  std::string text(core::DebugLog log) const {
    core::flush_debug_logs();
    return read_file(dir / core::debug_log_name(log));
  }
  // Removes a log's file once every line given so far is in it.
  void remove(core::DebugLog log) const {
    core::flush_debug_logs();
    std::error_code ec;
    std::filesystem::remove(dir / core::debug_log_name(log), ec);
  }

  const std::filesystem::path dir;
};

}  // namespace testing_support
