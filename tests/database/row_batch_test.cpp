// A channel message's rows as one batch: written in one transaction, in
// order, with the batch's task found again by its end.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "database/db_test_util.h"
#include "database/row_batch.h"

namespace {

using database::LogLevel;
using database::RowBatch;

// A level is never a text in disguise: a swapped call does not compile.
static_assert(!std::is_convertible_v<const char*, LogLevel>);
static_assert(!std::is_convertible_v<std::string, LogLevel>);
static_assert(!std::is_constructible_v<LogLevel, std::string_view>);

struct Batch : ::testing::Test {
  dbtest::Fresh fresh;
  database::Database& db = *fresh.db;
  // "level source message" of the rows, oldest first.
  std::string logs() { return fresh.cli("SELECT level || ' ' || source || ' ' || message FROM logs ORDER BY id;"); }
  std::string tasks() {
    return fresh.cli("SELECT task_type || '|' || name || '|' || status || '|' || ifnull(result, '-') || '|' || "
                     "ifnull(error, '-') FROM tasks ORDER BY id;");
  }
};

TEST_F(Batch, RowsGoInTheirOrderAndTheEndFindsTheTaskOfAnEarlierWrite) {
  RowBatch rows("custom_channel");
  rows.log(LogLevel::info, "custom_channel", "收到消息");
  rows.start_task("custom_channel", "自定义通道: hi");
  rows.chat("s", "user", "hi");
  ASSERT_TRUE(db.write(rows));
  EXPECT_TRUE(rows.empty());
  ASSERT_TRUE(rows.task_id());
  EXPECT_EQ(tasks(), "custom_channel|自定义通道: hi|running|-|-\n");

  rows.log(LogLevel::debug, "api", "调用 OpenAI API...");
  rows.end_task(false, "好");
  ASSERT_TRUE(db.write(rows));
  EXPECT_EQ(logs(), "info custom_channel 收到消息\ndebug api 调用 OpenAI API...\n");
  EXPECT_EQ(tasks(), "custom_channel|自定义通道: hi|completed|好|-\n");
  EXPECT_EQ(fresh.cli("SELECT session_id || ' ' || role || ' ' || content FROM chat_messages;"), "s user hi\n");

  // A task and its end in one write; an empty batch writes nothing.
  RowBatch failed;
  failed.start_task("dingtalk", "钉钉消息: x");
  failed.end_task(true, "AI 未启用");
  ASSERT_TRUE(db.write(failed));
  ASSERT_TRUE(db.write(failed));
  EXPECT_EQ(tasks(), "custom_channel|自定义通道: hi|completed|好|-\ndingtalk|钉钉消息: x|error|-|AI 未启用\n");
}

// A refused row is left out and answered; one that ends the transaction has
// every row written on its own. Either way the others are stored once.
TEST_F(Batch, ARefusedRowCostsOnlyItself) {
  struct Case {
    const char* trigger;
    const char* tasks;
  } cases[] = {
      {"BEFORE INSERT ON tasks BEGIN SELECT RAISE(ABORT, 'no tasks'); END", ""},
      {"BEFORE INSERT ON tasks BEGIN SELECT RAISE(ROLLBACK, 'no tasks'); END", ""},
      {"BEFORE UPDATE ON tasks BEGIN SELECT RAISE(ROLLBACK, 'no end'); END", "t|n|running|-|-\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    fresh.cli("DELETE FROM logs; DELETE FROM tasks;");
    fresh.cli(std::string("CREATE TRIGGER refuse ") + c.trigger + ";");
    RowBatch rows;
    rows.log(LogLevel::info, "s", "before");
    rows.start_task("t", "n");
    rows.end_task(false, "done");
    rows.log(LogLevel::info, "s", "after");
    const Status s = db.write(rows);
    fresh.cli("DROP TRIGGER refuse;");
    EXPECT_FALSE(s);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(logs(), "info s before\ninfo s after\n");
    EXPECT_EQ(tasks(), c.tasks);
  }
}

TEST(LogLevel, TheNamedLevelsAndAnyOtherTextAreStoredAsTheyRead) {
  dbtest::Fresh fresh;
  for (const auto& [level, text] : {std::pair{LogLevel(LogLevel::debug), "debug"},
                                    {LogLevel(LogLevel::info), "info"},
                                    {LogLevel(LogLevel::warn), "warn"},
                                    {LogLevel(LogLevel::error), "error"},
                                    {LogLevel::from_text("NOTICE"), "NOTICE"}}) {
    EXPECT_EQ(level.text(), text);
    database::log_row(fresh.db, level, "src", "m");
  }
  database::log_row(nullptr, LogLevel::info, "src", "nowhere");
  EXPECT_EQ(fresh.cli("SELECT group_concat(level, ',') FROM logs WHERE source = 'src';"),
            "debug,info,warn,error,NOTICE\n");
}

}  // namespace
