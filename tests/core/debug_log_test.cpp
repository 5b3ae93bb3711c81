// The channels' per-line debug logs: line forms, private files, links and
// foreign files left alone, and whole lines under concurrent writers.
#include "core/debug_log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/scoped_env.h"
#include "support/scoped_tz.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::DebugLog;

// Logs of both kinds, named as a channel names its own.
const DebugLog kFrames{"frames_debug.log", DebugLog::Kind::messages};
const DebugLog kPage{"page_debug.log", DebugLog::Kind::messages};
const DebugLog kRun{"run_setup.log", DebugLog::Kind::run};
const DebugLog kOtherRun{"other_setup.log", DebugLog::Kind::run};

// Each first waits for the lines given so far: the message logs are
// written behind.
std::string read_all(const fs::path& p) {
  core::flush_debug_logs();
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

unsigned mode_of(const fs::path& p) {
  core::flush_debug_logs();
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Each test writes into a directory of its own.
struct LogDir {
  LogDir() : dir(testing_support::make_temp_dir("debuglog")) { core::set_debug_log_dir(dir); }
  ~LogDir() {
    core::flush_debug_logs();
    core::set_debug_log_dir({});
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path path(DebugLog log) const { return dir / log.name; }
  fs::path dir;
};

TEST(DebugLog, LinesCarryTheirLogsTimeFormAndNewFilesArePrivate) {
  LogDir logs;
  testing_support::ScopedTz tz("CST-8");
  core::ManualClock clock;  // 2026-01-01T00:00:00Z, 08:00 in CST-8
  const mode_t old_mask = ::umask(0);
  clock.advance(3'723'045ms);  // 1 h 2 min 3.045 s
  struct Case {
    DebugLog log;
    const char* name;
    const char* line;
  } cases[] = {
      {kFrames, "frames_debug.log", "[09:02:03.045] [DingTalk] 收到 Ping, 已回复 Pong\n"},
      {kPage, "page_debug.log", "[09:02:03.045] [DingTalk] 收到 Ping, 已回复 Pong\n"},
      {kRun, "run_setup.log", "[09:02:03] [DingTalk] 收到 Ping, 已回复 Pong\n"},
      {kOtherRun, "other_setup.log", "[09:02:03] [DingTalk] 收到 Ping, 已回复 Pong\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::debug_log_path(c.log), logs.dir / c.name);
    core::debug_log_line(c.log, "[DingTalk] 收到 Ping, 已回复 Pong", clock);
    EXPECT_EQ(read_all(logs.path(c.log)), c.line) << c.name;
    EXPECT_EQ(mode_of(logs.path(c.log)), 0600u) << c.name << ": made private even with an empty umask";
  }
  ::umask(old_mask);

  // Appended, never rewritten; a clear empties the file for the next run.
  core::debug_log_line(kOtherRun, "=== 开始飞书一键配置 ===", clock);
  EXPECT_EQ(read_all(logs.path(kOtherRun)),
            "[09:02:03] [DingTalk] 收到 Ping, 已回复 Pong\n[09:02:03] === 开始飞书一键配置 ===\n");
  core::clear_debug_log(kOtherRun);
  EXPECT_EQ(read_all(logs.path(kOtherRun)), "");
  core::debug_log_line(kFrames, "given before the clear");
  core::clear_debug_log(kFrames);
  EXPECT_EQ(read_all(logs.path(kFrames)), "") << "a line still on its way is emptied too";
  fs::remove(logs.path(kRun));
  core::clear_debug_log(kRun);
  EXPECT_TRUE(fs::exists(logs.path(kRun))) << "a clear makes a missing file";
  EXPECT_EQ(mode_of(logs.path(kRun)), 0600u);

  EXPECT_EQ(core::debug_log_dir(), logs.dir);
  core::set_debug_log_dir({});
  EXPECT_EQ(core::debug_log_path(kFrames), fs::path("/tmp/frames_debug.log"));
}

TEST(DebugLog, AnOlderWorldReadableFileOfOursIsNarrowed) {
  LogDir logs;
  const fs::path p = logs.path(kPage);
  write_text(p, "earlier\n");
  ::chmod(p.c_str(), 0644);
  core::debug_log_line(kPage, "next");
  EXPECT_EQ(mode_of(p), 0600u);
  const std::string text = read_all(p);
  EXPECT_TRUE(text.starts_with("earlier\n[")) << text;
  EXPECT_TRUE(text.ends_with("] next\n")) << text;
}

TEST(DebugLog, ALinkAtTheNameIsNotFollowed) {
  LogDir logs;
  const fs::path target = logs.dir / "elsewhere.txt";
  write_text(target, "keep me\n");
  ::chmod(target.c_str(), 0644);
  const fs::path dangling = logs.dir / "would-be-made";
  fs::create_symlink(target, logs.path(kFrames));
  fs::create_symlink(dangling, logs.path(kRun));

  core::debug_log_line(kFrames, "https://oapi.example/robot/sendBySession?session=s");
  core::clear_debug_log(kFrames);
  core::debug_log_line(kRun, "line");
  core::clear_debug_log(kRun);

  EXPECT_EQ(read_all(target), "keep me\n");
  EXPECT_EQ(mode_of(target), 0644u) << "the target's mode is untouched too";
  EXPECT_FALSE(fs::exists(dangling)) << "nothing is made where a dangling link points";
  EXPECT_TRUE(fs::is_symlink(logs.path(kFrames)));
}

TEST(DebugLog, AFileAnotherUserOwnsIsSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  LogDir logs;
  const fs::path p = logs.path(kOtherRun);
  write_text(p, "theirs\n");
  ::chmod(p.c_str(), 0666);
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  core::debug_log_line(kOtherRun, "secret text");
  core::clear_debug_log(kOtherRun);
  EXPECT_EQ(read_all(p), "theirs\n");
  EXPECT_EQ(mode_of(p), 0666u) << "their file keeps its mode";
}

TEST(DebugLog, SomethingOtherThanAFileIsSkippedWithoutWaiting) {
  LogDir logs;
  const fs::path fifo = logs.path(kPage);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  core::debug_log_line(kPage, "no reader is waiting");  // would block without one
  fs::create_directory(logs.path(kFrames));
  core::debug_log_line(kFrames, "a directory");
  EXPECT_TRUE(fs::is_directory(logs.path(kFrames)));

  core::set_debug_log_dir(logs.dir / "missing");
  core::debug_log_line(kFrames, "lost");  // only the line is lost
  EXPECT_FALSE(fs::exists(logs.dir / "missing"));
}

// The file stays open between lines, yet a file removed, moved or replaced
// by a link meanwhile is never written through the old handle.
TEST(DebugLog, TheHeldFileFollowsTheName) {
  LogDir logs;
  const fs::path p = logs.path(kFrames);
  core::debug_log_line(kFrames, "first");

  core::flush_debug_logs();
  fs::remove(p);
  core::debug_log_line(kFrames, "after removal");
  const std::string anew = read_all(p);
  EXPECT_TRUE(anew.ends_with("] after removal\n")) << "made anew";
  EXPECT_EQ(std::count(anew.begin(), anew.end(), '\n'), 1);
  EXPECT_EQ(mode_of(p), 0600u);

  const fs::path moved = logs.dir / "moved.log";
  fs::rename(p, moved);
  core::debug_log_line(kFrames, "after move");
  EXPECT_TRUE(read_all(moved).ends_with("] after removal\n")) << "the moved file gets nothing more";
  EXPECT_TRUE(read_all(p).ends_with("] after move\n"));

  const fs::path target = logs.dir / "elsewhere.txt";
  write_text(target, "keep me\n");
  fs::remove(p);
  fs::create_symlink(target, p);
  core::debug_log_line(kFrames, "through a link");
  core::clear_debug_log(kFrames);
  EXPECT_EQ(read_all(target), "keep me\n");

  // Another directory is another file.
  fs::remove(p);
  core::debug_log_line(kFrames, "here");
  const fs::path other = testing_support::make_temp_dir("debuglog-other");
  core::set_debug_log_dir(other);
  core::debug_log_line(kFrames, "there");
  EXPECT_TRUE(read_all(other / "frames_debug.log").ends_with("] there\n"));
  EXPECT_TRUE(read_all(p).ends_with("] here\n"));
  fs::remove_all(other);
}

// A file never grows past the cap: it is emptied before the line that would
// cross it, keeps its name and mode, and holds whole lines only.
TEST(DebugLog, AFileIsEmptiedAtTheCap) {
  LogDir logs;
  core::set_debug_log_cap(1000);
  const fs::path p = logs.path(kPage);
  write_text(p, std::string(990, 'x') + "\n");  // left by an earlier run
  std::size_t largest = 0;
  for (int i = 0; i < 100; ++i) {
    core::debug_log_line(kPage, "line " + std::to_string(i) + " " + std::string(40, '.'));
    core::flush_debug_logs();
    largest = std::max<std::size_t>(largest, fs::file_size(p));
  }
  core::set_debug_log_cap(core::kDebugLogCap);
  EXPECT_LE(largest, 1000u);
  EXPECT_EQ(mode_of(p), 0600u);
  const std::string text = read_all(p);
  EXPECT_TRUE(text.starts_with("[")) << text;
  EXPECT_TRUE(text.ends_with("] line 99 " + std::string(40, '.') + "\n")) << text;
  EXPECT_EQ(text.find('x'), std::string::npos);

  // Lines that gather for the writer are held to the cap call by call too.
  core::set_debug_log_cap(1000);
  for (int i = 100; i < 200; ++i) {
    core::debug_log_line(kPage, "line " + std::to_string(i) + " " + std::string(40, '.'));
  }
  const std::string gathered = read_all(p);
  core::set_debug_log_cap(core::kDebugLogCap);
  EXPECT_LE(gathered.size(), 1000u);
  EXPECT_TRUE(gathered.starts_with("[")) << gathered;
  EXPECT_TRUE(gathered.ends_with("] line 199 " + std::string(40, '.') + "\n")) << gathered;
  EXPECT_EQ(core::kDebugLogCap, 10u * 1024 * 1024);
}

// Two lines written together read as the two lines written one by one, in
// the file and on standard error, and at the cap the pair is kept whole.
TEST(DebugLog, TwoLinesTogetherAreTheTwoLines) {
  LogDir logs;
  testing_support::ScopedTz tz("CST-8");
  core::ManualClock clock;
  clock.advance(3'723'045ms);
  const std::string first = "[DingTalk] 收到WS消息: {\"type\":\"CALLBACK\"}", second = "[DingTalk] 收到回调: topic=t, id=c-1";
  testing::internal::CaptureStderr();
  core::debug_log_both(kFrames, first, second, clock);
  core::debug_log_both(kFrames, first, clock);
  core::debug_log_both(kFrames, second, clock);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, first + "\n" + second + "\n" + first + "\n" + second + "\n");
  const std::string pair = "[09:02:03.045] " + first + "\n[09:02:03.045] " + second + "\n";
  const fs::path p = logs.path(kFrames);
  EXPECT_EQ(read_all(p), pair + pair);

  core::set_debug_log_cap(pair.size() * 2 + pair.size() / 2);
  testing::internal::CaptureStderr();
  core::debug_log_both(kFrames, first, second, clock);
  (void)testing::internal::GetCapturedStderr();
  core::set_debug_log_cap(core::kDebugLogCap);
  EXPECT_EQ(read_all(p), pair);
}

// Each end-to-end test's program gets its own directory through the
// environment; a directory set in the program wins, and a relative one in
// the environment is ignored.
TEST(DebugLog, TheEnvironmentCanNameTheDirectory) {
  const fs::path dir = testing_support::make_temp_dir("debuglog-env");
  testing_support::EnvGuard env;
  struct Case {
    std::optional<std::string> variable;
    fs::path expected;
  } cases[] = {
      {std::nullopt, "/tmp"},
      {dir.string(), dir},
      {"", "/tmp"},
      {"relative/dir", "/tmp"},
  };
  for (const auto& c : cases) {
    env.set(core::kDebugLogDirVariable, c.variable);
    EXPECT_EQ(core::debug_log_dir(), c.expected) << c.variable.value_or("(unset)");
  }
  env.set(core::kDebugLogDirVariable, dir.string());
  core::debug_log_line(kOtherRun, "in the environment's directory");
  EXPECT_TRUE(read_all(dir / "other_setup.log").ends_with("] in the environment's directory\n"));
  {
    LogDir logs;
    EXPECT_EQ(core::debug_log_dir(), logs.dir);
  }
  fs::remove_all(dir);
}

TEST(DebugLog, ConcurrentWritersLeaveWholeLinesOnly) {
  LogDir logs;
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Long enough that a split write would show.
      const std::string filler(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        core::debug_log_line(kFrames, std::to_string(t) + ":" + std::to_string(i) + ":" + filler);
      }
    });
  }
  for (auto& w : writers) w.join();

  std::istringstream in(read_all(logs.path(kFrames)));
  std::set<std::string> seen;
  std::string line;
  std::size_t count = 0;
  while (std::getline(in, line)) {
    ++count;
    // "[HH:MM:SS.mmm] t:i:" and 300 of the thread's letter.
    ASSERT_GE(line.size(), 15u) << line;
    ASSERT_EQ(line.substr(0, 1), "[");
    ASSERT_EQ(line.substr(13, 2), "] ") << line;
    const std::string body = line.substr(15);
    const auto first = body.find(':');
    const auto second = body.find(':', first + 1);
    ASSERT_NE(second, std::string::npos) << line;
    const int t = std::stoi(body.substr(0, first));
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(body.substr(second + 1), std::string(300, static_cast<char>('a' + t))) << line;
    seen.insert(body.substr(0, second));
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines)) << "every line once";
}

}  // namespace
