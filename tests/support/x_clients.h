#pragma once
// X programs from Debian (xclock, xev, openbox, xwininfo) run on a test's
// private display, with their standard output read line by line.
//
// A reader thread takes the output as it comes, so a client never waits on
// a full pipe: xev that cannot write does not handle its next events until
// the test reads, and by then the key codes they name may mean other
// characters.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"

namespace testing_support {

class XClient {
 public:
  // Throws when the program cannot be started. `env` entries (NAME=value)
  // are added to the program's own environment and DISPLAY.
  XClient(const std::string& display, std::vector<std::string> argv, std::vector<std::string> env = {});
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  // The next line of standard output within the limit, or none.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Lines until one contains the text (that one included); none at the limit.
  std::optional<std::string> line_with(const std::string& text,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));
  int pid() const;
  // Whether its standard output has ended, which it does when it exits.
  bool ended();
  // What it wrote to standard error so far (the first 4 KB).
  std::string errors() const;

 private:
  void drain();

  std::unique_ptr<core::process::Child> child_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> lines_;
  bool ended_ = false;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

// xwininfo's Absolute upper-left X/Y, Width, Height and Border width of the
// window named.
struct WinInfo {
  int x = 0, y = 0, width = 0, height = 0, border = 0;
};
std::optional<WinInfo> xwininfo(const std::string& display, const std::string& name);

// Waits until a top-level window of that WM_CLASS instance is viewable
// (and, with a window manager, listed by it).
bool wait_for_window(const std::string& display, const std::string& name,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));

// openbox on the display, waited for until the root names it as the window
// manager (_NET_SUPPORTING_WM_CHECK).
std::unique_ptr<XClient> start_openbox(const std::string& display);

}  // namespace testing_support
