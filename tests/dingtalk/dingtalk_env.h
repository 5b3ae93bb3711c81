#pragma once
// What the DingTalk tests share: a fresh services set made current, a
// temporary home with its own debug-log directory (a setting of that set), the open platform pointed at a loopback DingTalk peer, and a
// few readers of what a run left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/debug_log.h"
#include "core/endpoints.h"
#include "core/services.h"
#include "dingtalk/dingtalk_client.h"
#include "support/file_text.h"
#include "support/debug_log_dir.h"
#include "support/dingtalk_peer.h"
#include "support/endpoint_env.h"
#include "support/temp_home.h"

namespace dingtalk_test {

using testing_support::read_file;

// Bytes that begin like a PNG file, `size` long.
inline std::string png_bytes(std::size_t size) {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  for (std::size_t i = bytes.size(); i < size; ++i) bytes += static_cast<char>('a' + i % 26);
  bytes.resize(size);
  return bytes;
}

class DingTalkEnv : public ::testing::Test {
 public:
  DingTalkEnv() {
    env.no_proxy().endpoint(core::kDingtalkApi, peer.origin());
  }

  dingtalk::DingTalkConfig config() const { return {peer.options().client_id, peer.options().client_secret}; }

  // The debug log's lines without their time stamps.
  std::vector<std::string> debug_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(debug_log.text("dingtalk_debug.log"));
    for (std::string line; std::getline(in, line);) {
      const auto close = line.find("] ");
      lines.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return lines;
  }

  // First, so that it outlives everything handed it.
  core::Services services;
  core::CurrentServices current{services};
  testing_support::TempHome home;
  testing_support::DingTalkPeer peer;
  testing_support::ScopedEnv env;
  testing_support::DebugLogDir debug_log{"dingtalk-log"};
  const std::filesystem::path& log_dir = debug_log.dir;
};

}  // namespace dingtalk_test
