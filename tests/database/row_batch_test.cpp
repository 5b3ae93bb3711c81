// A channel message's rows as one batch: written in one transaction, in
// order, with the batch's task found again by its end; kept and written
// later while another program holds the write lock or the disk is full,
// and what cannot be stored said once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <type_traits>
#include <vector>

#include "core/clock.h"
#include "core/guarded.h"
#include "core/services.h"
#include "database/db_test_util.h"
#include "database/row_batch.h"
#include "support/eventually.h"
#include "support/sqlite_cli.h"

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

// ---- Kept rows ---------------------------------------------------------------

using namespace std::chrono_literals;

// A database that cannot take a batch now, for each of the two reasons:
// another connection holds the write lock, or the file may not grow (the
// connection's page limit, SQLite's own "database or disk is full").
enum class Unable { locked, full };

struct Kept : ::testing::Test {
  core::Services services;
  core::CurrentServices current{services};
  // The clock and what is told outlive the database's writer.
  core::ManualClock clock;
  std::mutex said_mutex;
  std::vector<std::string> said;  // the text, with " (ended)" for the end of a loss
  bool said_on_writing_thread = false;
  const std::thread::id writing = std::this_thread::get_id();
  // Read when the database opens, so set before it.
  bool limits_set = [] {
    database::set_kept_row_limits({.busy_wait = 10ms, .retry_pause = 10ms, .kept_for = 60s, .most_rows = 20});
    return true;
  }();
  dbtest::Fresh fresh;
  database::Database& db = *fresh.db;
  std::optional<testing_support::HeldWriteLock> holder;

  Kept() {
    db.use_clock(clock);
    db.on_unstored("custom_channel", [this](const database::Unstored& news) {
      std::lock_guard lock(said_mutex);
      said.push_back(news.text + (news.ended ? " (ended)" : ""));
      if (std::this_thread::get_id() == writing) said_on_writing_thread = true;
    });
  }
  std::vector<std::string> told() {
    std::lock_guard lock(said_mutex);
    return said;
  }

  void make_unable(Unable why) {
    if (why == Unable::locked) {
      holder.emplace(fresh.file);
    } else {
      const int64_t pages = dbtest::must(db.query_scalar("PRAGMA page_count"));
      dbtest::must(db.query_scalar("PRAGMA max_page_count = " + std::to_string(pages)));
    }
  }
  void make_able(Unable why) {
    if (why == Unable::locked) {
      holder.reset();
    } else {
      dbtest::must(db.query_scalar("PRAGMA max_page_count = 1000000"));
    }
  }
  // A row too big for the pages there are: a full file cannot take it.
  static std::string big(std::string_view head) { return std::string(head) + std::string(6000, '.'); }
  std::string logs() { return fresh.cli("SELECT substr(message, 1, 8) FROM logs WHERE source = 's' ORDER BY id;"); }
  bool written(std::size_t rows) {
    return testing_support::eventually([&] { return db.kept().rows == 0 && dbtest::lines(logs()).size() == rows; });
  }
};

class KeptWhile : public Kept, public ::testing::WithParamInterface<Unable> {};

// The message's first rows stay in its batch while the database cannot take
// them; the rest joins them, and the whole is kept at the end and written,
// in order, by the database's writer once it can. The task's end finds its
// row. Nothing was lost, so nothing is said.
TEST_P(KeptWhile, AMessagesRowsAreWrittenInOrderOnceTheDatabaseCanTakeThem) {
  make_unable(GetParam());
  RowBatch first("custom_channel");
  first.log(LogLevel::info, "s", big("arrived"));
  first.start_task("custom_channel", "自定义通道: hi");
  EXPECT_FALSE(db.write(first, {.keep = false}));
  EXPECT_EQ(first.rows().size(), 2u) << "left for the next write";
  EXPECT_EQ(db.kept().rows, 0u);

  first.log(LogLevel::info, "s", big("answered"));
  first.end_task(false, "好");
  const Status s = db.write(first);
  ASSERT_FALSE(s);
  EXPECT_TRUE(first.empty());
  // A later batch goes behind it untried.
  RowBatch second("custom_channel");
  second.log(LogLevel::info, "s", "replied");
  EXPECT_EQ(db.write(second).error(), s.error());
  EXPECT_EQ(db.kept().rows, 5u);
  EXPECT_EQ(logs(), "");
  // The writer tries meanwhile, and its failure is readable.
  ASSERT_TRUE(testing_support::eventually([&] { return db.kept().failure == s.error(); }));

  make_able(GetParam());
  ASSERT_TRUE(written(3)) << logs();
  EXPECT_EQ(logs(), "arrived.\nanswered\nreplied\n");
  EXPECT_EQ(fresh.cli("SELECT name || '|' || status || '|' || result FROM tasks;"), "自定义通道: hi|completed|好\n");
  EXPECT_TRUE(told().empty());
}

INSTANTIATE_TEST_SUITE_P(Unable, KeptWhile, ::testing::Values(Unable::locked, Unable::full),
                         [](const auto& info) { return info.param == Unable::locked ? "Locked" : "Full"; });

// A single row (log_row) and the log centre's rows (add_logs) are batches
// too: kept rather than dropped after the busy wait.
TEST_F(Kept, SingleRowsAndTheLogCentresRowsAreKeptToo) {
  make_unable(Unable::locked);
  database::log_row(fresh.db, LogLevel::warn, "s", "single");
  const database::Database::NewLog centre[] = {{LogLevel::info, "s", "centre"}};
  EXPECT_EQ(db.add_logs(centre).error(), "database is locked");
  EXPECT_EQ(db.kept().rows, 2u);
  make_able(Unable::locked);
  ASSERT_TRUE(written(2));
  EXPECT_EQ(fresh.cli("SELECT level || ' ' || message FROM logs WHERE source = 's' ORDER BY id;"),
            "warn single\ninfo centre\n");
}

TEST_F(Kept, TheErrorsSayWhy) {
  make_unable(Unable::locked);
  RowBatch rows;
  rows.log(LogLevel::info, "s", "x");
  EXPECT_EQ(db.write(rows, {.keep = false}).error(), "database is locked");
  make_able(Unable::locked);
  make_unable(Unable::full);
  rows.log(LogLevel::info, "s", big("y"));
  EXPECT_EQ(db.write(rows, {.keep = false}).error(), "database or disk is full");
}

// What does not fit, or waits past its time, is given up. The owner hears
// of it at its first loss of the run; the one standard-error line comes when
// a stored batch ends the run, and counts what the whole run gave up: each
// message once however many of its writes went, and every row. A stored
// batch of another owner leaves the owner's loss standing; one of its own
// ends it. The next run is counted afresh.
TEST_F(Kept, WhatARunOfFailuresGaveUpIsSaidOnceWhenItEnds) {
  const auto message = [](RowBatch& b, int rows) {
    for (int i = 0; i < rows; ++i) b.log(LogLevel::info, "s", "r" + std::to_string(i));
  };
  const std::string lost = "消息记录未能保存: database is locked";
  make_unable(Unable::locked);
  testing::internal::CaptureStderr();
  RowBatch a = RowBatch::of_message("custom_channel"), b = RowBatch::of_message("custom_channel"),
           c = RowBatch::of_message("custom_channel");
  message(a, 15);
  (void)db.write(a);  // kept
  message(b, 10);
  (void)db.write(b);  // past the bound of 20
  message(b, 3);
  (void)db.write(b);  // the same message, kept this time
  message(c, 10);
  (void)db.write(c);  // past the bound
  database::log_row(fresh.db, LogLevel::info, "custom_channel", "no message's");  // kept
  EXPECT_EQ(db.kept().rows, 19u);
  // The kept ones wait past their time, and go too.
  clock.advance(61s);
  ASSERT_TRUE(testing_support::eventually([&] { return db.kept().rows == 0; }));
  ASSERT_TRUE(testing_support::eventually([&] { return !told().empty(); }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the run goes on";
  EXPECT_EQ(told(), std::vector<std::string>{lost});

  make_able(Unable::locked);
  testing::internal::CaptureStderr();
  RowBatch other("s");
  other.log(LogLevel::info, "s", "fine");
  ASSERT_TRUE(db.write(other));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Database] 消息记录未能保存: database is locked (3 条消息, 共 39 条记录)\n");
  RowBatch own = RowBatch::of_message("custom_channel");
  own.log(LogLevel::info, "s", "fine again");
  ASSERT_TRUE(db.write(own));
  ASSERT_TRUE(testing_support::eventually([&] { return told().size() == 2; }));
  EXPECT_EQ(told().back(), lost + " (ended)");

  make_unable(Unable::locked);
  RowBatch again = RowBatch::of_message("custom_channel");
  message(again, 25);
  (void)db.write(again);
  ASSERT_TRUE(testing_support::eventually([&] { return told().size() == 3; }));
  testing::internal::CaptureStderr();
  db.write_kept(50ms);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Database] 消息记录未能保存: database is locked (1 条消息, 共 25 条记录)\n");
  make_able(Unable::locked);
  EXPECT_FALSE(said_on_writing_thread);
}

// The owner hears on the database's writer, never on the thread that wrote:
// a write inside an update of the owner's status cell, whose listener takes
// that cell's lock, neither locks it again on its own thread nor waits. A
// status error the owner set meanwhile is not the loss's to clear.
TEST_F(Kept, AnOwnerMayWriteInsideTheLockItsListenerTakes) {
  core::Guarded<std::optional<std::string>> status;
  std::atomic<bool> inside{false};
  db.on_unstored("owner", [&](const database::Unstored& news) {
    // On the writing thread, taking the cell's lock again would never return.
    if (std::this_thread::get_id() == writing) return inside.store(true);
    status.update([&](std::optional<std::string>& error) { news.show_in(error); });
  });
  const auto write = [&](int rows) {
    RowBatch b = RowBatch::of_message("owner");
    for (int i = 0; i < rows; ++i) b.log(LogLevel::info, "s", "x");
    status.update([&](std::optional<std::string>&) { (void)db.write(b); });
  };
  make_unable(Unable::locked);
  write(25);
  ASSERT_TRUE(testing_support::eventually([&] { return status.get().has_value() || inside; }));
  EXPECT_FALSE(inside) << "told on the thread that holds the cell's lock";
  EXPECT_EQ(status.get(), "消息记录未能保存: database is locked");

  make_able(Unable::locked);
  write(1);
  ASSERT_TRUE(testing_support::eventually([&] { return !status.get().has_value(); }));

  make_unable(Unable::locked);
  write(25);
  ASSERT_TRUE(testing_support::eventually([&] { return status.get().has_value(); }));
  status.update([](std::optional<std::string>& error) { error = "连接断开"; });
  make_able(Unable::locked);
  write(1);
  db.write_kept(10s);
  EXPECT_EQ(status.get(), "连接断开");
  EXPECT_FALSE(inside);
}

// Quitting gives the writer a moment, then gives up what is left and says
// so; a Database that ends with rows kept says so too.
TEST_F(Kept, WhatIsKeptAtTheEndIsWrittenOrSaid) {
  make_unable(Unable::locked);
  RowBatch rows("custom_channel");
  rows.log(LogLevel::info, "s", "at quit");
  (void)db.write(rows);
  testing::internal::CaptureStderr();
  db.write_kept(50ms);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Database] 消息记录未能保存: database is locked (1 条)\n");
  EXPECT_EQ(told().size(), 1u);
  EXPECT_EQ(db.kept().rows, 0u);

  // With the lock let go in time, the rows go in.
  rows.log(LogLevel::info, "s", "in time");
  (void)db.write(rows);
  make_able(Unable::locked);
  db.write_kept(10s);
  EXPECT_EQ(logs(), "in time\n");

  make_unable(Unable::locked);
  rows.log(LogLevel::info, "s", "at the end");
  (void)db.write(rows);
  testing::internal::CaptureStderr();
  fresh.db.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Database] 消息记录未能保存: database is locked (1 条)\n");
  make_able(Unable::locked);
}

}  // namespace
