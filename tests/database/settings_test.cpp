// app_config settings and logs rows.
#include <thread>

#include <nlohmann/json.hpp>

#include "db_test_util.h"

namespace {

using database::LogEntry;
using dbtest::Fresh;
using dbtest::must;

// The three states a key can be in are told apart here: never stored reads as no value, stored
// empty reads as empty text, and a second write replaces the first.
TEST(Settings, StoreAndReadBack) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  EXPECT_EQ(must(db.get_config_value("never_set")), std::nullopt);

  must(db.set_config("search_engine", ""));
  EXPECT_EQ(must(db.get_config_value("search_engine")), std::optional<std::string>(""))
      << "the empty text is a value, not none";

  must(db.set_config("owner_email", "first@example.org"));
  // The stamp is read through the shell because get_config_value() hands back the value alone.
  auto first = f.cli("SELECT updated_at FROM app_config WHERE key = 'owner_email';");
  // The pause keeps the two stamps apart; without it both writes could fall on the same clock
  // reading and the strict comparison below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  must(db.set_config("owner_email", "second@example.org"));
  EXPECT_EQ(must(db.get_config_value("owner_email")), "second@example.org");
  EXPECT_EQ(f.cli("SELECT COUNT(*) FROM app_config WHERE key = 'owner_email';"), "1\n");
  auto second = f.cli("SELECT updated_at FROM app_config WHERE key = 'owner_email';");
  // This compares text, which agrees with time order only while both stamps have the same layout.
  // Both still carry the shell's trailing newline, so it does not affect the result.
  EXPECT_LT(first, second);
  // The shell's output ends in a newline, which has to go before the text can be checked as a
  // stamp.
  dbtest::expect_now_stamp(second.substr(0, second.size() - 1));
}

TEST(Logs, RowsAndStamps) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  auto a = must(db.add_log(database::LogLevel::info, "mcp", "one"));
  auto b = must(db.add_log(database::LogLevel::from_text("WARN"), "", "two"));
  EXPECT_EQ(b, a + 1) << "consecutive ids";
  // The arguments are limit, level and offset. The later row comes first, so rows[0] is "two" and
  // rows[1] is "one".
  auto rows = must(db.get_logs(std::nullopt, std::nullopt, std::nullopt));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].level, "WARN") << "stored unchanged";
  EXPECT_EQ(rows[0].source, "");
  EXPECT_EQ(rows[1].message, "one");
  dbtest::expect_now_stamp(rows[0].created_at);

  // Comparing the dumped text pins the order of the keys as well as their names and values.
  core::OrderedJson j = rows[1];
  EXPECT_EQ(j.dump(), "{\"id\":" + std::to_string(a) +
                          ",\"level\":\"info\",\"source\":\"mcp\",\"message\":\"one\",\"created_at\":\"" +
                          rows[1].created_at + "\"}");

  // Ids keep rising after a clear (AUTOINCREMENT).
  must(db.clear_logs());
  // The second clear meets an already empty table and must succeed as well.
  must(db.clear_logs());
  EXPECT_TRUE(must(db.get_logs(std::nullopt, std::nullopt, std::nullopt)).empty());
  EXPECT_GT(must(db.add_log(database::LogLevel::info, "s", "after")), b);
}

// Rows with controlled stamps, written behind the handle's back.
TEST(Logs, OrderFilterLimitAndOffset) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // ids 1..60; stamps rise with the id except that ids 59 and 60 share one
  // stamp with 58, and id 1 is the newest of all.
  std::string values;
  for (int i = 1; i <= 60; ++i) {
    // Minutes become hours and minutes: id 1 gets 99, so 01:39; id 57 gets 00:57; ids 58, 59 and
    // 60 are all held at 58, so 00:58.
    int minute = i == 1 ? 99 : std::min(i, 58);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "2026-01-01T%02d:%02d:00+00:00", minute / 60, minute % 60);
    // Ids divisible by 3 are "error", 1, 4, ... 58 are "info", and 2, 5, ... 59 are "ERROR". Two
    // levels differ only in case, so a filter that ignored case would return the wrong ids.
    const char* level = i % 3 == 0 ? "error" : (i % 3 == 1 ? "info" : "ERROR");
    values += std::string(values.empty() ? "" : ",") + "(" + std::to_string(i) + ", '" + level +
              "', 's', 'm" + std::to_string(i) + "', '" + stamp + "')";
  }
  must(db.execute_raw("INSERT INTO logs (id, level, source, message, created_at) VALUES " + values));

  auto ids = [&](std::optional<int64_t> limit, std::optional<std::string> level,
                 std::optional<int64_t> offset) {
    std::vector<int64_t> out;
    for (const auto& e : must(db.get_logs(limit, level, offset))) out.push_back(e.id);
    return out;
  };
  // With no limit given, 50 of the 60 rows come back.
  auto first = ids(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(first.size(), 50u);
  EXPECT_EQ(std::vector<int64_t>(first.begin(), first.begin() + 5),
            (std::vector<int64_t>{1, 60, 59, 58, 57}))
      << "newest stamp first, equal stamps by id descending";

  struct Case {
    std::optional<int64_t> limit;
    std::optional<std::string> level;
    std::optional<int64_t> offset;
    std::vector<int64_t> expected;
  };
  // The full order is 1, 60, 59, ... 2. Offset 10 skips 1 and 60 to 52, so 51 leads. "ERROR" gives
  // 59, 56, 53, and offset 1 drops 59. The 20 "info" rows end in 7, 4, which is what offset 18
  // leaves. An empty level is still a filter and matches no row.
  const Case cases[] = {
      {10, std::nullopt, 10, {51, 50, 49, 48, 47, 46, 45, 44, 43, 42}},
      {3, "error", std::nullopt, {60, 57, 54}},
      {2, "ERROR", 1, {56, 53}},
      {5, "info", 18, {7, 4}},
      {5, "", std::nullopt, {}},
      {0, std::nullopt, std::nullopt, {}},
      {10, std::nullopt, 100, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(c.limit, c.level, c.offset), c.expected)
        << "limit " << c.limit.value_or(-99) << " level " << c.level.value_or("<none>")
        << " offset " << c.offset.value_or(-99);
  }
  EXPECT_EQ(ids(-1, std::nullopt, std::nullopt).size(), 60u) << "a negative limit means all";
  // Offset still applies without a limit: 60 - 55 = 5 rows.
  EXPECT_EQ(ids(-1, std::nullopt, 55).size(), 5u);
}

TEST(Logs, ReadFailureFailsTheWholeList) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  must(db.add_log(database::LogLevel::info, "s", "fine"));
  // NOT NULL does not stop a blob; the reader must.
  must(db.execute_raw("INSERT INTO logs (level, source, message, created_at) VALUES ('info', 's', x'00', 'z')"));
  // One unreadable row fails the call even though the other row is fine. The index in the error
  // counts from zero: id, level, source, message.
  auto r = db.get_logs(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid column type Blob at index: 3, name: message");
}

TEST(Database, ConcurrentWritersAreSerialised) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto db = f.db;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference, which holds because the threads are joined before this scope ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Failures are counted and checked after the join, since an ASSERT inside the lambda would
        // only leave the lambda, not the test.
        if (!db->add_log(database::LogLevel::info, "t" + std::to_string(t), "m")) ++failures;
        if (!db->set_config("k" + std::to_string(t), std::to_string(i))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads of 50 rows each make 200. Each thread writes a key of its own, so k3 must end at
  // that thread's last i, 49.
  EXPECT_EQ(must(db->query_scalar("SELECT COUNT(*) FROM logs")), 200);
  EXPECT_EQ(must(db->get_config_value("k3")), "49");
}

}  // namespace
