#pragma once
// The program's one DevTools client: a private headless Chromium driven over
// its DevTools protocol (JSON commands and events on one WebSocket).
//
// Browser::launch starts Chromium through the process layer with a fresh
// temporary profile, remote debugging on a port the browser picks (read back
// from the profile's DevToolsActivePort) and connects to it. Each Tab is a
// page target reached through its own session on that one connection.
//
// Every request (and the launch itself) is bounded by request_timeout; a
// browser that stops answering makes the request fail, and the connection is
// given up. Destroying a Tab closes it; destroying the Browser asks it to
// close, waits close_wait for it to exit, kills its process group when it
// does not, and removes the profile. No process is left behind on any path.
//
// Thread rules: a Browser and its tabs belong to one thread at a time and
// block it; use them on the blocking pool. Tabs keep the connection alive,
// but end them before their Browser.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace platform::devtools {

struct LaunchOptions {
  // Empty: the first of chromium, chromium-browser, google-chrome on PATH.
  std::string executable;
  bool headless = true;
  int width = 1280;
  int height = 800;
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds close_wait{std::chrono::seconds(5)};
  std::vector<std::string> extra_args;
};

struct Connection;

class Tab {
 public:
  ~Tab();
  Tab(const Tab&) = delete;
  Tab& operator=(const Tab&) = delete;

  // Starts loading the address; the browser's own error ("net::ERR_...")
  // when it cannot.
  Status navigate(const std::string& url);
  // Waits for the load event of the last navigation or reload.
  Status wait_for_navigation();
  // Evaluates an expression in the page: its value (null for undefined), or
  // the thrown exception's text.
  Result<core::Json> evaluate(const std::string& expression);
  Status reload(bool ignore_cache);

 private:
  friend class Browser;
  Tab(std::shared_ptr<Connection> connection, std::string target_id, std::string session_id);
  std::shared_ptr<Connection> connection_;
  std::string target_id_, session_id_;
  bool loaded_ = false;
};

class Browser {
 public:
  static Result<std::unique_ptr<Browser>> launch(const LaunchOptions& options);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  Result<std::unique_ptr<Tab>> new_tab();
  // The browser's process (also its process group).
  int pid() const;

  struct Impl;

 private:
  explicit Browser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Where launch would find Chromium, or why there is none.
Result<std::string> find_chromium(const std::string& configured);

}  // namespace platform::devtools
