#pragma once
// The "playwright" MCP server for tests, started in the process-wide manager
// under that name: the recording stand-in (tests/peers/playwright_stand_in.mjs)
// or the pinned real server on Debian's chromium, headless and isolated.
// The destructor stops the server.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace testing_support {

class PlaywrightPeer {
 public:
  enum class Kind { stand_in, real };
  // `dir` holds the record, the scripted answer and the real server's output.
  PlaywrightPeer(Kind kind, const std::filesystem::path& dir);
  ~PlaywrightPeer();
  PlaywrightPeer(const PlaywrightPeer&) = delete;
  PlaywrightPeer& operator=(const PlaywrightPeer&) = delete;

  // How the start went.
  const Status& started() const { return started_; }
  // Stand-in: every tools/call as {"tool", "arguments"}, in order.
  std::vector<nlohmann::json> calls() const;
  // Stand-in: per tool, a queue of replies taken one a call, each
  // {"text": ...}, {"error": ...} (an error answer) or {"hang": true};
  // a tool whose queue is empty answers as below.
  void script(const nlohmann::json& replies) const;
  // Stand-in: the text browser_run_code answers from now on.
  void answer_run_code(const std::string& text) const;

 private:
  std::filesystem::path dir_;
  Status started_;
};

}  // namespace testing_support
