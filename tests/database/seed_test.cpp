// The built-in "web-search" skill: created once, refreshed on every open.
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "db_test_util.h"

namespace {

using dbtest::Fresh;
using dbtest::must;

// Compared byte for byte, both after creation and after a refresh, so a change to the built-in
// description has to be made here too.
constexpr const char* kDescription =
    "联网搜索 - 支持 Bing 抓取和 DuckDuckGo（免费）、Brave Search 和 Bing Search API";
// SHA-256 of the 31-line instructions text (no final line feed).
constexpr const char* kInstructionsSha256 =
    "be1db1a9bce8f4cdb9be1369fc0e0918c4a5a4c9c222d0cfeea169a82b2f1a5a";

// Turns each digest byte into two lowercase hex digits, high half first: 0xbe gives 11 and 14, so
// "be". SHA-256 fills 32 bytes, which makes 64 characters.
std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += "0123456789abcdef"[digest[i] >> 4];
    out += "0123456789abcdef"[digest[i] & 15];
  }
  return out;
}

// Throws if the text is not JSON, or if the instructions are absent or not a string, so it suits
// only a configuration known to be complete.
std::string instructions_of(const std::string& config) {
  return core::Json::parse(config).at("instructions").get<std::string>();
}

// Opens the application's database and answers what the opening printed.
std::string open_and_capture(std::shared_ptr<database::Database>* out = nullptr) {
  // Capturing has to start before the open and end before the check, so that the text holds just
  // what opening printed.
  testing::internal::CaptureStderr();
  auto db = database::Database::open();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(db) << db.error();
  // On failure the caller's pointer is left as it was, which is why the tests assert on it before
  // use.
  if (out && db) *out = *db;
  return err;
}

TEST(Seed, FreshFileGetsTheSkill) {
  // Declared before the database pointer, so it is destroyed after it and the database is let go
  // while its directory still exists.
  testing_support::TempHome home;
  std::shared_ptr<database::Database> db;
  auto err = open_and_capture(&db);
  ASSERT_TRUE(db);
  // With no search key in the settings the reported length is 0. The message gives the length and
  // not the key itself.
  EXPECT_EQ(err, "✅ 内置技能 'web-search' 已创建 (API key length: 0)\n");
  auto skill = must(db->get_skill_by_name("web-search"));
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->description, kDescription);
  EXPECT_EQ(skill->category, "builtin");
  EXPECT_TRUE(skill->enabled);
  // Creation takes one stamp for both fields; two separate clock reads could differ.
  EXPECT_EQ(skill->created_at, skill->updated_at);
  dbtest::expect_now_stamp(skill->created_at);
  ASSERT_TRUE(skill->config);
  const std::string& config = *skill->config;
  // In these raw literals \n is a backslash and an n, matching the escape inside the JSON text and
  // not a real line feed.
  const std::string head =
      R"({"env":{"BING_API_KEY":"","BRAVE_API_KEY":"","SEARCH_BASE_URL":"https://api.search.brave.com",)"
      R"("SEARCH_ENGINE":"bing_scraper","SEARCH_PROXY":""},"instructions":"# 联网搜索\n\n你可以使用 )";
  EXPECT_EQ(config.substr(0, head.size()), head);
  EXPECT_TRUE(config.ends_with(R"(应使用 MCP 浏览器工具而非 web_fetch"})")) << config;
  const auto text = instructions_of(config);
  EXPECT_EQ(sha256_hex(text), kInstructionsSha256);
  // 31 lines without a final line feed contain 30 line feeds.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 30);
  EXPECT_EQ(core::Json::parse(config).dump(), config) << "compact with ascending keys";
}

TEST(Seed, CopiesSearchSettingsOnce) {
  testing_support::TempHome home;
  // The directory has to exist before the command line tool can create the database in it. The
  // application then opens a file that has settings but no skill yet.
  std::filesystem::create_directories(home.config_dir());
  // An older file that kept the settings in the clear.
  testing_support::sqlite_cli(
      home.config_dir() / "vantrel.db",
      "CREATE TABLE app_config (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL);"
      "INSERT INTO app_config VALUES ('brave_api_key', 'BSA-key-123', 't'),"
      " ('search_base_url', 'https://search.example.org', 't');");
  std::shared_ptr<database::Database> db;
  // "BSA-key-123" has 11 characters, so the length shows that the setting was found and copied.
  EXPECT_EQ(open_and_capture(&db), "✅ 内置技能 'web-search' 已创建 (API key length: 11)\n");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->get_skill_env_var("web-search", "BRAVE_API_KEY"), "BSA-key-123");
  EXPECT_EQ(db->get_skill_env_var("web-search", "SEARCH_BASE_URL"), "https://search.example.org");
  EXPECT_EQ(db->get_skill_env_var("web-search", "SEARCH_ENGINE"), "bing_scraper");
  EXPECT_EQ(db->get_skill_env_var("web-search", "SEARCH_PROXY"), std::nullopt) << "empty";

  // Later changes of the settings do not reach the skill.
  must(db->set_config("brave_api_key", "BSA-newer"));
  // The skill already exists on this open, so its copy of the key stays although the setting now
  // differs.
  db.reset();
  open_and_capture(&db);
  EXPECT_EQ(db->get_skill_env_var("web-search", "BRAVE_API_KEY"), "BSA-key-123");

  // A sealed key is copied as its plain value when the skill is made again.
  must(db->execute_raw("DELETE FROM skills WHERE name = 'web-search'"));
  db.reset();
  EXPECT_EQ(open_and_capture(&db), "✅ 内置技能 'web-search' 已创建 (API key length: 9)\n");
  EXPECT_EQ(db->get_skill_env_var("web-search", "BRAVE_API_KEY"), "BSA-newer");
}

TEST(Seed, RefreshReplacesOnlyOutdatedInstructions) {
  const std::string refreshed = "内置技能 'web-search' 已存在，检查是否需要更新\n";
  const std::string updated = "✅ 已更新 'web-search' 技能的说明和指令\n";
  struct Case {
    const char* name;
    std::optional<std::string> config;  // as the skill's configuration before the open
    bool replaced;                      // instructions set, other members kept
    bool untouched;                     // configuration text exactly as before
  };
  // Instructions are replaced when they carry an old marker, are empty or missing, or are not a
  // string; a null configuration counts as missing. Other user text stays. So does a configuration
  // that is not JSON, or is JSON but neither an object nor null, since it has no place for the
  // member.
  const Case cases[] = {
      {"user text", R"({"instructions":"my own way","env":{"A":"1"}})", false, true},
      {"old marker", R"({"z":1,"instructions":"## 环境变量说明 ...","env":{"A":"1"}})", true, false},
      {"other marker", R"({"instructions":"技能名称: x"})", true, false},
      {"empty", R"({"instructions":"","env":{"A":"1"}})", true, false},
      {"missing", R"({"env":{"A":"1"}})", true, false},
      {"not a text", R"({"instructions":5,"env":{"A":"1"}})", true, false},
      {"json null", "null", true, false},
      {"column null", std::nullopt, true, false},
      {"not json", "{broken", false, true},
      {"array", "[1,2]", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempHome home;
    std::shared_ptr<database::Database> db;
    // This first open only creates the skill, so its output is ignored. The edits below then give
    // the second open something to refresh.
    open_and_capture(&db);
    ASSERT_TRUE(db);
    auto id = must(db->get_skill_by_name("web-search"))->id;
    // Changes the description in every case, including those whose configuration stays untouched,
    // to show that its reset does not depend on the instructions.
    must(db->update_skill_info(id, "edited by the user", "builtin"));
    if (c.config) {
      must(db->update_skill_config(id, *c.config));
    } else {
      must(db->execute_raw("UPDATE skills SET config = NULL WHERE name = 'web-search'"));
    }
    db.reset();

    auto err = open_and_capture(&db);
    // The first line is printed whenever the skill already exists; the second follows only when
    // the instructions were really replaced.
    EXPECT_EQ(err, c.replaced ? refreshed + updated : refreshed);
    auto skill = must(db->get_skill_by_name("web-search"));
    ASSERT_TRUE(skill);
    EXPECT_EQ(skill->description, kDescription) << "reset on every open";
    // Compares the exact text and leaves the loop body here, because parsing "{broken" below would
    // throw.
    if (c.untouched) {
      EXPECT_EQ(skill->config, c.config);
      continue;
    }
    ASSERT_TRUE(skill->config);
    auto after = core::Json::parse(*skill->config);
    EXPECT_EQ(sha256_hex(after.at("instructions").get<std::string>()), kInstructionsSha256);
    EXPECT_EQ(after.dump(), *skill->config) << "compact with ascending keys";
    // A null column and the JSON text "null" both end up as a null value here. Neither has members
    // to keep, so the refreshed object must hold the instructions alone, hence size 1.
    auto before = c.config ? core::Json::parse(*c.config) : core::Json();
    if (before.is_object()) {
      // Removing the one member that is meant to change lets the rest be compared as a whole: the
      // "old marker" case must still have z and env on both sides.
      before.erase("instructions");
      after.erase("instructions");
      EXPECT_EQ(after, before) << "other members kept";
    } else {
      EXPECT_EQ(after.size(), 1u);
    }
  }
}

}  // namespace
