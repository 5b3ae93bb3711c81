// The client factory against a real database: what each builder loads, the
// skill records, the unauthorised skills, and the MCP start failure.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "ai_client_factory/ai_client_factory.h"
#include "database/database.h"
#include "support/sqlite_cli.h"
#include "support/temp_home.h"

namespace {

using ai::PromptLevel;
namespace f = ai_client_factory;

class FactoryTest : public ::testing::Test {
 protected:
  // Database::open takes no path. It finds its file through the home directory, which the home
  // member has already redirected by the time SetUp runs. If opening fails, the fatal assertion
  // keeps the test body from running with a null db.
  void SetUp() override {
    auto opened = database::Database::open();
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
  }
  // A stored server whose start fails shows in the log when the enabled
  // servers are started.
  void add_unstartable_mcp_server() {
    database::McpServerInput in;
    in.name = "broken";
    // No program of this name is expected to exist, so the start fails at once and leaves a log
    // line that a test can count. That line is the only sign that a builder tried to start
    // servers.
    in.command = "no-such-mcp-program";
    ASSERT_TRUE(db->add_mcp_server(in));
  }
  // Stops before the reason, which comes from the system and may differ between machines.
  static constexpr const char* kStartFailure =
      "[ERROR][mcp] Failed to start server 'broken': Failed to start MCP server 'no-such-mcp-program': ";

  // Uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
  // returns a value. A new skill starts out enabled, so a disabled one needs the second step.
  int64_t add_skill(const std::string& name, bool enabled, std::optional<std::string> config = std::nullopt) {
    auto id = db->add_skill(database::SkillInput{name, "about " + name, "custom", std::move(config)});
    EXPECT_TRUE(id) << id.error();
    if (!enabled) {
      EXPECT_TRUE(db->update_skill_enabled(*id, false));
    }
    return *id;
  }
  // The accounts all share one name and address. What ties an account to a skill is its platform,
  // and the status is set in a second step.
  void add_account(const std::string& platform, const std::string& status) {
    auto id = db->add_hosted_account(database::HostedAccountInput{"acc", "https://x", std::nullopt, platform});
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(db->update_hosted_account_status(*id, status));
  }
  // Keeps the order of the list, so comparing names also checks sorting.
  static std::vector<std::string> names(const std::vector<ai::SkillInfo>& skills) {
    std::vector<std::string> out;
    for (const auto& s : skills) out.push_back(s.name);
    return out;
  }

  // Declared before db, so it is built first and destroyed last: the fixture lets go of the
  // database before the temporary home goes away.
  testing_support::TempHome home;
  std::shared_ptr<database::Database> db;
};

// A field of the wrong type is dropped by itself, and a config that is not a JSON object leaves
// both fields unset without an error. The linked id must be an integer that fits int64_t: -3 is
// kept, while 7.5, "7" and 9223372036854775808, one above the maximum, are not.
TEST_F(FactoryTest, SkillRecords) {
  struct Case {
    std::optional<std::string> config;
    std::optional<std::string> instructions;
    std::optional<int64_t> linked;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {R"({"instructions":"Do it.","linkedAccountId":7})", "Do it.", 7},
      {R"({"linkedAccountId":"7"})", std::nullopt, std::nullopt},
      {R"({"linkedAccountId":7.5})", std::nullopt, std::nullopt},
      {R"({"linkedAccountId":-3})", std::nullopt, -3},
      {R"({"linkedAccountId":9223372036854775808})", std::nullopt, std::nullopt},
      {R"({"instructions":42})", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
      {"[1,2]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    database::Skill s;
    s.name = "n";
    s.config = c.config;
    auto info = f::to_skill_info(s);
    EXPECT_EQ(info.instructions, c.instructions) << c.config.value_or("(none)");
    EXPECT_EQ(info.linked_account_id, c.linked) << c.config.value_or("(none)");
    EXPECT_EQ(info.description, "") << "no description reads empty";
  }
}

// A new database already holds web-search, which therefore has the lowest id. The skill b-skill
// comes before a-skill because it was added first, which shows that names play no part in the
// order.
TEST_F(FactoryTest, EnabledSkillsInIdOrder) {
  add_skill("b-skill", true);
  add_skill("off", false);
  add_skill("a-skill", true);
  EXPECT_EQ(names(f::load_skills(db)), (std::vector<std::string>{"web-search", "b-skill", "a-skill"}));
  // Without the table both loaders give empty lists, so a client can still be built when skills
  // cannot be read.
  ASSERT_TRUE(db->execute_raw("DROP TABLE skills"));
  EXPECT_TRUE(f::load_skills(db).empty());
  EXPECT_TRUE(f::load_unauthorized_skills(db).empty());
}

// A disabled skill is listed when some account of its platform is not authorised. The platform is
// "skill_" plus the name with blanks turned into underscores, so "Train Tickets" matches
// skill_Train_Tickets. Maps is listed although one of its two accounts is authorised, because the
// other has expired. Enabled One has a pending account but is left out for being enabled.
TEST_F(FactoryTest, UnauthorisedSkills) {
  add_skill("Train Tickets", false);
  add_skill("Mail", false);
  add_skill("Maps", false);
  add_skill("Notes", false);
  add_skill("Enabled One", true);
  add_account("skill_Train_Tickets", "pending");
  add_account("skill_Mail", "authorized");
  add_account("skill_Maps", "authorized");
  add_account("skill_Maps", "expired");
  add_account("skill_Enabled_One", "pending");
  add_account("skill_notes", "pending");  // platform compared exactly
  EXPECT_EQ(f::load_unauthorized_skills(db), (std::vector<std::string>{"Train Tickets", "Maps"}));

  ASSERT_TRUE(db->execute_raw("DROP TABLE hosted_accounts"));
  EXPECT_TRUE(f::load_unauthorized_skills(db).empty()) << "unreadable accounts list nothing";
}

TEST_F(FactoryTest, LevelsLoadOnlyWhatTheyNeed) {
  add_skill("calc", true);
  add_skill("Train Tickets", false);
  add_account("skill_Train_Tickets", "pending");
  ASSERT_TRUE(db->set_config("ai_enabled", "true"));
  // There are no model rows in this test, so the configuration comes from these plain settings,
  // and "flat" shows that they were read at each level.
  ASSERT_TRUE(db->set_config("ai_model", "flat"));
  add_unstartable_mcp_server();
  struct Case {
    PromptLevel level;
    // The columns say what a level loads. Tool has skills and scheduling but starts no MCP servers
    // and lists no unauthorised skills; only Browser and Full do that.
    bool search, skills, unauthorized, mcp_started, schedule;
  } cases[] = {
      {PromptLevel::Minimal, false, false, false, false, false},
      {PromptLevel::Chat, false, false, false, false, false},
      {PromptLevel::Search, true, false, false, false, false},
      {PromptLevel::Tool, true, true, false, false, true},
      {PromptLevel::Browser, true, true, true, true, true},
      {PromptLevel::Full, true, true, true, true, true},
  };
  for (const auto& c : cases) {
    // Capturing has to begin before the client is built, because the start failure is logged
    // during the build.
    testing::internal::CaptureStderr();
    ai::AiClient client = f::create_ai_client_for_level(db, true, "chat", c.level);
    std::string err = testing::internal::GetCapturedStderr();
    const char* level = ai::to_string(c.level).data();
    EXPECT_EQ(client.prompt_level, c.level) << level;
    EXPECT_EQ(client.db, db) << level << ": the storage handle is always set";
    EXPECT_EQ(client.config.model, "flat") << level;
    EXPECT_EQ(client.search_base_url.has_value(), c.search) << level;
    EXPECT_EQ(client.search_api_key, std::nullopt) << level << ": the seeded key is empty";
    EXPECT_EQ(!client.skills.empty(), c.skills) << level;
    EXPECT_EQ(!client.unauthorized_skills.empty(), c.unauthorized) << level;
    EXPECT_EQ(client.allow_ai_schedule, c.schedule) << level;
    // Empty even at the levels that start servers, since the only stored server cannot start. The
    // log lines counted below tell the two situations apart.
    EXPECT_TRUE(client.mcp_tools.empty()) << level;
    std::size_t lines = 0;
    for (std::size_t at = err.find(kStartFailure); at != std::string::npos; at = err.find(kStartFailure, at + 1)) {
      ++lines;
    }
    // Browser and Full must each show exactly one line. A failed start is therefore tried again
    // for the next client, but not twice within one build.
    EXPECT_EQ(lines, c.mcp_started ? 1u : 0u) << level << "\n" << err;
  }
  // The caller's flag and the level must both allow scheduling, so false wins even at Full.
  EXPECT_FALSE(f::create_ai_client_for_level(db, false, "chat", PromptLevel::Full).allow_ai_schedule);
}

TEST_F(FactoryTest, ScenarioBuildIsFullyEquipped) {
  add_unstartable_mcp_server();
  auto skill = add_skill("web-search-2", true);
  (void)skill;
  auto ws = db->get_skill_by_name("web-search");
  ASSERT_TRUE(ws && *ws);
  // The search key and address live in the config of the web-search skill, under env, and the
  // builder copies them into the client's own search fields.
  ASSERT_TRUE(db->update_skill_config((*ws)->id, R"({"env":{"BRAVE_API_KEY":"bk-1","SEARCH_BASE_URL":"http://s"}})"));
  auto fast = db->add_ai_model(database::AiModelInput{"m1", "openai", "http://m1/v1", "sk-m1", "m1-model", 0.3, 100});
  auto routed = db->add_ai_model(database::AiModelInput{"m2", "claude", "http://m2/v1", "sk-m2", "m2-model", 0.3, 100});
  ASSERT_TRUE(fast && routed);
  // Routes only the "chat" scenario to the second model. The first one stays in place to show what
  // happens without a route.
  ASSERT_TRUE(db->set_model_routing("chat", *routed));

  testing::internal::CaptureStderr();
  ai::AiClient client = f::create_ai_client_for_scenario(db, true, "chat");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(client.config.model, "m2-model");
  // The provider text stored with the model decides the API format, so "claude" in the row becomes
  // ApiFormat::claude.
  EXPECT_EQ(client.config.api_format, ai::ApiFormat::claude);
  EXPECT_EQ(client.prompt_level, PromptLevel::Full);
  EXPECT_TRUE(client.allow_ai_schedule);
  EXPECT_EQ(client.db, db);
  EXPECT_EQ(client.search_api_key, "bk-1");
  EXPECT_EQ(client.search_base_url, "http://s");
  EXPECT_EQ(names(client.skills), (std::vector<std::string>{"web-search", "web-search-2"}));
  EXPECT_NE(err.find(kStartFailure), std::string::npos) << err;

  // This scenario has no route, so the choice falls on m1, the model added first.
  EXPECT_EQ(f::create_ai_client_for_scenario(db, true, "brain_thinking").config.model, "m1-model");
}

// What the factory keeps from storage holds only while nothing could have
// changed it: each change, through the program or the sqlite3 shell, is in
// the next client.
TEST_F(FactoryTest, EveryStoredChangeIsInTheNextClient) {
  // The same file that db holds open. Changes made through the shell come from outside this
  // connection, so the factory cannot learn of them from its own writes.
  const auto file = home.config_dir() / "vantrel.db";
  // Builds a new client at each call, so every check sees what the factory would hand out at that
  // moment.
  const auto client = [&] { return f::create_ai_client_for_scenario(db, true, "chat"); };
  const int64_t notes = add_skill("Notes", true);
  auto m1 = db->add_ai_model(database::AiModelInput{"m1", "openai", "http://m1/v1", "sk-1", "m1-model", 0.3, 100});
  auto m2 = db->add_ai_model(database::AiModelInput{"m2", "openai", "http://m2/v1", "sk-2", "m2-model", 0.3, 100});
  ASSERT_TRUE(m1 && m2);
  auto ws = db->get_skill_by_name("web-search");
  ASSERT_TRUE(ws && *ws);
  const int64_t web_search = (*ws)->id;
  // These two checks fix the starting point and also make the factory load everything once.
  // Without an earlier load, a stale copy could not show in the steps below.
  ASSERT_EQ(names(client().skills), (std::vector<std::string>{"web-search", "Notes"}));
  ASSERT_EQ(client().config.model, "m1-model");

  // The steps build on one another and must stay in this order. Notes has to be disabled before
  // its pending account can list it as unauthorised, and m2 has to be routed before its new name
  // can show in a client.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::function<bool(const ai::AiClient&)> shows;
  } steps[] = {
      {"skill disabled", [&] { ASSERT_TRUE(db->update_skill_enabled(notes, false)); },
       [](const ai::AiClient& c) { return names(c.skills) == std::vector<std::string>{"web-search"}; }},
      {"its platform's account waits",
       [&] { add_account("skill_Notes", "pending"); },
       [](const ai::AiClient& c) { return c.unauthorized_skills == std::vector<std::string>{"Notes"}; }},
      {"account authorised by the shell",
       [&] { testing_support::sqlite_cli(file, "UPDATE hosted_accounts SET status = 'authorized';"); },
       [](const ai::AiClient& c) { return c.unauthorized_skills.empty(); }},
      {"skill enabled by the shell",
       [&] { testing_support::sqlite_cli(file, "UPDATE skills SET enabled = 1 WHERE name = 'Notes';"); },
       [](const ai::AiClient& c) { return names(c.skills) == std::vector<std::string>{"web-search", "Notes"}; }},
      {"search key set",
       [&] { ASSERT_TRUE(db->update_skill_config(web_search, R"({"env":{"BRAVE_API_KEY":"bk-1"}})")); },
       [](const ai::AiClient& c) { return c.search_api_key == "bk-1"; }},
      {"scenario routed", [&] { ASSERT_TRUE(db->set_model_routing("chat", *m2)); },
       [](const ai::AiClient& c) { return c.config.model == "m2-model"; }},
      {"system prompt set", [&] { ASSERT_TRUE(db->set_config("ai_system_prompt", "Be brief.")); },
       [](const ai::AiClient& c) { return c.config.system_prompt == "Be brief."; }},
      {"routed model renamed by the shell",
       [&] { testing_support::sqlite_cli(file, "UPDATE ai_models SET model = 'm2-new' WHERE name = 'm2';"); },
       [](const ai::AiClient& c) { return c.config.model == "m2-new"; }},
  };
  // Each change is followed by a single build, so a value that only appears on the second try
  // fails here.
  for (const auto& step : steps) {
    step.change();
    EXPECT_TRUE(step.shows(client())) << step.what;
  }
}

// This builder takes the model by id and returns an error instead of falling back to another one.
// The client is bare, with no storage handle, skills or search settings, yet it still takes the
// global system prompt and stands at level Full.
TEST_F(FactoryTest, ClientForOneModel) {
  auto id = db->add_ai_model(database::AiModelInput{"m", "openai", "http://m/v1", "sk-m", "m-model", 0.5, 300});
  ASSERT_TRUE(id);
  ASSERT_TRUE(db->set_config("ai_system_prompt", "Global prompt."));
  auto client = f::create_ai_client_for_model(db, *id);
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->config.model, "m-model");
  EXPECT_EQ(client->config.max_tokens, 300u);
  EXPECT_EQ(client->config.system_prompt, "Global prompt.");
  EXPECT_EQ(client->db, nullptr);
  EXPECT_TRUE(client->skills.empty());
  EXPECT_EQ(client->search_base_url, std::nullopt);
  EXPECT_EQ(client->prompt_level, PromptLevel::Full);

  // An unknown id and a failed read give different messages: the first names the id, the second
  // carries the database's own text, as the dropped table shows.
  EXPECT_EQ(f::create_ai_client_for_model(db, 42).error(), "模型 42 不存在");
  ASSERT_TRUE(db->execute_raw("DROP TABLE ai_model_routing"));
  ASSERT_TRUE(db->execute_raw("DROP TABLE ai_models"));
  EXPECT_EQ(f::create_ai_client_for_model(db, 1).error(), "获取模型失败: no such table: ai_models");
}

}  // namespace
