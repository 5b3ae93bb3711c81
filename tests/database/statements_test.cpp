// The connection keeps its prepared statements between operations; a kept
// statement must behave as a fresh one: no snapshot or lock left behind,
// no binding or error carried into its next use, and a changed schema seen.
#include <gtest/gtest.h>

#include "database/db_test_util.h"

namespace {

using dbtest::must;

TEST(KeptStatements, BehaveAsFreshOnes) {
  dbtest::Fresh fresh;
  database::Database& db = *fresh.db;

  // A read leaves no snapshot: another writer's row is seen by the same read.
  must(db.add_chat_message("s", "user", "one"));
  ASSERT_EQ(must(db.get_chat_messages("s", std::nullopt)).size(), 1u);
  fresh.cli("INSERT INTO chat_messages (session_id, role, content, created_at) VALUES ('s', 'user', 'two', 'now');");
  EXPECT_EQ(must(db.get_chat_messages("s", std::nullopt)).size(), 2u);

  // A failed step leaves its error behind, not in the next use.
  const std::size_t seeded = must(db.get_skills()).size();
  must(db.add_skill(database::SkillInput{"notes", std::nullopt, std::nullopt, std::nullopt}));
  auto dup = db.add_skill(database::SkillInput{"notes", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "UNIQUE constraint failed: skills.name");
  must(db.add_skill(database::SkillInput{"other", "d", std::nullopt, std::nullopt}));
  EXPECT_EQ(must(db.get_skills()).size(), seeded + 2);

  // A kept statement locks nothing: its table can be dropped and made
  // anew, and the statement then reads the new table.
  must(db.execute_raw("DROP TABLE chat_messages"));
  must(db.execute_raw("CREATE TABLE chat_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, "
                      "role TEXT NOT NULL, content TEXT NOT NULL, created_at TEXT NOT NULL, extra TEXT)"));
  EXPECT_TRUE(must(db.get_chat_messages("s", std::nullopt)).empty());
  must(db.add_chat_message("s", "assistant", "three"));
  auto rows = must(db.get_chat_messages("s", std::nullopt));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].content, "three");
  EXPECT_EQ(fresh.cli("PRAGMA integrity_check;"), "ok\n");
}

}  // namespace
