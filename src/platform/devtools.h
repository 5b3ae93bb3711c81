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
// given up. The connection is the program's WebSocket client
// (core/websocket.h), on the shared runtime; the calls here wait for it.
//
// Browser and Tab are shared handles: a tab keeps its browser alive, and
// releasing the last handle of a browser asks it to close, waits close_wait
// for it to exit, kills its process group when it does not, and removes the
// profile. Releasing a tab closes it. No process is left behind on any path.
//
// Thread rules: a Browser and its tabs belong to one thread at a time and
// block it; use them on the blocking pool, never on a runtime thread.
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
class Tab;

class Browser {
 public:
  static Result<std::shared_ptr<Browser>> launch(const LaunchOptions& options);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  Result<std::shared_ptr<Tab>> new_tab();
  // The browser's process (also its process group).
  int pid() const;

  struct Impl;

 private:
  explicit Browser(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// One key event as the page should see it (Input.dispatchKeyEvent).
struct KeyEvent {
  std::string type;  // "keyDown", "keyUp", "rawKeyDown" or "char"
  std::string key;   // "Enter"
  std::string code;  // "Enter"
  std::string text;  // what the key types ("\r" for Enter); empty: nothing
  int windows_virtual_key_code = 0;
  int native_virtual_key_code = 0;
  int modifiers = 0;  // Alt 1, Ctrl 2, Meta 4, Shift 8
};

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
  // the thrown exception's text. With await_promise, a promise the
  // expression gives is awaited: its value, or the rejection's text.
  Result<core::Json> evaluate(const std::string& expression, bool await_promise = false);
  Status reload(bool ignore_cache);
  Status dispatch_key_event(const KeyEvent& event);

 private:
  friend class Browser;
  Tab(std::shared_ptr<Browser::Impl> browser, std::string target_id, std::string session_id);
  std::shared_ptr<Browser::Impl> browser_;
  std::string target_id_, session_id_;
};

// Where launch would find Chromium, or why there is none.
Result<std::string> find_chromium(const std::string& configured);

}  // namespace platform::devtools
