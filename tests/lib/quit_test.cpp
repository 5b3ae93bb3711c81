// The quit path in a program of its own (tests/support/quit_child_main.cpp):
// with two long-running children started through the process layer, one of
// which left a grandchild in a session of its own, SIGTERM, SIGINT and the
// tray's quit each end the program, and nothing it started is left running.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/process.h"

namespace {

namespace proc = core::process;
using namespace std::chrono_literals;

const std::string kHelper = SORVANE_BINARY_DIR "/tests/quit_child";

// Running, as opposed to gone or a zombie waiting for whoever inherited it.
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

struct Case {
  const char* what;
  int signal;  // 0: the tray's quit
  proc::ExitStatus expected;
};

TEST(Quit, EachWayEndsTheProgramAndEveryProcessItStarted) {
  const Case cases[] = {
      {"SIGTERM", SIGTERM, {proc::ExitStatus::Kind::signal, SIGTERM}},
      {"SIGINT", SIGINT, {proc::ExitStatus::Kind::signal, SIGINT}},
      {"the tray's quit", 0, {proc::ExitStatus::Kind::code, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto child = proc::Child::start({{kHelper}, proc::current_environment(), std::nullopt}, {.stderr_cap = 4096});
    ASSERT_TRUE(child) << child.error();
    proc::Line ready = child->read_line(30s);
    ASSERT_EQ(ready.status, proc::Line::Status::line) << child->stderr_text().bytes;
    std::istringstream in(ready.text);
    std::string word;
    std::vector<int> started;
    in >> word;
    ASSERT_EQ(word, "ready");
    for (int pid; in >> pid;) started.push_back(pid);
    ASSERT_EQ(started.size(), 3u) << ready.text;
    for (int pid : started) EXPECT_TRUE(running(pid)) << pid;

    if (c.signal) {
      ASSERT_EQ(::kill(child->pid(), c.signal), 0);
    } else {
      ASSERT_TRUE(child->write("quit\n", 1s));
    }
    std::optional<proc::ExitStatus> ended;
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!(ended = child->try_wait()) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(ended) << "the program did not end";
    EXPECT_EQ(*ended, c.expected) << ended->text() << "\n" << child->stderr_text().bytes;
    for (int pid : started) EXPECT_FALSE(running(pid)) << pid << " outlived the program";
  }
}

}  // namespace
