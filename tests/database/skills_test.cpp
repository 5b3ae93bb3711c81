// Skills and the lookup of one configuration value.
#include <nlohmann/json.hpp>
#include <thread>

#include "db_test_util.h"

namespace {

using database::SkillInput;
using dbtest::Fresh;
using dbtest::must;

TEST(Skills, AddListAndUniqueNames) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // The fields are name, description, category and config; only the name is given, so the other
  // three must read back as absent and enabled must default to true.
  auto id = must(db.add_skill(SkillInput{"notes", std::nullopt, std::nullopt, std::nullopt}));
  auto skill = must(db.get_skill_by_name("notes"));
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->id, id);
  EXPECT_EQ(skill->description, std::nullopt);
  EXPECT_EQ(skill->category, std::nullopt);
  EXPECT_EQ(skill->config, std::nullopt);
  EXPECT_TRUE(skill->enabled);
  // A new row carries one and the same stamp in both columns, so an untouched skill can be told by
  // their being equal.
  EXPECT_EQ(skill->created_at, skill->updated_at);
  dbtest::expect_now_stamp(skill->created_at);

  // All fields but the name differ from the first skill, so the name alone causes the refusal.
  auto dup = db.add_skill(SkillInput{"notes", "other", "x", "{}"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "UNIQUE constraint failed: skills.name");
  // The whole record is compared, which shows that the refused insert neither replaced nor altered
  // the existing row.
  EXPECT_EQ(must(db.get_skill_by_name("notes")), skill);

  EXPECT_EQ(must(db.get_skill_by_name("nobody")), std::nullopt);

  // Switched off before listing, so that the list below can show whether disabled skills are left
  // out.
  must(db.update_skill_enabled(id, false));
  auto list = must(db.get_skills());
  ASSERT_EQ(list.size(), 2u) << "the seeded skill and this one, disabled ones included";
  EXPECT_EQ(list[0].name, "web-search");
  EXPECT_EQ(list[1].name, "notes");
  EXPECT_FALSE(list[1].enabled);

  // Absent optional fields are written as null, not dropped, and the key order is part of the
  // comparison.
  core::OrderedJson j = list[1];
  EXPECT_EQ(j.dump(), "{\"id\":" + std::to_string(id) +
                          R"(,"name":"notes","description":null,"category":null,"enabled":false,)"
                          R"("config":null,"created_at":")" +
                          list[1].created_at + R"(","updated_at":")" + list[1].updated_at + "\"}");
}

TEST(Skills, UpdatesAndSealedConfig) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  auto id = must(db.add_skill(SkillInput{"mail", "send mail", "tools", R"({"env":{"SMTP_PASS":"hunter2-pass"}})"}));
  // The dump prints the stored tables as text, so the password would be found here if it had been
  // written in clear. The next line shows that the handle still gives the original text back.
  EXPECT_EQ(f.cli(".dump").find("hunter2-pass"), std::string::npos);
  EXPECT_EQ(must(db.get_skill_by_name("mail"))->config, R"({"env":{"SMTP_PASS":"hunter2-pass"}})");

  const auto before = *must(db.get_skill_by_name("mail"));
  // Without the pause the update could carry the same stamp as the insert and the strict
  // comparison of updated_at would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  must(db.update_skill_config(id, "not json at all"));
  // This call replaces description and category together and must leave the config written just
  // before it alone.
  must(db.update_skill_info(id, "new words", std::nullopt));
  auto after = *must(db.get_skill_by_name("mail"));
  EXPECT_EQ(after.config, "not json at all") << "stored unchecked";
  EXPECT_EQ(after.description, "new words");
  EXPECT_EQ(after.category, std::nullopt) << "an absent category clears it";
  EXPECT_EQ(after.created_at, before.created_at);
  EXPECT_GT(after.updated_at, before.updated_at);
  EXPECT_EQ(after.enabled, before.enabled);

  // Updating an id that has no row succeeds and does nothing. The count stays at 2, the seeded
  // skill and "mail", so no row is created either.
  for (int64_t missing : {int64_t{0}, int64_t{5555}}) {
    must(db.update_skill_enabled(missing, false));
    must(db.update_skill_config(missing, "{}"));
    must(db.update_skill_info(missing, "d", "c"));
  }
  EXPECT_EQ(must(db.get_skills()).size(), 2u);
}

TEST(Skills, DeleteRefusesBuiltIn) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  const auto seeded = must(db.get_skill_by_name("web-search"));
  ASSERT_TRUE(seeded);
  auto refused = db.delete_skill(seeded->id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid parameter name: 内置技能不可删除");
  EXPECT_TRUE(must(db.get_skill_by_name("web-search")));

  // The category alone decides whether a skill may go.
  struct Case {
    std::optional<std::string> category;
    bool deleted;
  };
  // Only the exact text "builtin" protects a skill. A capital letter, a trailing space, an empty
  // text or no category leaves it deletable.
  const Case cases[] = {
      {"builtin", false}, {"Builtin", true}, {"builtin ", true}, {std::nullopt, true}, {"", true},
  };
  for (const auto& c : cases) {
    // Each round adds the same name "s", and names are unique, so a row left over from one round
    // would make the next add fail.
    auto id = must(db.add_skill(SkillInput{"s", std::nullopt, c.category, std::nullopt}));
    auto r = db.delete_skill(id);
    EXPECT_EQ(r.has_value(), c.deleted) << c.category.value_or("<null>");
    EXPECT_EQ(!must(db.get_skill_by_name("s")), c.deleted);
    if (!c.deleted) {
      // A refused skill is given another category first, which lifts the refusal and clears the
      // name for the next round.
      must(db.update_skill_info(id, std::nullopt, "user"));
      must(db.delete_skill(id));
    }
  }
  // Deleting an id with no row counts as success.
  must(db.delete_skill(424242));

  // The seeded skill has no protection of its own: once its category is changed it can be deleted
  // like the others.
  must(db.update_skill_info(seeded->id, seeded->description, "mine now"));
  must(db.delete_skill(seeded->id));
  EXPECT_EQ(must(db.get_skill_by_name("web-search")), std::nullopt);
}

TEST(Skills, EnvironmentValueLookup) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  struct Case {
    std::optional<std::string> config;
    const char* var;
    std::optional<std::string> expected;
  };
  // A text under "env" wins over the top level, even an empty one, which then gives nothing
  // instead of falling back to "top". A number, null or object under "env", or an "env" that is
  // not an object, lets the top level answer. Names are case-sensitive, and a config that is
  // missing, not JSON or not an object gives nothing.
  const Case cases[] = {
      {R"({"env":{"KEY":"in-env"},"KEY":"top"})", "KEY", "in-env"},
      {R"({"env":{"KEY":""},"KEY":"top"})", "KEY", std::nullopt},
      {R"({"KEY":"top"})", "KEY", "top"},
      {R"({"env":{"KEY":5},"KEY":"top"})", "KEY", "top"},
      {R"({"env":{"KEY":null},"KEY":"top"})", "KEY", "top"},
      {R"({"env":"KEY","KEY":"top"})", "KEY", "top"},
      {R"({"env":{"KEY":{"v":"x"}},"KEY":["top"]})", "KEY", std::nullopt},
      {R"({"env":{"KEY":"x"}})", "key", std::nullopt},
      {R"({"KEY":""})", "KEY", std::nullopt},
      {R"(["KEY"])", "KEY", std::nullopt},
      {R"("KEY")", "KEY", std::nullopt},
      {"not json", "KEY", std::nullopt},
      {std::nullopt, "KEY", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each skill is named after its position in the table, which the checks after the loop rely
    // on: skill0 is the "in-env" case and skill11 the "not json" one.
    const std::string name = "skill" + std::to_string(n++);
    must(db.add_skill(SkillInput{name, std::nullopt, std::nullopt, c.config}));
    EXPECT_EQ(db.get_skill_env_var(name, c.var), c.expected) << c.config.value_or("<null>");
  }
  EXPECT_EQ(db.get_skill_env_var("no such skill", "KEY"), std::nullopt);

  // A disabled skill gives nothing, though it is still listed.
  must(db.update_skill_enabled(must(db.get_skill_by_name("skill0"))->id, false));
  // The same lookup gave "in-env" in the loop, so only the switch can account for the missing
  // value.
  EXPECT_EQ(db.get_skill_env_var("skill0", "KEY"), std::nullopt);
  // The seeded skill plus the 13 cases make 14, with the disabled one counted.
  EXPECT_EQ(must(db.get_skills()).size(), 1 + std::size(cases));
  EXPECT_EQ(must(db.get_skill_by_name("skill11"))->config, "not json");
}

TEST(Skills, InputReading) {
  struct Case {
    const char* json;
    const char* error;
  };
  // A null error means the text must be accepted. Null optionals and unknown keys are fine, a
  // missing name is not, and config has to be a string that holds JSON text, not a nested object.
  const Case cases[] = {
      {R"({"name":"a"})", nullptr},
      {R"({"name":"a","description":null,"category":"c","config":"{}","other":true})", nullptr},
      {R"({"description":"d"})", "missing field `name`"},
      {R"({"name":"a","config":{"env":{}}})", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = core::read_json_text<SkillInput>(c.json);
    if (c.error) {
      // The assertion stops the test before error() is asked of a result that holds a value.
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    } else {
      EXPECT_TRUE(r) << c.json << ": " << r.error();
    }
  }
}

}  // namespace
