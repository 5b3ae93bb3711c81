// brain_config settings and the brain status kept in it.
#include <nlohmann/json.hpp>

#include "db_test_util.h"

namespace {

using dbtest::Fresh;
using dbtest::must;

// With no rows stored, the result must equal a default-built BrainStatus as a whole; the exact
// JSON text then pins the key order and shows that absent values are written as null, not left
// out.
TEST(BrainStatus, EmptyTableGivesDefaults) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto s = f.db->get_brain_status();
  EXPECT_EQ(s, database::BrainStatus{});
  core::OrderedJson j = s;
  EXPECT_EQ(j.dump(),
            R"({"status":"Idle","current_task":null,"last_action_time":null,"auto_run_enabled":true})");
}

// A missing key means enabled, but once a value is stored, text other than exactly "true" reads as
// false: "True", "1", "true " with its trailing space, and even empty text.
TEST(BrainStatus, AutoRunFlagIsOnlyTheExactWordTrue) {
  struct Case {
    std::optional<std::string> stored;
    bool enabled;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"true", true},  {"false", false}, {"True", false},
      {"TRUE", false},      {"1", false},    {"yes", false},   {"true ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A new database per case keeps a value stored by one case out of the next, so the case
    // without a value really has no row.
    Fresh f;
    ASSERT_TRUE(f.db);
    if (c.stored) must(f.db->set_brain_config("auto_run_enabled", *c.stored));
    EXPECT_EQ(f.db->get_brain_status().auto_run_enabled, c.enabled)
        << "stored: " << c.stored.value_or("<none>");
  }
}

TEST(BrainStatus, SetStatusWritesTaskAsTextAndStampsTheTime) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  must(db.set_brain_status("Idle", std::nullopt));
  auto s = db.get_brain_status();
  EXPECT_EQ(s.status, "Idle");
  EXPECT_EQ(s.current_task, std::optional<std::string>("")) << "empty text, not none";
  ASSERT_TRUE(s.last_action_time);
  dbtest::expect_now_stamp(*s.last_action_time);

  must(db.set_brain_status("Thinking", "reflect on today"));
  s = db.get_brain_status();
  EXPECT_EQ(s.status, "Thinking");
  EXPECT_EQ(s.current_task, std::optional<std::string>("reflect on today"));
  EXPECT_EQ(must(db.get_brain_config("current_status")), std::optional<std::string>("Thinking"))
      << "the status lives under its plain key";

  // An empty status must come back empty, not as "Idle": the default stands in for a missing or
  // unreadable value, not for an empty one.
  must(db.set_brain_status("", std::nullopt));
  EXPECT_EQ(db.get_brain_status().status, "") << "an empty word is stored as given";
}

TEST(BrainStatus, UnreadableValueFallsBackPerKey) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // A BLOB is not text: that key reads as its default, the others still read.
  must(db.execute_raw("INSERT INTO brain_config (key, value) VALUES ('current_status', X'00')"));
  must(db.set_brain_config("current_task", "learn"));
  must(db.set_brain_config("auto_run_enabled", "false"));
  auto s = db.get_brain_status();
  EXPECT_EQ(s.status, "Idle");
  EXPECT_EQ(s.current_task, std::optional<std::string>("learn"));
  EXPECT_FALSE(s.auto_run_enabled);
  // Read directly, the same key reports the type error that get_brain_status replaced with "Idle",
  // so code that must notice a damaged value needs this getter.
  auto raw = db.get_brain_config("current_status");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), "Invalid column type Blob at index: 0, name: value");
}

TEST(BrainConfig, KeysAreExactAndRowsReplaced) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  EXPECT_EQ(must(db.get_brain_config("never_set")), std::nullopt) << "none, not an error";
  must(db.set_brain_config("auto_run_interval", "30"));
  must(db.set_brain_config("auto_run_interval", "60"));
  EXPECT_EQ(must(db.get_brain_config("auto_run_interval")), std::optional<std::string>("60"));
  // Counted through SQL because the getter alone could not tell a replaced row from a second one.
  EXPECT_EQ(f.cli("SELECT COUNT(*) FROM brain_config WHERE key = 'auto_run_interval';"), "1\n");
  EXPECT_EQ(must(db.get_brain_config("Auto_Run_Interval")), std::nullopt) << "case-sensitive";
  must(db.set_brain_config("", "empty key"));
  EXPECT_EQ(must(db.get_brain_config("")), std::optional<std::string>("empty key"));
  // The quote and SQL inside the key must be stored as plain text; pasted into the statement, they
  // could drop the table and the read below would fail.
  must(db.set_brain_config("k'); DROP TABLE brain_config; --", "v"));
  EXPECT_EQ(must(db.get_brain_config("auto_run_interval")), std::optional<std::string>("60"));
}

}  // namespace
