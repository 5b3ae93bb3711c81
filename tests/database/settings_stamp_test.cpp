// The settings stamp: it moves for every write that could change the
// settings tables, whoever makes it, and stays for everything else.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "db_test_util.h"
#include "database/settings_memo.h"

namespace {

using Stamp = database::Database::SettingsStamp;

Stamp stamp_of(database::Database& db) {
  auto s = db.settings_stamp();
  EXPECT_TRUE(s.has_value());
  return s.value_or(Stamp{});
}

TEST(SettingsStamp, MovesForEveryWriteToTheSettingsTables) {
  dbtest::Fresh f;
  auto& db = *f.db;
  ASSERT_TRUE(db.set_config("seed", "1"));
  ASSERT_TRUE(db.add_hosted_account({"a", "https://a", std::nullopt, std::nullopt}));
  struct Case {
    const char* what;
    std::function<void()> write;
  } cases[] = {
      {"a config value", [&] { ASSERT_TRUE(db.set_config("owner_email", "me@example.com")); }},
      {"the same config value again", [&] { ASSERT_TRUE(db.set_config("owner_email", "me@example.com")); }},
      {"a skill", [&] { ASSERT_TRUE(db.add_skill({"s", std::nullopt, std::nullopt, std::nullopt})); }},
      {"a skill switched off", [&] { ASSERT_TRUE(db.execute_raw("UPDATE skills SET enabled = 0 WHERE name = 's'")); }},
      {"an account", [&] { ASSERT_TRUE(db.add_hosted_account({"b", "https://b", std::nullopt, std::nullopt})); }},
      {"every account at once", [&] { ASSERT_TRUE(db.execute_raw("DELETE FROM hosted_accounts")); }},
      {"every config row at once", [&] { ASSERT_TRUE(db.execute_raw("DELETE FROM app_config")); }},
      {"an MCP server", [&] { ASSERT_TRUE(db.add_mcp_server({.name = "m", .command = "x"})); }},
      {"a model", [&] {
         ASSERT_TRUE(db.add_ai_model({"m", "openai", "http://m", "sk", "model", 0.5, 10}));
       }},
      {"a table dropped", [&] { ASSERT_TRUE(db.execute_raw("DROP TABLE ai_model_routing")); }},
      {"a rolled-back group",
       [&] {
         (void)db.transaction([&]() -> Status {
           (void)db.set_config("owner_email", "other@example.com");
           return fail("undo");
         });
       }},
      {"another connection (the sqlite3 shell)",
       [&] { f.cli("UPDATE skills SET description = 'new' WHERE name = 's';"); }},
  };
  for (const auto& c : cases) {
    const Stamp before = stamp_of(db);
    c.write();
    EXPECT_NE(stamp_of(db), before) << c.what;
  }
}

TEST(SettingsStamp, StaysForOtherWritesAndDiffersBetweenDatabases) {
  dbtest::Fresh f;
  auto& db = *f.db;
  const Stamp before = stamp_of(db);
  ASSERT_TRUE(db.add_log(database::LogLevel::info, "test", "a row"));
  ASSERT_TRUE(db.add_chat_message("s", "user", "hi"));
  ASSERT_TRUE(db.add_task_with_type("chat", "t"));
  ASSERT_TRUE(db.get_skills());
  EXPECT_EQ(stamp_of(db), before);

  // A second Database on the same file: its own stamp, and its writes move
  // the first one's.
  auto second = dbtest::must_open(f.file);
  ASSERT_TRUE(second);
  EXPECT_NE(stamp_of(*second), before);
  ASSERT_TRUE(second->add_log(database::LogLevel::info, "test", "its row"));
  ASSERT_TRUE(second->set_config("owner_email", "x@example.com"));
  EXPECT_NE(stamp_of(db), before);
}

TEST(SettingsStamp, NoneInsideATransactionSoNothingIsKept) {
  dbtest::Fresh f;
  auto& db = *f.db;
  database::SettingsMemo<std::string> memo;
  int loads = 0;
  auto load = [&](bool&) { return std::to_string(++loads); };
  ASSERT_TRUE(db.transaction([&]() -> Status {
    EXPECT_FALSE(db.settings_stamp().has_value());
    EXPECT_EQ(*memo.get(db, "k", load), "1");
    EXPECT_EQ(*memo.get(db, "k", load), "2");
    return {};
  }));
  // Outside it the value is kept until the settings change, and not when
  // its load reports a failed read.
  EXPECT_EQ(*memo.get(db, "k", load), "3");
  EXPECT_EQ(*memo.get(db, "k", load), "3");
  EXPECT_EQ(*memo.get(db, "other", load), "4");
  ASSERT_TRUE(db.set_config("owner_email", "me@example.com"));
  EXPECT_EQ(*memo.get(db, "k", load), "5");
  auto failing = [&](bool& complete) {
    complete = false;
    return std::to_string(++loads);
  };
  EXPECT_EQ(*memo.get(db, "f", failing), "6");
  EXPECT_EQ(*memo.get(db, "f", failing), "7");
}

// Readers and writers of one setting on threads of their own. The writers
// take turns, so the committed values rise; a get() never answers a value
// older than the last one committed before it began, whatever the other
// readers kept meanwhile, and after the writers every reader sees the last.
TEST(SettingsMemo, ReadersOnOtherThreadsNeverKeepAValueOlderThanACommitBeforeThem) {
  dbtest::Fresh f;
  auto& db = *f.db;
  ASSERT_TRUE(db.set_config("counter", "0"));
  database::SettingsMemo<int> memo;
  auto load = [&](bool& complete) {
    auto value = db.get_config_value("counter");
    if (!value || !*value) {
      complete = false;
      return -1;
    }
    return std::stoi(**value);
  };

  constexpr int kWriters = 2, kReaders = 4, kWrites = 150;
  std::mutex turn;
  int next = 0;
  std::atomic<int> committed{0};
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> stale{0}, reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kWrites; ++i) {
        std::lock_guard lock(turn);
        const int value = ++next;
        if (!db.set_config("counter", std::to_string(value))) break;
        committed = value;
      }
      --writers_left;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (writers_left > 0) {
        const int floor = committed;
        if (*memo.get(db, "counter", load) < floor) ++stale;
        ++reads;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(committed.load(), kWriters * kWrites);
  EXPECT_EQ(stale.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(*memo.get(db, "counter", load), kWriters * kWrites);
}

}  // namespace
