// The system prompt per level and the tool catalogue, byte for byte against
// the golden texts in tests/fixtures/prompt, and where both go on the wire.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <sstream>

#include "ai/client.h"
#include "ai/prompt.h"
#include "database/database.h"
#include "peer_client.h"
#include "skills/skill.h"
#include "support/sqlite_cli.h"
#include "support/temp_home.h"

namespace {

using ai::AiClient;
using ai::PromptLevel;
using core::Json;
namespace ex = ai::prompt_examples;

// The search resumes behind the inserted text, so a replacement that contains the marker is not
// expanded again: "a" to "aa" turns "aba" into "aabaa". The marker must not be empty, because an
// empty one is found at every position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// A golden text with the example arguments and the documents directory put in.
std::string golden(const std::string& name, const std::string& docs = "") {
  // Read in binary so that line ends reach the comparison unchanged.
  std::ifstream in(SORVANE_SOURCE_DIR "/tests/fixtures/prompt/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  replace_all(s, "{DOCS}", docs);
  // The example arguments come from the constants in ai::prompt_examples, so the golden files fix
  // the text around them and need no edit when an example changes.
  replace_all(s, "{SEARCH_ARGS}", ex::kSearchArgs);
  replace_all(s, "{FETCH_ARGS}", ex::kFetchArgs);
  replace_all(s, "{HOME_ARGS}", ex::kRailwayHomeArgs);
  replace_all(s, "{RUN_CODE_ARGS}", ex::kRailwayRunCodeArgs);
  replace_all(s, "{ORDERS_ARGS}", ex::kRailwayOrdersArgs);
  replace_all(s, "{FETCH_URL}", ex::kFetchUrlExample);
  return s;
}
std::string section(const std::string& name, const std::string& docs = "") { return golden(name + ".txt", docs); }

// The native skills block, in the order of this process's registry.
std::string native_skills() {
  // Only the heading comes from a golden file. The entries are built from the registry itself, so
  // this checks their layout and place in the prompt, while a new or reworded skill needs no
  // change here.
  std::string s = section("native_skills_head");
  for (const auto& [key, skill] : skills::skill_registry().skills()) {
    s += "#### " + skill->name() + "\n" + skill->description() + "\n- 参数: " + skill->input_schema().dump() +
         "\n- 调用格式: __TOOL_CALL__:" + skill->name() + ":{\"param\": \"value\"}\n\n";
  }
  return s;
}

// A client that never needs the network: the tests using it only build prompts and catalogues. The
// configured text is the first part of each prompt, and the level decides which sections follow.
AiClient client_at(PromptLevel level, std::string configured = "你是一个友好的AI助手。") {
  ai::AiConfig config;
  config.system_prompt = std::move(configured);
  AiClient c(config);
  c.prompt_level = level;
  return c;
}

// The temporary home sets XDG_CONFIG_HOME; user-dirs.dirs lives there.
std::filesystem::path user_dirs_file() { return std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "user-dirs.dirs"; }

// Replaces the whole file, so a later call in the same test overrides the entry written by SetUp.
// The value is written as given: "$HOME" is left for the reader of the file to expand. The stream
// is a temporary and closes at the end of the statement, so the next prompt sees the full line.
void write_documents_dir(const std::string& value) {
  std::filesystem::create_directories(user_dirs_file().parent_path());
  std::ofstream(user_dirs_file(), std::ios::binary) << "XDG_DOCUMENTS_DIR=\"" << value << "\"\n";
}

// Gives each test its own home with a known documents directory, so the golden texts do not depend
// on the machine.
class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_documents_dir("$HOME/文档");
    // The expanded form of the entry just written, as the prompt must show it.
    docs_ = (home_.home() / "文档").string();
  }
  std::shared_ptr<database::Database> open_db() {
    auto db = database::Database::open();
    EXPECT_TRUE(db) << db.error();
    return *db;
  }
  // As a member it exists before SetUp runs, which needs its environment variable, and it lasts
  // until the test is over.
  testing_support::TempHome home_;
  std::string docs_;
};

// What each level adds when no key, database, skills or MCP tools are given. Whole prompts are
// compared, so the order of the sections and the line breaks between them count as well.
TEST_F(PromptTest, LevelsWithoutOptionalInputs) {
  const std::string p = "你是一个友好的AI助手。";
  // The Tool level has the shell, the native skills and the local apps but no web_fetch section;
  // in this table that one appears for Search and Full.
  const std::string tool_level = p + section("complex") + section("tooling") + section("shell", docs_) +
                                 native_skills() + section("apps") + section("closing");
  struct Case {
    PromptLevel level;
    std::string configured;
    std::string expected;
  } cases[] = {
      {PromptLevel::Minimal, p, p},
      {PromptLevel::Minimal, "", ""},
      {PromptLevel::Chat, p, p + "\n\n## Rules\n1. 回答要简洁、直接\n2. 不要编造数据\n"},
      {PromptLevel::Chat, "", section("chat_rules")},
      // No key: no web_search, and the heading follows the prompt directly.
      {PromptLevel::Search, p, p + "## Tooling\n你有以下工具可以使用：\n\n" + section("fetch") + section("closing")},
      {PromptLevel::Tool, p, tool_level},
      {PromptLevel::Browser, p, p + section("complex") + section("tooling") + section("closing")},
      {PromptLevel::Full, p,
       p + section("complex") + section("tooling") + section("shell", docs_) + native_skills() + section("fetch") +
           section("apps") + section("closing")},
  };
  // The message names the level and the configured text, because two levels appear twice.
  for (const auto& c : cases) {
    EXPECT_EQ(client_at(c.level, c.configured).build_system_prompt(), c.expected)
        << ai::to_string(c.level) << " with prompt '" << c.configured << "'";
  }
}

// An empty key counts as no key. The configured text ends in its own line break here, and the next
// section follows it without a further separator.
TEST_F(PromptTest, SearchKeyAddsWebSearchOnlyWhenNotEmpty) {
  auto c = client_at(PromptLevel::Search, "P\n");
  c.search_api_key = "";
  EXPECT_EQ(c.build_system_prompt(), "P\n" + section("tooling") + section("fetch") + section("closing"));
  c.search_api_key = "BSA-key";
  EXPECT_EQ(c.build_system_prompt(),
            "P\n" + section("tooling") + section("search") + section("fetch") + section("closing"));
}

TEST_F(PromptTest, BrowserWithoutMcpToolsKeepsSkillsButNoWorkflow) {
  auto c = client_at(PromptLevel::Browser, "P");
  // No category and no linked account, so neither tag may appear, while the instructions get a
  // block of their own.
  c.skills = {{"写周报", "每周五写周报", std::nullopt, "先列出本周事项", std::nullopt}};
  // Skills without authorisation are listed by name alone, in a section after the usable ones.
  c.unauthorized_skills = {"淘宝助手"};
  const std::string skills = section("skills_head") +
                             "  <skill>\n    <name>写周报</name>\n    <description>每周五写周报</description>\n"
                             "    <instructions>\n先列出本周事项\n    </instructions>\n  </skill>\n" +
                             section("skills_tail");
  // The workflow section belongs to the MCP tools: with none given it is missing, though this is
  // the Browser level.
  EXPECT_EQ(c.build_system_prompt(), "P" + section("complex") + section("tooling") + skills + section("unauth_head") +
                                         "- **淘宝助手**\n" + section("unauth_tail") + section("closing"));
}

// Every optional input at once, which fixes the order of all sections, followed by the same client
// after its stored data has changed.
TEST_F(PromptTest, FullWithEverything) {
  auto db = open_db();
  // Ids 1..4: only the exact "authorized" ones are listed, newest first.
  auto add = [&](const char* name, const char* url, const char* status) {
    // A new account starts as "pending", so its status is set in a second step.
    auto id = db->add_hosted_account({name, url, std::nullopt, std::nullopt});
    EXPECT_TRUE(id);
    EXPECT_TRUE(db->update_hosted_account_status(*id, status));
    return *id;
  };
  // The first and the last account are the two that must be listed. Their ids are kept because the
  // expected text prints them.
  const int64_t a1 = add("铁路", "https://www.12306.cn", "authorized");
  // This status and the next differ from "authorized" by a capital and by a trailing blank;
  // neither is folded or trimmed, so both accounts stay out of the list.
  add("大写", "https://a.example", "Authorized");
  add("尾空格", "https://b.example", "authorized ");
  // The name and address hold markup characters, which must appear in the prompt as they are,
  // without escaping.
  const int64_t a4 = add("邮箱 <x>", "https://mail.example/?a=1&b=2", "authorized");
  ASSERT_TRUE(db->set_config("owner_email", "me@example.com"));

  auto c = client_at(PromptLevel::Full, "SYS");
  c.db = db;
  c.search_api_key = "k";
  // One edge per skill. An empty category still gets its tags, whereas empty instructions get no
  // block. A linked account adds its own block, and an id with no account, 999, drops that block
  // but keeps the skill.
  c.skills = {
      {"empty-category", "d1", std::string(), std::nullopt, std::nullopt},
      {"no-instructions", "", std::nullopt, std::string(), std::nullopt},
      {"linked", "d3", "购物", "步骤 <b>&", a1},
      {"missing-link", "d4", std::nullopt, std::nullopt, 999},
  };
  // A tool without a description loses the description line. The schema given to read_file does
  // not show up in the prompt; it matters only for the catalogue.
  c.mcp_tools = {{"playwright", "browser_navigate", "打开网址", std::nullopt},
                 {"files", "read_file", std::nullopt, std::optional<Json>(Json::object())}};
  c.unauthorized_skills = {"a", "b"};

  const std::string mcp = section("mcp_head") +
                          "  <tool server=\"playwright\">\n    <name>browser_navigate</name>\n"
                          "    <description>打开网址</description>\n  </tool>\n"
                          "  <tool server=\"files\">\n    <name>read_file</name>\n  </tool>\n" +
                          section("workflow");
  const std::string skills =
      section("skills_head") +
      "  <skill>\n    <name>empty-category</name>\n    <description>d1</description>\n"
      "    <category></category>\n  </skill>\n"
      "  <skill>\n    <name>no-instructions</name>\n    <description></description>\n  </skill>\n"
      "  <skill>\n    <name>linked</name>\n    <description>d3</description>\n    <category>购物</category>\n"
      "    <instructions>\n步骤 <b>&\n    </instructions>\n"
      "    <linked_account>\n      <account_name>铁路</account_name>\n"
      "      <website_url>https://www.12306.cn</website_url>\n      <status>authorized</status>\n"
      "      <note>此技能已关联托管账号，使用 browser_navigate 访问该网站时系统会自动注入登录态（Cookie），无需手动登录。</note>\n"
      "    </linked_account>\n  </skill>\n"
      "  <skill>\n    <name>missing-link</name>\n    <description>d4</description>\n  </skill>\n" +
      section("skills_tail");
  // Newest first, so the fourth account stands before the first.
  const std::string accounts = section("accounts_head") + "  <account>\n    <id>" + std::to_string(a4) +
                               "</id>\n    <name>邮箱 <x></name>\n"
                               "    <website_url>https://mail.example/?a=1&b=2</website_url>\n  </account>\n"
                               "  <account>\n    <id>" +
                               std::to_string(a1) +
                               "</id>\n    <name>铁路</name>\n    <website_url>https://www.12306.cn</website_url>\n"
                               "  </account>\n" +
                               section("accounts_tail");
  const std::string user = section("user_info_head") + "- **邮箱地址**: me@example.com\n\n";
  // The fixed order: shell, native skills, search, fetch, apps, MCP tools, skills, unauthorised
  // skills, accounts, owner address, closing.
  const std::string expected = "SYS" + section("complex") + section("tooling") + section("shell", docs_) +
                               native_skills() + section("search") + section("fetch") + section("apps") + mcp +
                               skills + section("unauth_head") + "- **a**\n- **b**\n" + section("unauth_tail") +
                               accounts + user + section("closing");
  const std::string first = c.build_system_prompt();
  EXPECT_EQ(first, expected);
  // A second build with nothing changed must give the same text, also when it uses rows kept from
  // the first.
  EXPECT_EQ(c.build_system_prompt(), first);

  // An empty address, and no authorised account left: both sections go.
  ASSERT_TRUE(db->set_config("owner_email", ""));
  ASSERT_TRUE(db->update_hosted_account_status(a1, "expired"));
  ASSERT_TRUE(db->update_hosted_account_status(a4, "pending"));
  // Derived from the full prompt by removing the two sections, which also shows that nothing else
  // moved.
  std::string without = expected;
  replace_all(without, accounts, "");
  replace_all(without, user, "");
  // The linked account stays with its skill whatever its status; only the status text changes. The
  // list of accounts, by contrast, drops it as soon as it is no longer authorised.
  replace_all(without, "<status>authorized</status>", "<status>expired</status>");
  EXPECT_EQ(c.build_system_prompt(), without);
}

// A failing read costs the blocks that need it and nothing more; the prompt is still built and no
// error reaches the caller.
TEST_F(PromptTest, FailedReadsDropOnlyTheirBlocks) {
  auto db = open_db();
  auto id = db->add_hosted_account({"站点", "https://s.example", std::nullopt, std::nullopt});
  ASSERT_TRUE(id);
  // Authorised and linked below, so with a working table both the account list and the skill's
  // account block would appear. Their absence is then due to the failed read.
  ASSERT_TRUE(db->update_hosted_account_status(*id, "authorized"));
  // Stored in another table, so the address must survive the loss of hosted_accounts.
  ASSERT_TRUE(db->set_config("owner_email", "me@example.com"));
  ASSERT_TRUE(db->execute_raw("DROP TABLE hosted_accounts"));

  auto c = client_at(PromptLevel::Browser, "P");
  c.db = db;
  c.skills = {{"linked", "d", std::nullopt, std::nullopt, *id}};
  EXPECT_EQ(c.build_system_prompt(),
            "P" + section("complex") + section("tooling") + section("skills_head") +
                "  <skill>\n    <name>linked</name>\n    <description>d</description>\n  </skill>\n" +
                section("skills_tail") + section("user_info_head") + "- **邮箱地址**: me@example.com\n\n" +
                section("closing"));
}

// The prompt keeps the rows it read only while nothing could have changed
// them: every change, through the program or the sqlite3 shell, is in the
// next prompt.
TEST_F(PromptTest, EveryStoredChangeIsInTheNextPrompt) {
  auto db = open_db();
  // The database file itself, for the steps that write to it from outside the program's own
  // connection.
  const auto file = home_.config_dir() / "vantrel.db";
  auto c = client_at(PromptLevel::Browser, "P");
  c.db = db;
  auto account_id = db->add_hosted_account({"铁路", "https://www.12306.cn", std::nullopt, std::nullopt});
  ASSERT_TRUE(account_id);
  c.skills = {{"linked", "d", std::nullopt, std::nullopt, *account_id}};
  // Builds a new prompt at each call, so each check tests whether rows kept from the previous
  // build were renewed.
  const auto shows = [&](const std::string& text) { return c.build_system_prompt().find(text) != std::string::npos; };
  // The list uses "<name>" and the skill's block uses "<account_name>", so this text cannot match
  // the linked account by mistake.
  const std::string listed = "<name>铁路</name>";
  const std::string email = "- **邮箱地址**: ";
  // The starting state: a pending account shows up with its skill but not in the list. These
  // checks also make the client read its rows once before the first change.
  ASSERT_TRUE(shows("<account_name>铁路</account_name>"));
  ASSERT_TRUE(shows("<status>pending</status>"));
  ASSERT_FALSE(shows(listed));
  ASSERT_FALSE(shows(email));

  // One change, and a text that must or must not be in the prompt after it.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string text;
    bool shown;
  } steps[] = {
      {"account authorised", [&] { ASSERT_TRUE(db->update_hosted_account_status(*account_id, "authorized")); },
       listed, true},
      {"linked account's status", [] {}, "<status>authorized</status>", true},
      {"owner address set", [&] { ASSERT_TRUE(db->set_config("owner_email", "me@example.com")); },
       email + "me@example.com", true},
      {"owner address changed by the shell",
       [&] { testing_support::sqlite_cli(file, "UPDATE app_config SET value = 'you@example.com' WHERE key = 'owner_email';"); },
       email + "you@example.com", true},
      {"another account added by the shell",
       [&] {
         // Written by another process, so the client cannot learn of it from its own writes.
         testing_support::sqlite_cli(file, "INSERT INTO hosted_accounts (name, website_url, status, created_at, updated_at) "
                                           "VALUES ('邮箱', 'https://mail.example', 'authorized', 'x', 'x');");
       },
       "<name>邮箱</name>", true},
      {"every account removed", [&] { ASSERT_TRUE(db->execute_raw("DELETE FROM hosted_accounts")); }, listed, false},
      {"linked account gone", [] {}, "<account_name>铁路</account_name>", false},
      {"owner address cleared", [&] { ASSERT_TRUE(db->set_config("owner_email", "")); }, email, false},
  };
  // The steps share one database and build on each other, so their order matters. A step with an
  // empty change looks at a second effect of the step before it, such as the linked account's
  // status after the authorisation.
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(shows(step.text), step.shown) << step.what;
  }
}

// The directory is looked up at each build: the same client shows the home directory first and the
// new entry after the file is written again.
TEST_F(PromptTest, DocumentsDirectoryFallbacks) {
  // No Documents entry: the home directory; an invalid name: U+FFFD.
  std::filesystem::remove(user_dirs_file());
  auto c = client_at(PromptLevel::Tool, "");
  EXPECT_NE(c.build_system_prompt().find("- 用户文档目录: " + home_.home().string() + "\n"), std::string::npos);
  // Two bytes that are not valid UTF-8. Each becomes its own U+FFFD, so the shown name has two of
  // them between "Doc" and "s".
  write_documents_dir("$HOME/Doc\xff\xfe" "s");
  const std::string shown = home_.home().string() + "/Doc\uFFFD\uFFFDs";
  EXPECT_EQ(ai::documents_dir_text(), shown);
  EXPECT_NE(c.build_system_prompt().find("- 用户文档目录: " + shown + "\n"), std::string::npos);
  // The shell tool is first in the catalogue, and its description must name the same directory as
  // the prompt.
  EXPECT_EQ(c.get_tool_definitions().to_json()[0]["function"]["description"],
            "执行 Shell 命令来获取系统信息或执行操作。用于查询文件、目录、系统状态等。用户的文档目录是 " + shown);
}

// ---------------------------------------------------------------- catalogue

Json golden_catalogue(const std::string& docs) {
  // The documents directory is put in before parsing, so it must not hold characters that JSON
  // would need escaped.
  return Json::parse(golden("tool_catalogue.json", docs));
}

// Reduces a catalogue to its tool names in order, for the tests that care about presence and not
// about the entries.
std::vector<std::string> names(const Json& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t["function"]["name"]);
  return out;
}

// The catalogue with the diagnostic lines it wrote.
std::pair<Json, std::string> definitions(const AiClient& c) {
  ::testing::internal::CaptureStderr();
  // Only this call stands between the start and the end of the capture, so the returned lines are
  // its own.
  Json list = c.get_tool_definitions().to_json();
  return {list, ::testing::internal::GetCapturedStderr()};
}

// The tools that need no key, no database and no permission.
TEST_F(PromptTest, CatalogueOfABareClient) {
  auto c = client_at(PromptLevel::Minimal);  // the level does not matter
  auto [list, lines] = definitions(c);
  const Json all = golden_catalogue(docs_);
  Json expected = Json::array();
  // The golden catalogue has 14 entries. Left out are 1, web_search, and 3 to 6, the four
  // scheduling tools, which leaves nine.
  for (int i : {0, 2, 7, 8, 9, 10, 11, 12, 13}) expected.push_back(all[i]);
  EXPECT_EQ(list, expected);
  EXPECT_EQ(lines,
            "get_tool_definitions: has_brave_key=false\n"
            "WARNING: web_search tool NOT added (no API key)\n"
            "Added web_fetch tool to definitions\n"
            "Added send_email tool to definitions\n"
            "Added 6 local app automation tools to definitions\n"
            "Total tools: 9\n");
}

// With a key, a database and the scheduling flag the list must equal the golden catalogue in full,
// order included.
TEST_F(PromptTest, CatalogueWithEverything) {
  auto c = client_at(PromptLevel::Chat);
  c.search_api_key = "BSA-secret-key";
  c.db = open_db();
  c.allow_ai_schedule = true;
  auto [list, lines] = definitions(c);
  EXPECT_EQ(list, golden_catalogue(docs_));
  EXPECT_EQ(lines,
            "get_tool_definitions: has_brave_key=true\n"
            "Added web_search tool to definitions\n"
            "Added web_fetch tool to definitions\n"
            "Added scheduled task management tools (schedule/list/delete/toggle)\n"
            "Added send_email tool to definitions\n"
            "Added 6 local app automation tools to definitions\n"
            "Total tools: 14\n");
  // The diagnostics say whether there is a key but must not print any of it, so even its first
  // letters are looked for.
  EXPECT_EQ(lines.find("BSA"), std::string::npos);
}

// The scheduling tools need both the database and the flag; each alone adds nothing. An empty key
// is treated like a missing one.
TEST_F(PromptTest, CatalogueConditions) {
  auto db = open_db();
  struct Case {
    std::optional<std::string> key;
    bool with_db;
    bool flag;
    std::vector<std::string> expected;
  } cases[] = {
      {"", false, false, {"execute_shell", "web_fetch", "send_email"}},
      {std::nullopt, false, true, {"execute_shell", "web_fetch", "send_email"}},
      {std::nullopt, true, false, {"execute_shell", "web_fetch", "send_email"}},
      {"k", true, true,
       {"execute_shell", "web_search", "web_fetch", "schedule_task", "list_scheduled_tasks", "delete_scheduled_task",
        "toggle_scheduled_task", "send_email"}},
  };
  for (const auto& k : cases) {
    auto c = client_at(PromptLevel::Full);
    c.search_api_key = k.key;
    if (k.with_db) c.db = db;
    c.allow_ai_schedule = k.flag;
    auto [list, lines] = definitions(c);
    auto got = names(list);
    // The remaining names are the built-in tools whose presence or place the conditions decide.
    // With all conditions met, 14 becomes 8; with none, 9 becomes 3.
    got.resize(got.size() - 6);  // the app tools always close the built-in list
    EXPECT_EQ(got, k.expected) << "key " << k.key.value_or("(none)") << " db " << k.with_db << " flag " << k.flag;
    // More than three names means that the scheduling tools are expected; the diagnostics must
    // agree with the list in both directions.
    EXPECT_EQ(lines.find("scheduled task") != std::string::npos, k.expected.size() > 3);
    // web_search, when present, stands directly after execute_shell, so index 1 tells whether the
    // key should have counted.
    EXPECT_EQ(lines.find("has_brave_key=true") != std::string::npos, k.expected[1] == "web_search");
  }
}

// What a server sends is passed on as it is, with defaults filled in only where a value is
// missing.
TEST_F(PromptTest, McpToolsArePassedThrough) {
  auto c = client_at(PromptLevel::Full);
  const Json schema = {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}};
  // A missing description becomes "MCP tool: " and the name, while an empty one stays empty. A
  // missing schema becomes an empty object schema, while one that is no object is passed through.
  // The last tool has the name of a built-in one and must not replace it or be dropped.
  c.mcp_tools = {
      {"s1", "no_description", std::nullopt, std::optional<Json>(schema)},
      {"s1", "empty_description", std::string(), std::optional<Json>(schema)},
      {"s2", "no_schema", "d", std::nullopt},
      {"s2", "string_schema", "d", std::optional<Json>(Json("not an object"))},
      {"s3", "execute_shell", "from a server", std::optional<Json>(Json::object())},
  };
  auto [list, lines] = definitions(c);
  // Nine built-in tools for a client without key and database, then the five from the servers.
  ASSERT_EQ(list.size(), 14u);
  const Json empty = {{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}};
  const Json expected[] = {
      {{"type", "function"},
       {"function", {{"name", "no_description"}, {"description", "MCP tool: no_description"}, {"parameters", schema}}}},
      {{"type", "function"},
       {"function", {{"name", "empty_description"}, {"description", ""}, {"parameters", schema}}}},
      {{"type", "function"}, {"function", {{"name", "no_schema"}, {"description", "d"}, {"parameters", empty}}}},
      {{"type", "function"},
       {"function", {{"name", "string_schema"}, {"description", "d"}, {"parameters", "not an object"}}}},
      {{"type", "function"},
       {"function", {{"name", "execute_shell"}, {"description", "from a server"}, {"parameters", Json::object()}}}},
  };
  // The server tools begin at index 9, behind the built-in ones, and keep the order in which they
  // were given.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(list[9 + i], expected[i]) << i;
  // The built-in shell tool is still first with its own description, in spite of the server tool
  // of the same name.
  EXPECT_EQ(list[0]["function"]["description"], golden_catalogue(docs_)[0]["function"]["description"]);
  EXPECT_NE(lines.find("Added 5 MCP tools to definitions\nTotal tools: 14\n"), std::string::npos);

  // Tools as the client factory makes them carry their entry, written once:
  // every request shares it instead of copying the schema.
  auto made = c;
  // Rebuilds each tool from its own fields, so that the only thing added is the ready entry.
  for (auto& t : made.mcp_tools) t = ai::mcp_tool_info(t.server, t.name, t.description, t.input_schema);
  // Tools with and without a ready entry must give the same catalogue, so how a client was made
  // cannot change what the model sees.
  EXPECT_EQ(definitions(made).first, list);
  const auto first = made.get_tool_definitions(), second = made.get_tool_definitions();
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(first.mcp[i], made.mcp_tools[i].definition) << i;
    EXPECT_EQ(second.mcp[i], made.mcp_tools[i].definition) << i;
  }
}

// ---------------------------------------------------------------- on the wire

TEST_F(PromptTest, RequestsCarryThePromptAndTheCatalogue) {
  testing_support::ModelPeer peer;
  // Both formats take the same client settings, so the differences checked below come from the
  // format alone.
  for (auto format : {ai::ApiFormat::openai, ai::ApiFormat::claude}) {
    ai_test::PeerClient pc(ai_test::peer_config(peer, format));
    pc.client.prompt_level = PromptLevel::Full;
    pc.client.search_api_key = "k";
    pc.client.mcp_tools = {{"s", "t", std::nullopt, std::nullopt}};
    // Taken from the client itself: the wording is checked in the tests above, and here only the
    // place in the request matters.
    const std::string prompt = pc.client.build_system_prompt();
    const Json tools = pc.client.get_tool_definitions().to_json();
    ASSERT_TRUE(format == ai::ApiFormat::openai ? pc.client.call_openai({ai_test::msg("user", "hi")}).has_value()
                                                : pc.client.call_claude({ai_test::msg("user", "hi")}).has_value());
    // The variant with statistics must send the same prompt and tools as the plain call, so each
    // format is called both ways.
    ASSERT_TRUE(format == ai::ApiFormat::openai
                    ? pc.client.call_openai_with_stats({ai_test::msg("user", "hi")}).has_value()
                    : pc.client.call_claude_with_stats({ai_test::msg("user", "hi")}).has_value());
    auto seen = peer.requests(format == ai::ApiFormat::openai ? "/v1/chat/completions" : "/v1/messages");
    // One request for each of the two calls.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
      Json body = Json::parse(r.body);
      if (format == ai::ApiFormat::openai) {
        // In the OpenAI format the prompt is the first message, with the system role, and the
        // catalogue goes into "tools".
        EXPECT_EQ(body["messages"][0], (Json{{"content", prompt}, {"role", "system"}}));
        EXPECT_EQ(body["tools"], tools);
        EXPECT_EQ(body["tool_choice"], "auto");
      } else {
        // In the Claude format the prompt is a field of its own beside the messages. No catalogue
        // is sent, even though the client has tools.
        EXPECT_EQ(body["system"], prompt);
        EXPECT_FALSE(body.contains("tools"));
        EXPECT_FALSE(body.contains("tool_choice"));
      }
    }
    peer.reset();
  }
}

}  // namespace
