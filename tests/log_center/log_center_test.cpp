/*
 * Logs lines at different levels and checks two outcomes: the text on standard error and the row
 * that reaches the SQLite file. The in-process tests share a fixture that opens a database inside
 * a temporary home and reads rows back through it. The process-wide slot is tested with the free
 * logging functions, first empty and then filled. The writer's behaviour under a lock, at a normal
 * quit and at a kill is tested by reading the file itself or by running a helper program as a
 * child, so that its death does not end the tests.
 */
#include "log_center/log_center.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <sstream>

#include "core/process.h"
#include "database/database.h"
#include "support/sqlite_cli.h"
#include "support/temp_home.h"

namespace {

using log_center::LogCenter;
using log_center::LogSource;

// Run as a child process with three arguments: the database file, the number of lines and a mode,
// "quit" or "report".
const std::string kBurst = SORVANE_BINARY_DIR "/tests/log_burst";

// The home is declared before the database pointer, so it is built first and destroyed last. SetUp
// runs after both members exist, which means the database is opened with the temporary home
// already in place.
class LogCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::Database::open();
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = *opened;
  }
  // Rows come newest first, so front() is the latest line. The limit is 1000, and the size
  // comparisons below hold only while a test stores fewer rows than that.
  std::vector<database::LogEntry> rows() { return *db->get_logs(1000, std::nullopt, std::nullopt); }

  testing_support::TempHome home;
  std::shared_ptr<database::Database> db;
};

TEST_F(LogCenterTest, LinesAndRowsPerLevel) {
  struct Case {
    log_center::Level level;
    LogSource source;
    std::string message;
    std::string line;
    // No value means that the line is printed but must add no row.
    std::optional<std::string> stored_level;
  };
  // Level names are padded on the left to five characters, so " INFO" lines up with "ERROR". An
  // empty message still leaves the space after the brackets, and a line break inside a message is
  // passed on as it is.
  const Case cases[] = {
      {log_center::Level::info, LogSource::system, "", "[ INFO][system] \n", "info"},
      {log_center::Level::warn, LogSource::mcp, "slow", "[ WARN][mcp] slow\n", "warn"},
      {log_center::Level::error, LogSource::model_router, "坏了", "[ERROR][model_router] 坏了\n", "error"},
      {log_center::Level::debug, LogSource::task, "quiet", "[DEBUG][task] quiet\n", std::nullopt},
      {log_center::Level::info, LogSource::agent, "two\nlines", "[ INFO][agent] two\nlines\n", "info"},
  };
  LogCenter center(db);
  for (const auto& c : cases) {
    // The cases share one table, so each compares against the count just before its own line
    // instead of a fixed number.
    const size_t before = rows().size();
    // GoogleTest allows one standard error capture at a time. Each one has to be ended by
    // GetCapturedStderr before the next begins.
    testing::internal::CaptureStderr();
    center.log(c.level, c.source, c.message);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    auto now = rows();
    if (!c.stored_level) {
      EXPECT_EQ(now.size(), before);
      continue;
    }
    ASSERT_EQ(now.size(), before + 1);
    EXPECT_EQ(now.front().level, *c.stored_level);
    EXPECT_EQ(now.front().source, log_center::source_text(c.source));
    EXPECT_EQ(now.front().message, c.message);
  }
}

TEST_F(LogCenterTest, DebugIsStoredOnlyWithTheFlag) {
  LogCenter center(db, /*store_debug=*/true);
  testing::internal::CaptureStderr();
  center.debug(LogSource::task, "kept");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[DEBUG][task] kept\n");
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows().front().level, "debug");
}

TEST_F(LogCenterTest, FailedInsertIsIgnoredAfterTheLine) {
  // Without its table the insert has to fail, while the printed line must stay exactly the same.
  ASSERT_TRUE(db->execute_raw("DROP TABLE logs"));
  LogCenter center(db);
  testing::internal::CaptureStderr();
  center.error(LogSource::system, "still visible");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR][system] still visible\n");
}

TEST(LogSources, AllNineteenInOrder) {
  const char* expected[] = {"agent", "api",    "tool",       "scheduler", "brain",   "auto_run", "email",
                            "mcp",   "chat",   "skill",      "system",    "task",    "wechat",   "automation",
                            "config", "runtime", "vectordb", "search",    "model_router"};
  // The number is cast straight to the enum, so this pins both names and order. A source inserted
  // in the middle would shift every later name, and a new one at the end needs an entry in the
  // table too.
  for (int i = 0; i < log_center::kLogSourceCount; ++i) {
    EXPECT_EQ(log_center::source_text(static_cast<LogSource>(i)), expected[i]);
  }
}

// Runs last in its own process under ctest: the slot is process-wide.
TEST_F(LogCenterTest, SlotIsWriteOnceAndEmptyMeansStderrOnly) {
  testing::internal::CaptureStderr();
  log_center::log_info(LogSource::system, "before setup");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ INFO][system] before setup\n");
  EXPECT_TRUE(rows().empty());

  auto first = std::make_shared<LogCenter>(db);
  EXPECT_TRUE(log_center::LOG_CENTER.set(first));
  // The slot refuses a second center, and the pointer comparison below shows that the first one
  // stayed in place.
  EXPECT_FALSE(log_center::LOG_CENTER.set(std::make_shared<LogCenter>(nullptr)));
  EXPECT_EQ(log_center::LOG_CENTER.get(), first.get());
  testing::internal::CaptureStderr();
  log_center::log_warn(LogSource::config, "after setup");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ WARN][config] after setup\n");
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);  // the line written before setup never shows up
  EXPECT_EQ(stored.front().message, "after setup");
}

}  // namespace

namespace {

// The rows on disk as "id message" lines, read past the writer by the shell.
std::vector<std::string> stored_lines(const std::filesystem::path& file) {
  std::vector<std::string> out;
  // Joining id and message lets one comparison check both, for example "1 burst 1". A message with
  // a line break would come back as two entries, so callers log single lines.
  std::istringstream in(testing_support::sqlite_cli(file, "SELECT id || ' ' || message FROM logs ORDER BY id;"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Callers never wait for the disk: with the file locked by another
// connection every line still goes to standard error at once, and the rows
// follow in order once the lock is gone.
TEST_F(LogCenterTest, CallersDoNotWaitForTheDisk) {
  const auto file = home.config_dir() / "vantrel.db";
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  // EXCLUSIVE takes the lock at once instead of at the first write, so the log writer is shut out
  // before the first line is logged.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  LogCenter center(db);
  testing::internal::CaptureStderr();
  for (int i = 1; i <= 100; ++i) center.info(LogSource::task, "line " + std::to_string(i));
  // The capture is read while the lock is still held. After the COMMIT it would no longer prove
  // that the lines came out without the disk.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 100);
  EXPECT_TRUE(err.ends_with("[ INFO][task] line 100\n"));
  // The lock has to go before rows() is called, because that call waits for the very rows the lock
  // holds back.
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  // get_logs waits for everything logged before it.
  auto all = rows();
  ASSERT_EQ(all.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(all[static_cast<size_t>(99 - i)].message, "line " + std::to_string(i + 1));
}

TEST(LogWriter, ANormalQuitWritesEveryLineInOrder) {
  testing_support::TempHome home;
  // The child is handed a bare file path and no database was opened in this test, so the directory
  // is made here.
  std::filesystem::create_directories(home.config_dir());
  const auto file = home.config_dir() / "vantrel.db";
  auto run = core::process::run(
      {{kBurst, file.string(), "1000", "quit"}, core::process::current_environment(), std::nullopt},
      {.deadline = std::chrono::seconds(60), .stderr_cap = 0});
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->status.success()) << run->status.text();
  const auto lines = stored_lines(file);
  ASSERT_EQ(lines.size(), 1000u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Id and message number must agree on each row, so a lost, doubled or swapped line shows up at
    // its position.
    EXPECT_EQ(lines[i], std::to_string(i + 1) + " burst " + std::to_string(i + 1));
  }
}

// A SIGKILL in the middle of a burst loses only lines not yet written: what
// get_logs answered is there, the rows are an unbroken run from the first,
// and the file passes SQLite's integrity check.
TEST(LogWriter, AKillDuringABurstKeepsWhatWasReturned) {
  testing_support::TempHome home;
  std::filesystem::create_directories(home.config_dir());
  const auto file = home.config_dir() / "vantrel.db";
  // A million lines keep the child busy long after the five reports read below, so the kill lands
  // inside the burst.
  auto child = core::process::Child::start(
      {{kBurst, file.string(), "1000000", "report"}, core::process::current_environment(), std::nullopt}, {});
  ASSERT_TRUE(child) << child.error();
  std::vector<std::string> reported;
  while (reported.size() < 5) {
    auto line = child->read_line(std::chrono::seconds(30));
    // A timeout or the end of the output also ends read_line, and the test then stops here instead
    // of looping on.
    ASSERT_EQ(line.status, core::process::Line::Status::line) << line.text;
    reported.push_back(line.text);
  }
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  auto ended = child->stop({});
  // The signal proves that the child was cut off and did not finish by itself first.
  EXPECT_EQ(ended.signal(), SIGKILL) << ended.text();

  EXPECT_EQ(testing_support::sqlite_cli(file, "PRAGMA integrity_check;"), "ok\n");
  const auto lines = stored_lines(file);
  // An empty table would also count as an unbroken run, so a minimum number of rows is required.
  ASSERT_GE(lines.size(), 500u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i], std::to_string(i + 1) + " burst " + std::to_string(i + 1));
  }
  // Reports have the same "id message" form as stored_lines, so they can be looked up without
  // conversion.
  for (const auto& r : reported) EXPECT_NE(std::find(lines.begin(), lines.end(), r), lines.end()) << r;
}

}  // namespace
