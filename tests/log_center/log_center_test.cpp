#include "log_center/log_center.h"

#include <gtest/gtest.h>

#include "database/database.h"
#include "support/temp_home.h"

namespace {

using log_center::LogCenter;
using log_center::LogSource;

class LogCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::Database::open();
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = *opened;
  }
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
    std::optional<std::string> stored_level;
  };
  const Case cases[] = {
      {log_center::Level::info, LogSource::system, "", "[ INFO][system] \n", "info"},
      {log_center::Level::warn, LogSource::mcp, "slow", "[ WARN][mcp] slow\n", "warn"},
      {log_center::Level::error, LogSource::model_router, "坏了", "[ERROR][model_router] 坏了\n", "error"},
      {log_center::Level::debug, LogSource::task, "quiet", "[DEBUG][task] quiet\n", std::nullopt},
      {log_center::Level::info, LogSource::agent, "two\nlines", "[ INFO][agent] two\nlines\n", "info"},
  };
  LogCenter center(db);
  for (const auto& c : cases) {
    const size_t before = rows().size();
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
