/*
 * Runs X programs as child processes on a given display and turns their output into something a
 * test can wait on. Each client has a reader thread that moves lines from the child into a queue,
 * and the waiting calls take them from there under a shared mutex and condition variable. The
 * window helpers instead poll, either with short-lived tools whose text they search or through the
 * desktop backend. Starting the window manager combines both: a long-lived client, repeated
 * property queries and throwaway probe windows.
 */
#include "support/x_clients.h"

#include <stdexcept>
#include <thread>

#include "platform/desktop.h"

namespace testing_support {

namespace {

using namespace std::chrono_literals;
namespace proc = core::process;

// The extra entries are applied after DISPLAY. Each is split at its first equals sign, so A=b=c
// sets A to b=c.
std::vector<std::string> env_for(const std::string& display, const std::vector<std::string>& extra) {
  auto env = proc::current_environment();
  proc::set_variable(env, "DISPLAY", display);
  for (const auto& e : extra) {
    const auto eq = e.find('=');
    proc::set_variable(env, e.substr(0, eq), e.substr(eq + 1));
  }
  return env;
}

// A run that gives no result yields an empty string, which the callers' searches treat as text not
// found, so polling simply goes on.
std::string run_text(const std::string& display, std::vector<std::string> argv) {
  proc::RunOptions options;
  options.deadline = 10s;
  argv.front() = "/usr/bin/" + argv.front();
  auto r = proc::run({std::move(argv), env_for(display, {}), std::nullopt}, options);
  return r ? r->out.bytes : std::string();
}

}  // namespace

XClient::XClient(const std::string& display, std::vector<std::string> argv, std::vector<std::string> env) {
  proc::ChildOptions options;
  options.stop = {std::chrono::milliseconds(0), std::chrono::milliseconds(2000)};
  options.stderr_cap = 4096;
  // Found on the system's PATH even when a test has put stand-ins first.
  if (argv.front().find('/') == std::string::npos) argv.front() = "/usr/bin/" + argv.front();
  // Copied before argv is moved into the child, because the error message below still needs it.
  const std::string program = argv.front();
  auto child = proc::Child::start({std::move(argv), env_for(display, env), std::nullopt}, options);
  if (!child) throw std::runtime_error("cannot start " + program + ": " + child.error());
  child_ = std::make_unique<proc::Child>(std::move(*child));
  // Started last, since drain() uses child_ from its first step.
  reader_ = std::thread([this] { drain(); });
}

XClient::~XClient() {
  // The flag must be set before the join. drain() looks at it between reads of at most 50 ms, so a
  // silent child does not hold up the join for long.
  stopping_ = true;
  reader_.join();
}

int XClient::pid() const { return child_->pid(); }

std::string XClient::errors() const { return child_->stderr_text().bytes; }

bool XClient::ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

void XClient::drain() {
  while (!stopping_) {
    // Read without the mutex, so line() and ended() are not blocked while the child is silent.
    auto l = child_->read_line(50ms);
    if (l.status == proc::Line::Status::timed_out) continue;
    std::lock_guard lock(mutex_);
    if (l.status == proc::Line::Status::line) {
      lines_.push_back(std::move(l.text));
    } else if (l.status == proc::Line::Status::end) {
      ended_ = true;
    }
    arrived_.notify_all();
    if (ended_) return;
  }
}

std::optional<std::string> XClient::line(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Queued lines are still handed out after the output has ended; none is returned early only once
  // the queue is empty too.
  if (!arrived_.wait_for(lock, limit, [&] { return !lines_.empty() || ended_; }) || lines_.empty()) {
    return std::nullopt;
  }
  std::string l = std::move(lines_.front());
  lines_.pop_front();
  return l;
}

// Lines that do not match are consumed and lost to later calls. The limit covers the whole search:
// with 10 s, a wrong line after 3 s leaves 7 s.
std::optional<std::string> XClient::line_with(const std::string& text, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto l = line(left);
    if (!l) return std::nullopt;
    if (l->find(text) != std::string::npos) return l;
  }
}

std::optional<WinInfo> xwininfo(const std::string& display, const std::string& name) {
  const std::string out = run_text(display, {"xwininfo", "-name", name});
  WinInfo w;
  int found = 0;
  auto read = [&](const char* key, int& v) {
    const auto at = out.find(key);
    if (at == std::string::npos) return;
    v = std::stoi(out.substr(at + std::char_traits<char>::length(key)));
    ++found;
  };
  read("Absolute upper-left X:", w.x);
  read("Absolute upper-left Y:", w.y);
  read("Width:", w.width);
  read("Height:", w.height);
  read("Border width:", w.border);
  // A partial answer counts as no window, so all five values must have been found.
  if (found != 5) return std::nullopt;
  return w;
}

bool wait_for_window(const std::string& display, const std::string& name, std::chrono::milliseconds limit) {
  auto backend = platform::desktop::x11_backend(display);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto capture = backend->open_capture();
    if (auto windows = capture->windows()) {
      for (const auto& w : *windows) {
        auto app = capture->application_name(w);
        if (app && *app == name && w.width > 0) return true;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::unique_ptr<XClient> start_openbox(const std::string& display) {
  auto wm = std::make_unique<XClient>(display, std::vector<std::string>{"openbox", "--sm-disable"});
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (run_text(display, {"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // openbox names itself on the root a moment before it takes over mapping,
  // and a window mapped in between is never managed. A probe window that
  // reaches its client list shows it is up; the list is empty again before
  // the test maps its own windows.
  auto listed = [&] { return run_text(display, {"xprop", "-root", "_NET_CLIENT_LIST"}).find("# 0x") != std::string::npos; };
  while (std::chrono::steady_clock::now() < until) {
    bool seen = false;
    {
      // The inner scope ends the probe before the wait for an empty list below.
      XClient probe(display, {"xev", "-name", "sorvane-wm-probe", "-geometry", "10x10+0+0"});
      const auto probe_until = std::min(until, std::chrono::steady_clock::now() + 2s);
      while (!(seen = listed()) && std::chrono::steady_clock::now() < probe_until) std::this_thread::sleep_for(50ms);
    }
    // The probe may have been mapped too early to be managed, so a new one is tried until the
    // shared 30 s run out.
    if (!seen) continue;
    while (listed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    if (!listed()) return wm;
  }
  throw std::runtime_error("openbox did not come up");
}

}  // namespace testing_support
