// The shell tool: output rules, the cut, the ssh rewrites (through stand-in
// programs that print their arguments), limits and what is left behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "ai/shell_tool.h"
#include "support/temp_home.h"

namespace {

using ai::execute_shell_command;
using ai::ShellLimits;
using namespace std::chrono_literals;

// The note is added after the cut text and does not count towards the 4,000 bytes.
const std::string kCut = "...\n(输出过长，已截断)";

// Standard output comes first, and the "[stderr]: " label appears only when both streams have
// text. In the printf row the doubled backslash leaves \377 to the shell's printf, which writes
// the byte 0xFF; it comes back as U+FFFD.
TEST(ShellTool, OutputRules) {
  struct Case {
    const char* command;
    std::string expected;
  } cases[] = {
      {"printf out", "out"},
      {"printf err >&2", "err"},
      {"printf out; printf err >&2", "out\n[stderr]: err"},
      {"true", "(命令执行完成，无输出)"},
      {"exit 3", "(命令执行完成，无输出)"},  // the exit status is not reported
      {"printf 'a\\377b'", "a\uFFFDb"},
      {"head -c 10000 /dev/zero | tr '\\0' a", std::string(4000, 'a') + kCut},
      // 2,000 three-byte characters: the one starting at byte 3,999 is kept whole.
      {"yes 中 | head -n 2000 | tr -d '\\n'", [] {
         std::string s;
         // 1,333 characters fill 3,999 bytes; the next one begins below the limit and is kept,
         // giving 1,334 characters or 4,002 bytes.
         for (int i = 0; i < 1334; ++i) s += "中";
         return s + kCut;
       }()},
      // Reading standard input sees its end at once.
      {"cat; printf done", "done"},
  };
  for (const auto& c : cases) EXPECT_EQ(execute_shell_command(c.command), c.expected) << c.command;
}

TEST(ShellTool, CutCountsTheWholeText) {
  // A short standard output and a long standard error are cut together.
  const std::string err(5000, 'e');
  const std::string text = ai::shell_output_text("0123456789", err);
  // The 21 bytes are the ten digits, the line break and the ten bytes of "[stderr]: ", leaving
  // 3,979 for the error text.
  EXPECT_EQ(text, "0123456789\n[stderr]: " + std::string(4000 - 21, 'e') + kCut);
  // Exactly 4,000 bytes is not cut.
  EXPECT_EQ(ai::shell_output_text(std::string(4000, 'x'), ""), std::string(4000, 'x'));
  // Endless output keeps only the first bytes of each stream and still ends.
  const std::string endless = execute_shell_command("yes | head -c 10000000; yes e | head -c 10000000 >&2");
  // The output is pure ASCII, so the cut falls at exactly 4,000 bytes.
  EXPECT_EQ(endless.size(), 4000 + kCut.size());
  EXPECT_TRUE(endless.starts_with("y\ny\n"));
}

// Puts a directory with fake ssh, scp and sshpass in front of PATH, so that a rewritten command
// can be run and its final arguments read from its output without a network.
class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = testing_support::make_temp_dir("shell-bin");
    for (const char* name : {"ssh", "scp", "sshpass"}) {
      auto path = bin_ / name;
      // The stream is a temporary and closes at the end of the statement, so the script is
      // complete before it is made executable and run.
      std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\"\n";
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    // Kept for TearDown: the environment belongs to the whole process, and later tests need their
    // shell and tools back.
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(bin_);
  }
  std::filesystem::path bin_;
  std::string old_path_;
};

// Remote commands get the shorter limit of 30 s, others 60 s, judged by the first word, so "echo
// ssh host" is local. An option the user already gave is not added again. Behind sshpass,
// BatchMode is left out because it would switch off the password prompt that sshpass answers.
TEST_F(StandIns, RemoteCommandsAreRewritten) {
  struct Case {
    const char* command;
    const char* runs;  // what the stand-in printed
    long limit;
  } cases[] = {
      {"ls /", nullptr, 60},
      {"ssh host ls", "ssh -o BatchMode=yes -o ConnectTimeout=10 host ls", 30},
      {"  ssh host ls  ", "ssh -o BatchMode=yes -o ConnectTimeout=10 host ls", 30},
      {"ssh -o ConnectTimeout=3 host", "ssh -o BatchMode=yes -o ConnectTimeout=3 host", 30},
      {"scp a.txt host:/tmp", "scp -o BatchMode=yes -o ConnectTimeout=10 a.txt host:/tmp", 30},
      {"sshpass -p pw ssh user@h uptime", "sshpass -p pw ssh -o ConnectTimeout=10 user@h uptime", 30},
      {"sshpass -p pw scp f h:", "sshpass -p pw scp -o ConnectTimeout=10 f h:", 30},
      {"sshpass -p pw rsync a b", "sshpass -p pw rsync a b", 30},
      {"echo ssh host", nullptr, 60},
  };
  for (const auto& c : cases) {
    auto plan = ai::plan_shell_command(c.command);
    EXPECT_EQ(plan.limit.count(), c.limit) << c.command;
    // Without an expected output the command has to stay unchanged, and it is not run.
    if (!c.runs) {
      EXPECT_EQ(plan.command, c.command);
      continue;
    }
    EXPECT_EQ(execute_shell_command(c.command), std::string(c.runs) + "\n") << c.command;
  }
  // The second limit is the one for remote commands, so 3 s applies and not 10 s.
  EXPECT_EQ(ai::plan_shell_command("ssh h", ShellLimits{10s, 3s}).limit, 3s);
}

TEST_F(StandIns, PasswordsStayOutOfLogLines) {
  ::testing::internal::CaptureStderr();
  const std::string result = execute_shell_command("sshpass -p hunter2 ssh h ls");
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, "sshpass -p hunter2 ssh -o ConnectTimeout=10 h ls\n");
  EXPECT_EQ(lines.find("hunter2"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Final command (timeout=30s): sshpass -p ... ssh -o ConnectTimeout=10 h ls\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("[SSH] sshpass prefix detected, skipping BatchMode\n"), std::string::npos);
}

TEST_F(StandIns, NoShellIsAFailureText) {
  ::setenv("PATH", bin_.string().c_str(), 1);
  EXPECT_EQ(execute_shell_command("true"), "命令执行失败: No such file or directory");
}

// Polls up to 100 times, 20 ms apart, so a process gets about two seconds to disappear.
bool gone(int pid) {
  // A zombie waiting for init counts as gone: it runs nothing any more.
  for (int i = 0; i < 100; ++i) {
    // Signal 0 is not delivered; it only asks whether the process exists.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name in this line is in parentheses and may contain ")" itself, so the last one
    // is searched; the state letter stands two places after it.
    auto close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Gives 0 when the file is missing or holds no number. gone(0) then returns false, as signal 0 to
// the caller's own group succeeds, so an unwritten pid fails the test instead of passing it.
int read_pid(const std::filesystem::path& file) {
  int pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

// Three ways to overrun: a quiet command, a shell waiting for a background child, and endless
// output. Ending the shell alone would leave the child of the second one sleeping for 120 s.
TEST(ShellTool, TimeOutEndsTheWholeGroup) {
  auto dir = testing_support::make_temp_dir("shell-timeout");
  const std::string sh_pid = (dir / "sh").string(), child_pid = (dir / "child").string();
  const std::string timed_out = "命令执行超时（1秒），已终止。可能原因：命令需要交互输入或网络连接超时";
  const std::string commands[] = {
      "echo $$ > " + sh_pid + "; sleep 120",
      "echo $$ > " + sh_pid + "; sleep 120 & echo $! > " + child_pid + "; wait; echo",
      "echo $$ > " + sh_pid + "; yes",
  };
  for (const auto& command : commands) {
    // Only the second command writes this file; without the removal the third round would check
    // the pid left by the second.
    std::filesystem::remove(child_pid);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(execute_shell_command(command, ShellLimits{1s, 1s}), timed_out) << command;
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1s);
    // Far below the 120 s of the sleeps, so a call that waited for its children would be noticed.
    EXPECT_LT(took, 3s) << command;
    EXPECT_TRUE(gone(read_pid(sh_pid))) << command;
    if (std::filesystem::exists(child_pid)) EXPECT_TRUE(gone(read_pid(child_pid))) << command;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
