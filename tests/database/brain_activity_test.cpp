// brain_thoughts, brain_actions, brain_notifications and the dashboard.
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "database/brain_rows.h"
#include "db_test_util.h"
#include "support/scoped_tz.h"

namespace {

using dbtest::Fresh;
using dbtest::must;

using testing_support::ScopedTz;

// A stamp that does not parse is reported as a failure and the epoch stands in, so the test can go
// on to its other rows.
core::SystemTime at(const char* text) {
  auto t = core::parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(core::SystemTime{});
}

// Numbered rows with stamps that rise with the number, behind the handle.
void fill(database::Database& db, const std::string& insert_prefix, int n,
          const std::string& tail_of_row) {
  std::string values;
  for (int i = 1; i <= n; ++i) {
    char stamp[64];
    // One row per minute, carried into hours: 59 gives 00:59 and 60 gives 01:00. The stamps
    // therefore rise as text too, and the hour stays valid up to row 1439.
    std::snprintf(stamp, sizeof stamp, "2025-01-01T%02d:%02d:00+00:00", i / 60, i % 60);
    // The middle columns arrive in tail_of_row with their own leading comma, so row 1 of the
    // thoughts becomes ('n1', 'reflection', '2025-01-01T00:01:00+00:00'). The column list in
    // insert_prefix has to follow that order and end with the stamp.
    values += std::string(values.empty() ? "" : ",") + "('n" + std::to_string(i) + "'" +
              tail_of_row + ", '" + stamp + "')";
  }
  must(db.execute_raw(insert_prefix + values));
}

TEST(BrainThoughts, LimitsAndOrder) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  fill(db, "INSERT INTO brain_thoughts (content, thought_type, created_at) VALUES ", 60,
       ", 'reflection'");
  fill(db, "INSERT INTO brain_notifications (title, content, created_at) VALUES ", 60, ", 'body'");
  struct Case {
    std::optional<int64_t> limit;
    size_t rows;
  };
  // No limit given means 50, not all rows. Zero gives an empty list, -1 lifts the limit as in
  // SQLite, and 100 is more than the 60 rows there are.
  const Case cases[] = {{std::nullopt, 50}, {0, 0}, {3, 3}, {-1, 60}, {100, 60}};
  for (const auto& c : cases) {
    auto thoughts = must(db.get_brain_thoughts(c.limit));
    auto notes = must(db.get_brain_notifications(c.limit));
    EXPECT_EQ(thoughts.size(), c.rows) << c.limit.value_or(-999);
    EXPECT_EQ(notes.size(), c.rows) << c.limit.value_or(-999);
    if (!thoughts.empty()) {
      EXPECT_EQ(thoughts[0].content, "n60") << "newest first";
    }
    if (!notes.empty()) {
      EXPECT_EQ(notes[0].title, "n60") << "newest first";
    }
  }
}

TEST(BrainThoughts, AddDeleteAndClearByType) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  auto a = must(db.add_brain_thought("reflection", "today went well", "auto_run"));
  must(db.add_brain_thought("Reflection", "capital R", std::nullopt));
  must(db.add_brain_thought("reflection", "second", std::nullopt));
  must(db.add_brain_thought("learning", "read docs", std::nullopt));
  auto all = must(db.get_brain_thoughts(std::nullopt));
  ASSERT_EQ(all.size(), 4u);
  const auto& first = all.back();
  EXPECT_EQ(first.id, a);
  dbtest::expect_now_stamp(first.created_at);
  core::OrderedJson j = first;
  EXPECT_EQ(j.dump(), "{\"id\":" + std::to_string(a) +
                          ",\"thought_type\":\"reflection\",\"content\":\"today went well\","
                          "\"source\":\"auto_run\",\"created_at\":\"" + first.created_at + "\"}");
  EXPECT_EQ(all[0].source, std::nullopt);

  // Only the two lower-case rows go. "Reflection" and "learning" remain, and they are the two that
  // the clear without a type removes at the end.
  EXPECT_EQ(must(db.clear_brain_thoughts("reflection")), 2u) << "exact type only";
  EXPECT_EQ(must(db.clear_brain_thoughts("reflection")), 0u);
  must(db.delete_brain_thought(a + 1000));
  EXPECT_EQ(must(db.get_brain_thoughts(std::nullopt)).size(), 2u);
  EXPECT_EQ(must(db.clear_brain_thoughts(std::nullopt)), 2u);
  EXPECT_TRUE(must(db.get_brain_thoughts(std::nullopt)).empty());
}

TEST(BrainActions, AddUpdateAndClear) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  must(db.execute_raw("INSERT INTO brain_todos (title, created_at) VALUES ('t', 'x')"));
  auto a = must(db.add_brain_action("Checked todos", "todo_check", "all fine", 1, "brain"));
  auto rows = must(db.get_brain_actions());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "done");
  dbtest::expect_now_stamp(rows[0].created_at);
  core::OrderedJson j = rows[0];
  EXPECT_EQ(j.dump(), "{\"id\":" + std::to_string(a) +
                          ",\"title\":\"Checked todos\",\"action_type\":\"todo_check\","
                          "\"content\":\"all fine\",\"related_todo_id\":1,\"source\":\"brain\","
                          "\"status\":\"done\",\"created_at\":\"" + rows[0].created_at + "\"}");

  // An update replaces title and content as a pair, so a caller that wants to keep the content
  // must pass it again. Everything else in the row stays, the stamp included.
  must(db.update_brain_action(a, "Renamed", std::nullopt));
  auto after = must(db.get_brain_actions())[0];
  EXPECT_EQ(after.title, "Renamed");
  EXPECT_EQ(after.content, std::nullopt) << "absent content clears it";
  EXPECT_EQ(after.action_type, "todo_check");
  EXPECT_EQ(after.related_todo_id, std::optional<int64_t>(1));
  EXPECT_EQ(after.source, std::optional<std::string>("brain"));
  EXPECT_EQ(after.created_at, rows[0].created_at);
  must(db.update_brain_action(a + 50, "ghost", "x"));
  must(db.delete_brain_action(a + 50));
  EXPECT_EQ(must(db.get_brain_actions_count()), 1);

  must(db.execute_raw(
      "INSERT INTO brain_actions (title, created_at) VALUES "
      "('old', '2024-01-01T00:00:00+00:00'), ('edge', '2024-06-01T00:00:00+00:00')"));
  struct Case {
    const char* before;
    uint64_t deleted;
  };
  // The cases run in order against one table, so each count depends on those before it: first
  // nothing goes, then "old", then "edge", half a second before its limit, and last the "Renamed"
  // row.
  const Case cases[] = {
      {"2023-01-01T00:00:00+00:00", 0},
      {"2024-06-01T00:00:00+00:00", 1},  // strictly before: "edge" stays
      {"2024-06-01T00:00:00.5+00:00", 1},
      {"9999-01-01T00:00:00+00:00", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(must(db.clear_brain_actions_before(c.before)), c.deleted) << c.before;
  }
  EXPECT_EQ(must(db.get_brain_actions_count()), 0);
  must(db.add_brain_action("a", "manual", std::nullopt, std::nullopt, std::nullopt));
  must(db.add_brain_action("b", "manual", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(must(db.clear_all_brain_actions()), 2u);

  auto orphan = db.add_brain_action("x", "manual", std::nullopt, 999, std::nullopt);
  EXPECT_TRUE(orphan) << "related_todo_id is not a reference: " << orphan.error();
}

TEST(BrainNotifications, ReadFlags) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  must(db.execute_raw(
      "INSERT INTO brain_notifications (title, content, is_read, source, created_at) VALUES "
      "('a', 'x', 0, NULL, '2025-01-01T00:00:01+00:00'),"
      "('b', 'y', 2, 'brain', '2025-01-01T00:00:02+00:00'),"
      "('c', 'z', 0, NULL, '2025-01-01T00:00:03+00:00')"));
  auto rows = must(db.get_brain_notifications(std::nullopt));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].ntype, "info") << "column default";
  EXPECT_FALSE(rows[0].is_read);
  EXPECT_TRUE(rows[1].is_read) << "any value but 0 is read";
  core::OrderedJson j = rows[1];
  EXPECT_EQ(j.dump(), R"({"id":2,"title":"b","content":"y","ntype":"info","is_read":true,)"
                      R"("source":"brain","created_at":"2025-01-01T00:00:02+00:00"})");
  // Only rows with a stored 0 count as unread, here a and c.
  EXPECT_EQ(must(db.get_brain_activity_stats()).unread_notifications, 2);

  must(db.mark_notification_read(99));
  must(db.mark_notification_read(1));
  EXPECT_EQ(must(db.get_brain_activity_stats()).unread_notifications, 1);
  must(db.mark_all_notifications_read());
  EXPECT_EQ(must(db.get_brain_activity_stats()).unread_notifications, 0);
  EXPECT_EQ(f.cli("SELECT group_concat(is_read) FROM brain_notifications;"), "1,1,1\n");

  // 3000000000 is above the signed 32-bit maximum of 2147483647. The value is refused instead of
  // being cut short, and that one row fails the whole list.
  must(db.execute_raw("UPDATE brain_notifications SET is_read = 3000000000 WHERE id = 3"));
  EXPECT_FALSE(db.get_brain_notifications(std::nullopt)) << "is_read is read as 32 bits";
}

TEST(BrainActivity, TodayWindowUsesTheOffsetInForceNow) {
  struct Case {
    // A POSIX zone string, where the sign is turned round: "CST-8" is eight hours ahead of UTC and
    // "EST5" is five behind.
    const char* tz;
    const char* now;
    const char* start;
    const char* end;
  };
  // In the EST5 row, 03:00 UTC on 1 March is 22:00 on 29 February locally, and that day began at
  // 05:00 UTC. In the last row the day began at +01:00, or 23:00 UTC, but one offset serves both
  // ends, so the start is 22:00 and the window stays 24 hours long.
  const Case cases[] = {
      // 00:30 local on 10 May at +08:00.
      {"CST-8", "2024-05-09T16:30:00+00:00", "2024-05-09T16:00:00+00:00",
       "2024-05-10T16:00:00+00:00"},
      // 23:59 local on 9 May.
      {"CST-8", "2024-05-09T15:59:00+00:00", "2024-05-08T16:00:00+00:00",
       "2024-05-09T16:00:00+00:00"},
      // New year's day local, still 31 December in UTC.
      {"CST-8", "2024-12-31T16:30:00.25+00:00", "2024-12-31T16:00:00+00:00",
       "2025-01-01T16:00:00+00:00"},
      // A leap day, then the month turns.
      {"CST-8", "2024-02-29T10:00:00+00:00", "2024-02-28T16:00:00+00:00",
       "2024-02-29T16:00:00+00:00"},
      {"UTC0", "2024-05-09T23:59:59+00:00", "2024-05-09T00:00:00+00:00",
       "2024-05-10T00:00:00+00:00"},
      {"EST5", "2024-03-01T03:00:00+00:00", "2024-02-29T05:00:00+00:00",
       "2024-03-01T05:00:00+00:00"},
      {"IST-5:30", "2024-05-09T20:00:00+00:00", "2024-05-09T18:30:00+00:00",
       "2024-05-10T18:30:00+00:00"},
      // The day summer time starts: midday's offset (+02:00) moves both ends.
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-03-31T10:00:00+00:00", "2024-03-30T22:00:00+00:00",
       "2024-03-31T22:00:00+00:00"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    auto [start, end] = database::brain::local_today_window(at(c.now));
    EXPECT_EQ(start, c.start) << c.tz << " " << c.now;
    EXPECT_EQ(end, c.end) << c.tz << " " << c.now;
  }
}

TEST(BrainActivity, DashboardCountsTheLocalDay) {
  // A fixed zone without summer time, so that the test can find local midnight by plain
  // arithmetic, whatever zone the machine has.
  ScopedTz tz("CST-8");
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // Local midnight at +08:00 is 16:00 UTC: find the one that began today.
  using namespace std::chrono;
  // Adds the eight hours, drops what has passed since midnight and takes the hours off again. At
  // 16:30 UTC the shifted clock shows 00:30, so 30 minutes go and the result is 16:00 UTC today;
  // at 15:00 UTC it is 16:00 UTC yesterday.
  auto local_day_start = [] {
    auto now = floor<seconds>(system_clock::now()).time_since_epoch().count();
    int64_t shifted = now + 8 * 3600;
    return system_clock::from_time_t(shifted - shifted % 86400 - 8 * 3600);
  };
  const auto day = local_day_start();
  // Four stamps probe the window: a minute before it, ten minutes in, its first instant, which
  // counts, and its end, which already belongs to tomorrow. The second may still lie in the future
  // and counts all the same.
  const std::string before = core::format_rfc3339_utc(day - minutes(1));  // 15:59 UTC
  const std::string inside = core::format_rfc3339_utc(day + minutes(10)); // 16:10 UTC
  const std::string edge = core::format_rfc3339_utc(day);
  const std::string next = core::format_rfc3339_utc(day + hours(24));
  ASSERT_TRUE(before.substr(11, 5) == "15:59" && inside.substr(11, 5) == "16:10") << before;

  for (const auto& s : {before, inside, edge, next}) {
    must(db.execute_raw("INSERT INTO brain_thoughts (thought_type, content, created_at) "
                        "VALUES ('t', 'c', '" + s + "')"));
    must(db.execute_raw("INSERT INTO brain_actions (title, created_at) VALUES ('a', '" + s + "')"));
    must(db.execute_raw("INSERT INTO brain_memories (category, content, created_at) "
                        "VALUES ('c', 'm', '" + s + "')"));
    must(db.execute_raw("INSERT INTO brain_todos (title, status, created_at, completed_at) "
                        "VALUES ('done', 'completed', '2000-01-01T00:00:00+00:00', '" + s + "')"));
    // Completed today, then set back: not done.
    must(db.execute_raw("INSERT INTO brain_todos (title, status, created_at, completed_at) "
                        "VALUES ('undone', 'pending', '2000-01-01T00:00:00+00:00', '" + s + "')"));
  }
  auto s = must(db.get_brain_activity_stats());
  // The stats call reads the clock itself. If local midnight has passed since day was taken, its
  // window may be the next day's and the expected counts no longer apply.
  if (local_day_start() != day) GTEST_SKIP() << "the local day turned during the test";
  EXPECT_EQ(s.today_thoughts, 2) << "16:10 and the boundary itself, not 15:59 or tomorrow";
  EXPECT_EQ(s.today_actions, 2);
  EXPECT_EQ(s.today_memories, 2);
  EXPECT_EQ(s.today_todos_done, 2);
  EXPECT_EQ(s.total_thoughts, 4);
  EXPECT_EQ(s.total_actions, 4);
  EXPECT_EQ(s.total_memories, 4);
  EXPECT_TRUE(s.recent_logs.empty());
}

TEST(BrainActivity, RecentLogsAreTheNewestBrainMessages) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  std::string values;
  // The source repeats every three rows: auto_run for 0, 3, 6, 9, brain for 1, 4, 7, 10 and mcp
  // for the rest.
  for (int i = 0; i < 12; ++i) {
    const char* source = i % 3 == 0 ? "auto_run" : (i % 3 == 1 ? "brain" : "mcp");
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "2025-01-01T00:00:%02d+00:00", i);
    values += std::string(values.empty() ? "" : ",") + "('info', '" + source + "', 'm" +
              std::to_string(i) + "', '" + stamp + "')";
  }
  // The extra row is newer than all the others, so it would lead the list if the source were
  // matched without regard to case.
  must(db.execute_raw("INSERT INTO logs (level, source, message, created_at) VALUES " + values +
                      ", ('info', 'Brain', 'other case', '2026-01-01T00:00:00+00:00')"));
  auto s = must(db.get_brain_activity_stats());
  // Counting down, m11, m8 and m5 are mcp rows and are passed over. The list stops at five,
  // although m3, m1 and m0 match too.
  EXPECT_EQ(s.recent_logs, (std::vector<std::string>{"m10", "m9", "m7", "m6", "m4"}));
  core::OrderedJson j = s;
  EXPECT_EQ(j.dump(),
            R"({"today_thoughts":0,"today_memories":0,"today_actions":0,"today_todos_done":0,)"
            R"("total_memories":0,"total_thoughts":0,"total_actions":0,"unread_notifications":0,)"
            R"("recent_logs":["m10","m9","m7","m6","m4"]})");
}

TEST(BrainActivity, FailingFiguresReadZeroButTheLogQueryFailsTheCall) {
  struct Case {
    const char* drop;
    bool call_fails;
  };
  // Each dropped table breaks one part of the dashboard. A figure that cannot be counted reads as
  // 0, but without logs the call returns the database error.
  const Case cases[] = {
      {"DROP TABLE brain_thoughts", false},
      {"DROP TABLE brain_todos", false},
      {"DROP TABLE brain_notifications", false},
      {"DROP TABLE logs", true},
  };
  for (const auto& c : cases) {
    Fresh f;
    ASSERT_TRUE(f.db);
    auto& db = *f.db;
    must(db.add_brain_thought("t", "c", std::nullopt));
    must(db.add_brain_action("a", "manual", std::nullopt, std::nullopt, std::nullopt));
    must(db.execute_raw(c.drop));
    auto s = db.get_brain_activity_stats();
    if (c.call_fails) {
      ASSERT_FALSE(s) << c.drop;
      EXPECT_EQ(s.error(), "no such table: logs");
      continue;
    }
    ASSERT_TRUE(s) << c.drop << ": " << s.error();
    // One action and one thought were added, so these figures show that a failed query leaves the
    // others untouched. Only the case that drops brain_thoughts expects 0 thoughts.
    EXPECT_EQ(s->total_actions, 1) << c.drop;
    EXPECT_EQ(s->today_actions, 1) << c.drop;
    EXPECT_EQ(s->total_thoughts, std::string(c.drop).ends_with("thoughts") ? 0 : 1) << c.drop;
  }
}

}  // namespace
