#include "support/playwright_peer.h"

#include <fstream>

#include "database/database.h"
#include "mcp/mcp.h"

namespace testing_support {

namespace {

const std::filesystem::path kPeers = std::filesystem::path(SORVANE_SOURCE_DIR) / "tests/peers";

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace

PlaywrightPeer::PlaywrightPeer(Kind kind, const std::filesystem::path& dir) : dir_(dir) {
  std::filesystem::create_directories(dir_);
  std::string args;
  if (kind == Kind::stand_in) {
    // These three names must match the ones calls(), answer_run_code() and script() open.
    args = quoted(kPeers / "playwright_stand_in.mjs") + " " + quoted(dir_ / "calls.jsonl") + " " +
           quoted(dir_ / "run_code_answer.txt") + " " + quoted(dir_ / "replies.json");
  } else {
    // Its own browser download is not possible here: Debian's chromium, and
    // no sandbox because the tests run as root.
    args = quoted(kPeers / "node_modules/@playwright/mcp/cli.js") +
           " --headless --isolated --no-sandbox --executable-path /usr/bin/chromium --output-dir " +
           quoted(dir_ / "output");
  }
  auto guard = mcp::lock_mcp_manager();
  if (!guard) {
    started_ = fail(guard.error());
    return;
  }
  started_ = (*guard)->start_server(
      {.name = "playwright", .server_type = "stdio", .command = "node", .args = args}, std::nullopt);
}

PlaywrightPeer::~PlaywrightPeer() {
  // Stops by name, whatever started() says; if the lock can't be had, nothing is stopped.
  if (auto guard = mcp::lock_mcp_manager()) (*guard)->stop_server("playwright");
}

// Reads the record afresh on each call. A missing file gives an empty list; a line that isn't
// whole JSON throws.
std::vector<nlohmann::json> PlaywrightPeer::calls() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ / "calls.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Replaces the whole file, so replies from an earlier call that are not repeated here are gone
// from it.
void PlaywrightPeer::script(const nlohmann::json& replies) const {
  std::ofstream(dir_ / "replies.json", std::ios::binary) << replies.dump();
}

void PlaywrightPeer::answer_run_code(const std::string& text) const {
  std::ofstream(dir_ / "run_code_answer.txt", std::ios::binary) << text;
}

}  // namespace testing_support
