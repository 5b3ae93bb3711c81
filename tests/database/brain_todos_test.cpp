// brain_todos, brain_interests and brain_skills.
#include <nlohmann/json.hpp>

#include "db_test_util.h"

namespace {

using dbtest::Fresh;
using dbtest::must;

// Keeps the row order, so comparing its result with a list of titles checks sorting as well as
// content.
std::vector<std::string> titles(const std::vector<database::BrainTodo>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.title);
  return out;
}

TEST(BrainTodos, NewTodoDefaults) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  auto id = must(db.add_brain_todo("buy milk", 2, std::nullopt, std::nullopt, std::nullopt));
  auto all = must(db.get_brain_todos());
  ASSERT_EQ(all.size(), 1u);
  const auto& t = all[0];
  EXPECT_EQ(t.todo_type, std::optional<std::string>("general"));
  EXPECT_EQ(t.status, "pending");
  EXPECT_EQ(t.due_at, std::nullopt);
  EXPECT_EQ(t.source, std::nullopt);
  dbtest::expect_now_stamp(t.created_at);
  EXPECT_EQ(must(db.get_pending_ai_todos()), all);
  core::OrderedJson j = t;
  EXPECT_EQ(j.dump(), "{\"id\":" + std::to_string(id) +
                          ",\"title\":\"buy milk\",\"description\":null,\"priority\":2,"
                          "\"status\":\"pending\",\"source\":null,\"todo_type\":\"general\","
                          "\"created_at\":\"" + t.created_at + "\",\"due_at\":null}");

  // The optional arguments run source, type, description, which differs from the field order in
  // the JSON. Priority 1 sorts below the 2 of "buy milk", so this row is pending[1].
  must(db.add_brain_todo("call", 1, "brain", "ai", "about the trip"));
  auto pending = must(db.get_pending_ai_todos());
  EXPECT_EQ(pending[1].source, std::optional<std::string>("brain"));
  EXPECT_EQ(pending[1].todo_type, std::optional<std::string>("ai"));
  EXPECT_EQ(pending[1].description, std::optional<std::string>("about the trip"));
}

TEST(BrainTodos, OrdersOfTheTwoLists) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // Raw SQL sets created_at and due_at by hand and adds statuses that nearly match: "Pending" and
  // "pending " must both stay out of the pending list.
  must(db.execute_raw(
      "INSERT INTO brain_todos (title, priority, status, created_at, due_at) VALUES "
      "('p3-old', 3, 'pending', '2025-01-01T00:00:00+00:00', '2025-02-01T00:00:00+00:00'),"
      "('p1', 1, 'pending', '2025-01-02T00:00:00+00:00', NULL),"
      "('p3-new', 3, 'pending', '2025-01-03T00:00:00+00:00', NULL),"
      "('p5-cap', 5, 'Pending', '2025-01-04T00:00:00+00:00', NULL),"
      "('p5-blank', 5, 'pending ', '2025-01-04T00:00:00+00:00', NULL),"
      "('p5-done', 5, 'completed', '2025-01-04T00:00:00+00:00', NULL)"));
  // Higher priority first, then oldest first: both p3 rows precede p1, and p3-old from 1 January
  // precedes p3-new from 3 January.
  EXPECT_EQ(titles(must(db.get_pending_ai_todos())),
            (std::vector<std::string>{"p3-old", "p3-new", "p1"}));
  auto all = must(db.get_brain_todos());
  ASSERT_EQ(all.size(), 6u);
  auto names = titles(all);
  // The full list also puts higher priority first but breaks ties newest first, so p3-new now
  // leads p3-old. The three p5 rows tie on priority and time, so the check starts at index 3 and
  // leaves their order open.
  EXPECT_EQ(std::vector<std::string>(names.begin() + 3, names.end()),
            (std::vector<std::string>{"p3-new", "p3-old", "p1"}));
  EXPECT_EQ(all[4].due_at, std::optional<std::string>("2025-02-01T00:00:00+00:00"));
  for (const auto& t : must(db.get_pending_ai_todos())) {
    EXPECT_EQ(t.due_at, std::nullopt) << "the pending list does not read due_at";
  }
}

TEST(BrainTodos, CompletionStamps) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  auto id = must(db.add_brain_todo("t", 2, std::nullopt, std::nullopt, std::nullopt));
  const std::string where = " FROM brain_todos WHERE id = " + std::to_string(id) + ";";
  struct Step {
    const char* status;
    bool stamped;
    bool pending;
  };
  // The steps run in order on one row, so each starts from the state the last one left. Both
  // "pending" and "in_progress" follow "completed" and so prove that leaving that status clears
  // the stamp; "Completed" with a capital sets none.
  const Step steps[] = {
      {"completed", true, false}, {"pending", false, true},   {"Completed", false, false},
      {"completed", true, false}, {"in_progress", false, false}, {"pending", false, true},
  };
  for (const auto& s : steps) {
    must(db.update_brain_todo(id, s.status));
    // quote() prints a missing stamp as the word NULL, which sets it apart from empty text.
    auto completed_at = f.cli("SELECT quote(completed_at)" + where);
    if (s.stamped) {
      // Strips the opening quote, the closing quote and the newline: a 25-character stamp arrives
      // as 28 characters, and 28 - 3 = 25 are taken from position 1.
      dbtest::expect_now_stamp(completed_at.substr(1, completed_at.size() - 3));
    } else {
      EXPECT_EQ(completed_at, "NULL\n") << s.status;
    }
    EXPECT_EQ(f.cli("SELECT status" + where), std::string(s.status) + "\n");
    EXPECT_EQ(must(db.get_pending_ai_todos()).size(), s.pending ? 1u : 0u) << s.status;
  }
  // An unknown id is no error for update or delete, and the update must not create a row, or the
  // list would not be empty at the end.
  must(db.update_brain_todo(id + 10, "completed"));
  must(db.delete_brain_todo(id + 10));
  must(db.delete_brain_todo(id));
  EXPECT_TRUE(must(db.get_brain_todos()).empty());
}

TEST(BrainTodos, PriorityBeyond32BitsFailsTheList) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  must(db.add_brain_todo("ok", 1, std::nullopt, std::nullopt, std::nullopt));
  // 4294967296 is 2^32, which SQLite stores without complaint but a 32-bit field cannot hold. That
  // one row fails the whole list, so the valid "ok" row is not returned either.
  must(db.execute_raw("INSERT INTO brain_todos (title, priority, created_at) VALUES ('big', 4294967296, 'x')"));
  auto r = db.get_brain_todos();
  ASSERT_FALSE(r);
  // The index counts columns from zero, so 3 is the fourth column read.
  EXPECT_EQ(r.error(), "Integer 4294967296 out of range at index: 3, name: priority");
}

TEST(BrainInterests, WeightsRankFirst) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  auto photo = must(db.add_brain_interest("hobby", "photography", 1, "user"));
  auto music = must(db.add_brain_interest("hobby", "music", 5, "chat"));
  auto chess = must(db.add_brain_interest("game", "chess", 3, "user"));
  auto ai = must(db.add_brain_interest_with_source("tech", "AI", 2, "summary", 0.5));
  // Level 9 is the highest here, yet the row must still come last, which shows that weight is
  // compared before level.
  must(db.execute_raw("INSERT INTO brain_interests (category, name, level, created_at, ai_weight, "
                      "source) VALUES ('misc', 'nulls', 9, 'x', NULL, NULL)"));
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& i : must(db.get_brain_interests())) out.push_back(i.name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"music", "chess", "photography", "AI", "nulls"}))
      << "equal weights by level; a NULL weight sorts after every stored weight";

  // Weight 2.5 lifts photography from third to first although its level is just 1. The update also
  // stamps last_mentioned_at, checked below with the trailing newline cut off.
  must(db.update_interest_ai_weight(photo, 2.5));
  EXPECT_EQ(names(), (std::vector<std::string>{"photography", "music", "chess", "AI", "nulls"}));
  auto stamp = f.cli("SELECT last_mentioned_at FROM brain_interests WHERE id = " +
                     std::to_string(photo) + ";");
  dbtest::expect_now_stamp(stamp.substr(0, stamp.size() - 1));
  // Even a negative weight ranks ahead of NULL, so chess drops below AI but stays above "nulls".
  must(db.update_interest_ai_weight(chess, -7.0));  // stored as given
  EXPECT_EQ(names().back(), "nulls");

  auto all = must(db.get_brain_interests());
  const auto& nulls = all.back();
  EXPECT_EQ(nulls.source, "manual");
  // The NULL weight reads as 1.0 although it sorts last: ordering works on the stored value, and
  // the default is filled in for the result. Sorting the returned rows again by ai_weight would
  // give another order.
  EXPECT_EQ(nulls.ai_weight, 1.0);
  EXPECT_EQ(all[1].id, music);
  EXPECT_EQ(all[1].source, "chat");
  EXPECT_EQ(all[1].ai_weight, 1.0);
  core::OrderedJson j = all[1];
  EXPECT_EQ(j.dump(), "{\"id\":" + std::to_string(music) +
                          ",\"category\":\"hobby\",\"name\":\"music\",\"level\":5,\"notes\":null,"
                          "\"source\":\"chat\",\"ai_weight\":1.0}");
  (void)ai;
}

TEST(BrainInterests, UpdateReplacesNameLevelAndNotesOnly) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  auto id = must(db.add_brain_interest_with_source("hobby", "photo", 1, "summary", 1.75));
  must(db.update_brain_interest(id, "photography", 4, "landscapes"));
  auto i = must(db.get_brain_interests())[0];
  EXPECT_EQ(i.name, "photography");
  EXPECT_EQ(i.level, 4);
  EXPECT_EQ(i.notes, std::optional<std::string>("landscapes"));
  // Passing no notes clears them, so a caller that wants to change just the name or level must
  // pass the current notes back in.
  must(db.update_brain_interest(id, "photography", 4, std::nullopt));
  i = must(db.get_brain_interests())[0];
  EXPECT_EQ(i.notes, std::nullopt) << "absent notes clear";
  EXPECT_EQ(i.category, "hobby");
  EXPECT_EQ(i.source, "summary");
  EXPECT_EQ(i.ai_weight, 1.75);

  must(db.add_brain_interest("hobby", "photography", 4, "user"));
  EXPECT_EQ(must(db.get_brain_interests()).size(), 2u) << "no de-duplication";
  // Unknown ids succeed without effect; the final count of 1 shows that no row was created and
  // that just the row with the real id was removed.
  must(db.update_brain_interest(999, "x", 1, std::nullopt));
  must(db.update_interest_ai_weight(999, 3.0));
  must(db.delete_brain_interest(999));
  must(db.delete_brain_interest(id));
  EXPECT_EQ(must(db.get_brain_interests()).size(), 1u);
}

TEST(BrainSkills, AddToggleAndList) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  auto first = must(db.add_brain_skill("summarise", "short notes", "general"));
  auto skills = must(db.get_brain_skills());
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_TRUE(skills[0].enabled);
  dbtest::expect_now_stamp(skills[0].installed_at);
  core::OrderedJson j = skills[0];
  EXPECT_EQ(j.dump(), "{\"id\":" + std::to_string(first) +
                          ",\"name\":\"summarise\",\"description\":\"short notes\","
                          "\"category\":\"general\",\"enabled\":true,\"installed_at\":\"" +
                          skills[0].installed_at + "\"}");

  // Names are unique across categories: the second "summarise" fails even though its category
  // differs.
  auto dup = db.add_brain_skill("summarise", std::nullopt, "other");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "UNIQUE constraint failed: brain_skills.name");

  struct Case {
    const char* stored_or_toggle;  // "true"/"false" toggles; a number is stored raw
    bool enabled;
  };
  // The repeated "false" shows that the toggle sets the given value instead of flipping the stored
  // one. A raw 2 reads as disabled, since 1 is what counts as enabled.
  const Case cases[] = {{"true", true}, {"false", false}, {"false", false},
                        {"true", true}, {"2", false},     {"1", true}};
  for (const auto& c : cases) {
    std::string v = c.stored_or_toggle;
    if (v == "true" || v == "false") {
      must(db.toggle_brain_skill(first, v == "true"));
    } else {
      // No WHERE clause is needed while the table holds a single skill; the second one is added
      // after this loop.
      must(db.execute_raw("UPDATE brain_skills SET enabled = " + v));
    }
    EXPECT_EQ(must(db.get_brain_skills())[0].enabled, c.enabled) << v;
  }

  // The far-future date sorts ahead of the stamp taken from the clock, and the NULL category must
  // read as "general".
  must(db.execute_raw("INSERT INTO brain_skills (name, category, installed_at) "
                      "VALUES ('later', NULL, '9999-01-01T00:00:00+00:00')"));
  skills = must(db.get_brain_skills());
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[0].name, "later") << "newest first";
  EXPECT_EQ(skills[0].category, "general");
  EXPECT_EQ(skills[0].description, std::nullopt);

  // Unlike a NULL category, a NULL enabled has no fallback and fails the whole list, including the
  // intact row.
  must(db.execute_raw("UPDATE brain_skills SET enabled = NULL WHERE name = 'later'"));
  EXPECT_FALSE(db.get_brain_skills()) << "a NULL enabled cannot be read";

  must(db.toggle_brain_skill(999, false));
  must(db.delete_brain_skill(999));
  must(db.delete_brain_skill(first));
  // Counted through SQL because the remaining row, "later", still has a NULL enabled and
  // get_brain_skills would fail on it.
  EXPECT_EQ(f.cli("SELECT COUNT(*) FROM brain_skills;"), "1\n");
}

}  // namespace
