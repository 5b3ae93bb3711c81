// chat_sessions and the demo chat data.
#include <thread>

#include <nlohmann/json.hpp>

#include "db_test_util.h"

namespace {

using dbtest::Fresh;
using dbtest::must;

// The first call creates the row and later calls return it with whatever was stored since. The
// summary update then has to change title, summary, flag and times while id and created_at stay as
// they were.
TEST(ChatSessions, GetOrCreate) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  auto s = must(db.get_or_create_chat_session("abc"));
  EXPECT_EQ(s.session_id, "abc");
  EXPECT_EQ(s.message_count, 0);
  EXPECT_FALSE(s.is_summarized);
  // Equal stamps mean a new row gets one time for both columns, not two separate clock readings.
  EXPECT_EQ(s.created_at, s.updated_at);
  dbtest::expect_now_stamp(s.created_at);
  core::OrderedJson j = s;
  EXPECT_EQ(j.dump(), "{\"id\":" + std::to_string(s.id) +
                          ",\"session_id\":\"abc\",\"title\":null,\"message_count\":0,"
                          "\"is_summarized\":false,\"summary\":null,\"summary_at\":null,"
                          "\"created_at\":\"" + s.created_at + "\",\"updated_at\":\"" +
                          s.updated_at + "\"}");
  EXPECT_EQ(must(db.get_or_create_chat_session("abc")), s) << "read back as created";
  EXPECT_TRUE(must(db.get_unsummarized_sessions()).empty()) << "no messages counted";

  must(db.update_session_summary("abc", "talked about trips", "Trips"));
  auto again = must(db.get_or_create_chat_session("abc"));
  EXPECT_EQ(again.id, s.id);
  EXPECT_EQ(again.summary, std::optional<std::string>("talked about trips"));
  EXPECT_EQ(again.title, std::optional<std::string>("Trips"));
  EXPECT_TRUE(again.is_summarized);
  // One update writes the same time to summary_at and updated_at.
  EXPECT_EQ(again.summary_at, std::optional<std::string>(again.updated_at));
  EXPECT_EQ(again.created_at, s.created_at);
  // The stamps are compared as text, and equality is allowed because both calls may fall within
  // the same clock tick.
  EXPECT_GE(again.updated_at, s.updated_at);

  must(db.update_session_summary("abc", "second summary", std::nullopt));
  again = must(db.get_or_create_chat_session("abc"));
  EXPECT_EQ(again.title, std::nullopt) << "an absent title erases the stored one";
  EXPECT_EQ(again.summary, std::optional<std::string>("second summary"));

  // Summarising an unknown session succeeds but creates nothing, so the count stays at 1.
  must(db.update_session_summary("nobody", "x", "y"));
  EXPECT_EQ(f.cli("SELECT COUNT(*) FROM chat_sessions;"), "1\n");
}

TEST(ChatSessions, UnreadableRowIsNotReplacedButFailsTheInsert) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // The text 'many' cannot be read as a message count, which makes the row present but unreadable.
  must(db.execute_raw("INSERT INTO chat_sessions (session_id, message_count, created_at, updated_at) "
                      "VALUES ('bad', 'many', 'x', 'x')"));
  auto r = db.get_or_create_chat_session("bad");
  ASSERT_FALSE(r);
  // The failed read is taken as "not found", so the method goes on to insert and meets the
  // existing session_id. The caller therefore sees the UNIQUE error, not the bad column that
  // caused it.
  EXPECT_EQ(r.error(), "UNIQUE constraint failed: chat_sessions.session_id");
  EXPECT_FALSE(db.get_unsummarized_sessions()) << "one bad row fails the list";
}

TEST(ChatSessions, ListsOfUnsummarisedAndSummaries) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // Each row tests one boundary: 'empty' has no messages, 'newer' has an empty summary instead of
  // NULL, and 'two' has a flag that is neither 0 nor 1. The updated_at values differ, so the
  // expected order is fixed.
  must(db.execute_raw(
      "INSERT INTO chat_sessions (session_id, message_count, is_summarized, summary, created_at, "
      "updated_at) VALUES "
      "('empty', 0, 0, NULL, 'x', '2025-01-05T00:00:00+00:00'),"
      "('fresh', 3, 0, NULL, 'x', '2025-01-02T00:00:00+00:00'),"
      "('newer', 1, 0, '', 'x', '2025-01-04T00:00:00+00:00'),"
      "('two', 5, 2, 'odd flag', 'x', '2025-01-03T00:00:00+00:00'),"
      "('done', 4, 1, 'summed up', 'x', '2025-01-01T00:00:00+00:00')"));
  auto ids = [](const std::vector<database::ChatSession>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.session_id);
    return out;
  };
  auto unsummarised = must(db.get_unsummarized_sessions());
  // Newest update first: 'newer' from 4 January, then 'fresh' from 2 January. 'empty' drops out
  // for its zero count, 'two' and 'done' for their flags.
  EXPECT_EQ(ids(unsummarised), (std::vector<std::string>{"newer", "fresh"}));

  auto two = must(db.get_or_create_chat_session("two"));
  // Flag 2 leaves the session in between: it reads as not summarised, yet the unsummarised list
  // omits it and the summaries below include it.
  EXPECT_FALSE(two.is_summarized) << "only a stored 1 is summarised";

  struct Case {
    int64_t limit;
    std::vector<std::string> want;
  };
  // A negative limit means no limit, as in SQLite, while 0 returns nothing. With 1, 'two' wins
  // because it was updated later than 'done'.
  const Case cases[] = {{-1, {"two", "done"}}, {1, {"two"}}, {0, {}}, {10, {"two", "done"}}};
  for (const auto& c : cases) {
    EXPECT_EQ(ids(must(db.get_recent_session_summaries(c.limit))), c.want) << c.limit;
  }
}

TEST(ChatSessions, DemoDataIsWrittenOnce) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // Taken just before the data is written, as the base for the expected message times further
  // down.
  const auto before = std::chrono::system_clock::now();
  must(db.generate_mock_chat_data());
  EXPECT_EQ(f.cli("SELECT session_id, COUNT(*) FROM chat_messages GROUP BY session_id "
                  "ORDER BY session_id;"),
            "mock_session_1|6\nmock_session_2|6\nmock_session_3|4\n");
  // The inner query sorts by id first so that the roles are joined in the order the messages were
  // written.
  EXPECT_EQ(f.cli("SELECT group_concat(role, ',') FROM (SELECT role FROM chat_messages "
                  "WHERE session_id = 'mock_session_3' ORDER BY id);"),
            "user,assistant,user,assistant\n");
  EXPECT_EQ(f.cli("SELECT session_id, message_count, is_summarized FROM chat_sessions "
                  "ORDER BY session_id;"),
            "mock_session_1|6|0\nmock_session_2|6|0\nmock_session_3|4|0\n");
  EXPECT_EQ(f.cli("SELECT title FROM chat_sessions WHERE session_id != 'mock_session_1' "
                  "ORDER BY session_id;"),
            "周末活动和兴趣爱好\nAI 最新动态\n");
  // Fixed ids tie the two levels together: 11, 12 and 13 name 1 as their parent. quote() makes the
  // missing parents and descriptions visible as NULL.
  EXPECT_EQ(f.cli("SELECT id, name, quote(parent_id), icon, color, quote(description) "
                  "FROM memory_categories ORDER BY id;"),
            "1|知识|NULL|📚|#6366f1|'从搜索和对话中提取的知识'\n"
            "2|聊天摘要|NULL|💬|#10b981|'对话内容的智能总结'\n"
            "3|兴趣|NULL|⭐|#f59e0b|'AI 识别的兴趣爱好'\n"
            "11|技术|1|💻|#3b82f6|NULL\n"
            "12|新闻|1|📰|#ef4444|NULL\n"
            "13|生活|1|🌟|#22c55e|NULL\n");

  // Message times: each conversation starts before now and steps evenly.
  struct Timing {
    // start_s is how many seconds before now the conversation begins, and step_s is the gap
    // between its messages.
    const char* session;
    int64_t start_s, step_s;
  };
  const Timing timings[] = {
      {"mock_session_1", 7200, 180}, {"mock_session_2", 86400, 120}, {"mock_session_3", 21600, 240}};
  for (const auto& t : timings) {
    auto stamps = dbtest::lines(f.cli(std::string("SELECT created_at FROM chat_messages WHERE "
                                                  "session_id = '") + t.session + "' ORDER BY id;"));
    for (size_t i = 0; i < stamps.size(); ++i) {
      auto at = core::parse_rfc3339(stamps[i]);
      ASSERT_TRUE(at) << stamps[i];
      // For mock_session_1 the third message, i = 2, is expected at before - 7200 + 2 * 180, which
      // is 6840 seconds before the test's base time.
      auto expect = before - std::chrono::seconds(t.start_s) +
                    std::chrono::seconds(t.step_s * static_cast<int64_t>(i));
      // The writer reads the clock a little later than the test did, so a gap under five seconds
      // is accepted. That is far below the smallest step of 120, so a message in the wrong place
      // still fails.
      EXPECT_LT(std::chrono::abs(*at - expect), std::chrono::seconds(5)) << t.session << " " << i;
      EXPECT_TRUE(stamps[i].ends_with("+00:00"));
    }
  }

  auto unsummarised = must(db.get_unsummarized_sessions());
  EXPECT_EQ(unsummarised.size(), 3u);
  auto tree = must(db.get_memory_category_tree());
  // The top level holds just the three categories without a parent; the other three of the six
  // hang below 知识.
  ASSERT_EQ(tree.size(), 3u);
  // Names sort by their UTF-8 bytes: 兴趣, 知识, 聊天摘要.
  EXPECT_EQ(tree[1].name, "知识");
  EXPECT_EQ(tree[1].children.size(), 3u);

  // A second run writes nothing.
  must(db.generate_mock_chat_data());
  EXPECT_EQ(f.cli("SELECT (SELECT COUNT(*) FROM chat_messages), (SELECT COUNT(*) FROM "
                  "chat_sessions), (SELECT COUNT(*) FROM memory_categories);"),
            "16|3|6\n");

  // With the messages gone the conversations come back; the rows that are
  // there keep their values.
  must(db.execute_raw("DELETE FROM chat_messages"));
  // This edit and the renamed category below act as markers: if the next run overwrote existing
  // rows, 99 would return to 6 and 'mine' to 新闻.
  must(db.execute_raw("UPDATE chat_sessions SET message_count = 99 WHERE session_id = 'mock_session_2'"));
  must(db.execute_raw("UPDATE memory_categories SET name = 'mine' WHERE id = 12"));
  must(db.generate_mock_chat_data());
  // All 16 messages (6 + 6 + 4) are back, while sessions and categories stay at 3 and 6, so the
  // rows already there were not doubled.
  EXPECT_EQ(f.cli("SELECT (SELECT COUNT(*) FROM chat_messages), (SELECT COUNT(*) FROM "
                  "chat_sessions), (SELECT COUNT(*) FROM memory_categories);"),
            "16|3|6\n");
  EXPECT_EQ(f.cli("SELECT message_count FROM chat_sessions WHERE session_id = 'mock_session_2';"),
            "99\n");
  EXPECT_EQ(f.cli("SELECT name FROM memory_categories WHERE id = 12;"), "mine\n");
}

// One message under mock_session_1 is enough to stop the whole run: no further messages, and no
// sessions or categories either, although both of those tables are empty.
TEST(ChatSessions, DemoDataSkipsWhenTheFirstConversationHasMessages) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  must(db.execute_raw("INSERT INTO chat_messages (session_id, role, content, created_at) "
                      "VALUES ('mock_session_1', 'user', 'hi', 'x')"));
  must(db.generate_mock_chat_data());
  EXPECT_EQ(f.cli("SELECT (SELECT COUNT(*) FROM chat_messages), (SELECT COUNT(*) FROM "
                  "chat_sessions), (SELECT COUNT(*) FROM memory_categories);"),
            "1|0|0\n");
}

}  // namespace
