// The skill commands through the router: rows as stored, rejected inputs
// that store nothing, and the env secrets that never reach the page.
#include "fixture.h"
#include "support/sqlite_cli.h"

namespace {

using cmdtest::Fixture;
using Json = nlohmann::ordered_json;

Json skill_named(Fixture& f, const std::string& name) {
  return f.json("get_skill_by_name", Json{{"name", name}}.dump());
}

TEST(SkillCommands, AddListAndEdit) {
  Fixture f;
  const std::size_t seeded = f.json("get_skills").size();
  const Json id = f.json("add_skill", R"({"input":{"name":"翻译"}})");
  ASSERT_TRUE(id.is_number_integer());
  Json row = skill_named(f, "翻译");
  EXPECT_EQ(row["id"], id);
  EXPECT_EQ(row["enabled"], true);
  EXPECT_EQ(row["description"], nullptr);
  EXPECT_EQ(row["category"], nullptr);
  EXPECT_EQ(row["config"], nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "category", "enabled", "config",
                                            "created_at", "updated_at"}));

  // Ids in order; the new row last.
  const Json all = f.json("get_skills");
  ASSERT_EQ(all.size(), seeded + 1);
  EXPECT_EQ(all.back()["name"], "翻译");

  EXPECT_EQ(f.json("update_skill_info", Json{{"id", id}, {"description", "d"}, {"category", "c"}}.dump()), nullptr);
  EXPECT_EQ(skill_named(f, "翻译")["description"], "d");
  // Left out or null: the column is cleared.
  EXPECT_EQ(f.json("update_skill_info", Json{{"id", id}, {"category", nullptr}}.dump()), nullptr);
  row = skill_named(f, "翻译");
  EXPECT_EQ(row["description"], nullptr);
  EXPECT_EQ(row["category"], nullptr);

  // Stored exactly as sent, even text that is no JSON.
  for (const char* config : {R"({"instructions":"# 步骤","x":[1,2]})", "not json"}) {
    EXPECT_EQ(f.json("update_skill_config", Json{{"id", id}, {"config", config}}.dump()), nullptr);
    EXPECT_EQ(skill_named(f, "翻译")["config"], config);
  }

  EXPECT_EQ(skill_named(f, "无此技能"), nullptr);
}

TEST(SkillCommands, RejectedInputsStoreNothing) {
  Fixture f;
  f.json("add_skill", R"({"input":{"name":"a"}})");
  const std::size_t before = f.json("get_skills").size();
  EXPECT_TRUE(f.error("add_skill", R"({"input":{"name":"a"}})").starts_with("Failed to add skill: UNIQUE constraint"))
      << f.error("add_skill", R"({"input":{"name":"a"}})");
  for (const char* payload : {R"({"input":{"name":"b","config":{"env":{}}}})", R"({"input":{"name":"b","config":5}})",
                              R"({"input":{"name":"b","name":"c"}})", R"({"input":{"description":"x"}})",
                              R"({"input":"b"})"}) {
    const std::string error = f.error("add_skill", payload);
    EXPECT_NE(error.find("input"), std::string::npos) << payload << ": " << error;
  }
  EXPECT_EQ(f.json("get_skills").size(), before);
  EXPECT_NE(f.error("update_skill_config", R"({"id":1,"config":{"env":{}}})").find("config"), std::string::npos);
}

TEST(SkillCommands, BuiltInCannotBeDeleted) {
  Fixture f;
  const Json builtin = skill_named(f, "web-search");
  ASSERT_EQ(builtin["category"], "builtin");
  EXPECT_TRUE(f.error("delete_skill", Json{{"id", builtin["id"]}}.dump()).starts_with("Failed to delete skill: "));
  EXPECT_TRUE(f.error("delete_skill", Json{{"id", builtin["id"]}}.dump()).ends_with("内置技能不可删除"));
  EXPECT_NE(skill_named(f, "web-search"), nullptr);

  const Json id = f.json("add_skill", R"({"input":{"name":"tmp"}})");
  EXPECT_EQ(f.json("delete_skill", Json{{"id", id}}.dump()), nullptr);
  EXPECT_EQ(skill_named(f, "tmp"), nullptr);
  EXPECT_EQ(f.json("delete_skill", R"({"id":999999})"), nullptr) << "a missing id still succeeds";
}

TEST(SkillCommands, EnvSecretsGoOutMaskedAndComeBackAsStored) {
  Fixture f;
  const std::string password = "mail-password-0123456789";
  const Json config = {{"instructions", "send mail with KEY"},
                       {"env", {{"EMAIL_ADDRESS", "me@example.com"}, {"EMAIL_PASSWORD", password}, {"SMTP_TOKEN", "t"}}},
                       {"API_KEY", "top-level-key-abcdefgh"}};
  const Json id = f.json("add_skill", Json{{"input", {{"name", "mail"}, {"config", config.dump()}}}}.dump());

  const Json shown = Json::parse(skill_named(f, "mail")["config"].get<std::string>());
  EXPECT_EQ(shown.dump(),
            R"({"instructions":"send mail with KEY","env":{"EMAIL_ADDRESS":"me@example.com","EMAIL_PASSWORD":"mail-pa...6789","SMTP_TOKEN":"..."},"API_KEY":"top-lev...efgh"})");
  for (const auto& row : f.json("get_skills")) {
    if (row["name"] == "mail") {
      EXPECT_EQ(Json::parse(row["config"].get<std::string>()), shown);
    }
  }

  // The page sends the masked form back with one address changed.
  Json edited = shown;
  edited["env"]["EMAIL_ADDRESS"] = "you@example.com";
  EXPECT_EQ(f.json("update_skill_config", Json{{"id", id}, {"config", edited.dump()}}.dump()), nullptr);
  EXPECT_EQ(f.db->get_skill_env_var("mail", "EMAIL_PASSWORD"), password);
  EXPECT_EQ(f.db->get_skill_env_var("mail", "SMTP_TOKEN"), "t");
  EXPECT_EQ(f.db->get_skill_env_var("mail", "EMAIL_ADDRESS"), "you@example.com");
  EXPECT_EQ(f.db->get_skill_env_var("mail", "API_KEY"), "top-level-key-abcdefgh");

  // A new value replaces the stored one.
  edited["env"]["EMAIL_PASSWORD"] = "new";
  f.json("update_skill_config", Json{{"id", id}, {"config", edited.dump()}}.dump());
  EXPECT_EQ(f.db->get_skill_env_var("mail", "EMAIL_PASSWORD"), "new");
}

TEST(SkillCommands, AConfigStoredTooDeepListsAsNoneAndSuchTextIsNeverSaved) {
  Fixture f;
  const Json id = f.json("add_skill", R"({"input":{"name":"deep","config":"{\"instructions\":\"x\"}"}})");
  f.json("add_skill", R"({"input":{"name":"fine","config":"{\"instructions\":\"y\"}"}})");
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += R"({"env":)";
  deep += "1" + std::string(100000, '}');
  testing_support::sqlite_cli(f.home.config_dir() / "vantrel.db",
                              "UPDATE skills SET config = '" + deep + "' WHERE id = " + id.dump() + ";");
  testing::internal::CaptureStderr();
  const Json rows = f.json("get_skills");
  const std::string log = testing::internal::GetCapturedStderr();
  for (const auto& r : rows) {
    if (r["name"] == "deep") EXPECT_EQ(r["config"], nullptr);
    if (r["name"] == "fine") EXPECT_EQ(r["config"], R"({"instructions":"y"})");
  }
  EXPECT_EQ(skill_named(f, "deep")["config"], nullptr);
  EXPECT_NE(log.find("[ WARN][skill] The config of skill 'deep' cannot be read: nested deeper than 512 levels"),
            std::string::npos)
      << log.substr(0, 500);
  EXPECT_EQ(f.db->get_skill_env_var("deep", "env"), std::nullopt);

  const std::size_t before = rows.size();
  EXPECT_EQ(f.error("add_skill", Json{{"input", {{"name", "deeper"}, {"config", deep}}}}.dump()),
            "Failed to add skill: nested deeper than 512 levels");
  EXPECT_EQ(f.json("get_skills").size(), before);
  EXPECT_EQ(f.error("update_skill_config", Json{{"id", id}, {"config", deep}}.dump()),
            "Failed to update skill config: nested deeper than 512 levels");
  // The page's form saved over the unreadable row replaces it.
  EXPECT_EQ(f.json("update_skill_config", Json{{"id", id}, {"config", R"({"env":{"API_KEY":"..."}})"}}.dump()),
            nullptr);
  EXPECT_EQ(skill_named(f, "deep")["config"], R"({"env":{}})");
}

TEST(SkillCommands, NewSecretWordsInTheEnvAreMasked) {
  Fixture f;
  const Json config = {{"env", {{"SMTP_PASS", "p-0123456789abcdefgh"}, {"AUTH_HEADER", "x"}, {"HOST", "h"}}}};
  const Json id = f.json("add_skill", Json{{"input", {{"name", "words"}, {"config", config.dump()}}}}.dump());
  const std::string shown = skill_named(f, "words")["config"];
  EXPECT_EQ(shown, R"({"env":{"SMTP_PASS":"p-01234...efgh","AUTH_HEADER":"...","HOST":"h"}})");
  EXPECT_EQ(f.json("update_skill_config", Json{{"id", id}, {"config", shown}}.dump()), nullptr);
  EXPECT_EQ(f.db->get_skill_env_var("words", "SMTP_PASS"), "p-0123456789abcdefgh");
  EXPECT_EQ(f.db->get_skill_env_var("words", "AUTH_HEADER"), "x");
}

}  // namespace
