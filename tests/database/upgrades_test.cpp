// Files written by earlier versions, made with the sqlite3 shell, opened by
// today's code: every column added, every value filled, no row lost.
#include <nlohmann/json.hpp>

#include "db_test_util.h"

namespace {

using dbtest::lines;
using dbtest::must;
using testing_support::sqlite_cli;

// The oldest layout of every table the upgrades touch, with rows in each.
constexpr const char* kOldestFile = R"(
CREATE TABLE tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending', progress INTEGER NOT NULL DEFAULT 0, result TEXT,
  error TEXT, started_at TEXT, completed_at TEXT, created_at TEXT NOT NULL);
INSERT INTO tasks (name, status, progress, created_at) VALUES ('t1', 'completed', 100, 'c1'), ('t2', 'running', 5, 'c2');

CREATE TABLE mcp_servers (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
  endpoint TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'disconnected', config TEXT,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO mcp_servers (name, endpoint, created_at, updated_at) VALUES
  ('playwright', 'npx @playwright/mcp', 'c', 'u'), ('files', 'uvx files-server', 'c', 'u');

CREATE TABLE brain_memories (id INTEGER PRIMARY KEY AUTOINCREMENT, category TEXT NOT NULL,
  content TEXT NOT NULL, importance INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL);
INSERT INTO brain_memories (category, content, importance, created_at) VALUES
  ('travel', 'lisbon has yellow trams', 3, '2024-01-01T00:00:00+00:00'),
  ('work', 'standup at nine', 1, '2024-02-01T00:00:00+00:00'),
  ('food', 'pastel de nata', 2, '2024-03-01T00:00:00+00:00');

CREATE TABLE brain_interests (id INTEGER PRIMARY KEY AUTOINCREMENT, category TEXT NOT NULL,
  name TEXT NOT NULL, level INTEGER NOT NULL DEFAULT 1, notes TEXT, created_at TEXT NOT NULL);
INSERT INTO brain_interests (category, name, created_at) VALUES ('tech', 'sqlite', 'c');

CREATE TABLE brain_todos (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL,
  description TEXT, priority INTEGER NOT NULL DEFAULT 2, status TEXT NOT NULL DEFAULT 'pending',
  source TEXT, created_at TEXT NOT NULL, due_at TEXT);
INSERT INTO brain_todos (title, created_at) VALUES ('water plants', 'c'), ('call mum', 'c');

CREATE TABLE hosted_accounts (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
  website_url TEXT NOT NULL, credentials TEXT, status TEXT NOT NULL DEFAULT 'pending',
  last_check_at TEXT, last_check_result TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO hosted_accounts (name, website_url, credentials, created_at, updated_at)
  VALUES ('shop', 'https://shop.example', '{"cookies":[]}', 'c', 'u');

CREATE TABLE app_config (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO app_config VALUES ('ai_api_key', 'sk-clear-from-before', 'u'), ('ai_model', 'gpt-x', 'u');

CREATE TABLE skills (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,
  description TEXT, category TEXT, enabled INTEGER NOT NULL DEFAULT 1, config TEXT,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO skills (name, description, category, config, created_at, updated_at) VALUES
  ('web-search', 'old words', 'builtin',
   '{"instructions":"技能名称: 联网搜索","env":{"BRAVE_API_KEY":"BSA-old"}}', 'c', 'u'),
  ('mine', NULL, NULL, '{"env":{"K":"v"}}', 'c', 'u');
)";

// Builds an old database file with the shell and then opens it with today's code, so that a test
// can compare what the handle reads with what the file holds. The upgrade runs inside the
// constructor: by the time a test body starts, the file has already been changed.
struct LegacyFile {
  testing_support::TempHome home;
  // Initialised from home, so it has to be declared after it.
  std::filesystem::path file = home.config_dir() / "vantrel.db";
  // Declared after home and therefore destroyed before it, so this handle is let go while the
  // directory still belongs to the fixture.
  std::shared_ptr<database::Database> db;
  // Holds the messages of the latest open only; reopen() overwrites it.
  std::string stderr_text;

  explicit LegacyFile(const std::string& script) {
    // The directory must exist before the shell can create the file in it, and the script must run
    // before the open, or the open would find no old file to upgrade.
    std::filesystem::create_directories(home.config_dir());
    sqlite_cli(file, script);
    reopen();
  }
  void reopen() {
    // The old handle is dropped first, so that the new open starts from the file and not beside a
    // connection still in use.
    db.reset();
    // The capture surrounds the open alone, so stderr_text holds nothing from the shell or the
    // test body. It has to be ended before another capture can start.
    testing::internal::CaptureStderr();
    auto r = database::Database::open();
    stderr_text = testing::internal::GetCapturedStderr();
    // A failed open is recorded but does not stop the test here; db stays null, which is why the
    // tests begin with ASSERT_TRUE(f.db).
    if (!r) ADD_FAILURE() << r.error();
    if (r) db = *r;
  }
  std::string cli(const std::string& sql) const { return sqlite_cli(file, sql); }
  // Describes a table as one line, each column as name, type, NN if it is NOT NULL, and = with its
  // default. The default is SQL text, so a string keeps its quotes: status TEXT NN ='pending'.
  // Columns come in table order, so the comparison also covers where new ones were added.
  std::string columns(const std::string& table) const {
    std::string out;
    // notnull is quoted because it is also a keyword in SQLite.
    for (const auto& l : lines(cli("SELECT name || ' ' || type || CASE WHEN \"notnull\" THEN ' NN' ELSE '' END"
                                    " || CASE WHEN dflt_value IS NULL THEN '' ELSE ' =' || dflt_value END"
                                    " FROM pragma_table_info('" + table + "');"))) {
      out += (out.empty() ? "" : ", ") + l;
    }
    return out;
  }
};

TEST(Upgrades, OldestFileGetsEveryColumnAndKeepsEveryRow) {
  LegacyFile f(kOldestFile);
  ASSERT_TRUE(f.db);
  auto& db = *f.db;

  struct Case {
    const char* table;
    const char* columns;
    int rows;
  };
  // The old columns keep their place and definition, and the added ones follow at the end, none of
  // them NOT NULL. In tasks, for example, task_type comes after created_at although a task's JSON
  // puts it second. app_config and skills gain no column.
  const Case cases[] = {
      {"tasks",
       "id INTEGER, name TEXT NN, status TEXT NN ='pending', progress INTEGER NN =0, result TEXT, "
       "error TEXT, started_at TEXT, completed_at TEXT, created_at TEXT NN, task_type TEXT ='chat'",
       2},
      {"mcp_servers",
       "id INTEGER, name TEXT NN, endpoint TEXT NN, status TEXT NN ='disconnected', config TEXT, "
       "created_at TEXT NN, updated_at TEXT NN, description TEXT, server_type TEXT ='stdio', "
       "command TEXT ='', args TEXT, env TEXT, working_dir TEXT, enabled INTEGER =1, "
       "is_builtin INTEGER =0",
       2},
      {"brain_memories",
       "id INTEGER, category TEXT NN, content TEXT NN, importance INTEGER NN =1, created_at TEXT NN, "
       "memory_type TEXT ='general', source_url TEXT, source_session_id TEXT, "
       "is_vectorized INTEGER =0, category_id INTEGER, event_time TEXT, updated_at TEXT",
       3},
      {"brain_interests",
       "id INTEGER, category TEXT NN, name TEXT NN, level INTEGER NN =1, notes TEXT, "
       "created_at TEXT NN, ai_weight REAL =1.0, source TEXT ='user', last_mentioned_at TEXT",
       1},
      {"brain_todos",
       "id INTEGER, title TEXT NN, description TEXT, priority INTEGER NN =2, "
       "status TEXT NN ='pending', source TEXT, created_at TEXT NN, due_at TEXT, "
       "todo_type TEXT ='general', completed_at TEXT",
       2},
      {"hosted_accounts",
       "id INTEGER, name TEXT NN, website_url TEXT NN, credentials TEXT, "
       "status TEXT NN ='pending', last_check_at TEXT, last_check_result TEXT, "
       "created_at TEXT NN, updated_at TEXT NN, account_type TEXT ='custom', platform TEXT",
       1},
      {"app_config", "key TEXT, value TEXT NN, updated_at TEXT NN", 2},
      {"skills",
       "id INTEGER, name TEXT NN, description TEXT, category TEXT, enabled INTEGER NN =1, "
       "config TEXT, created_at TEXT NN, updated_at TEXT NN",
       2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.columns(c.table), c.columns) << c.table;
    // The counts equal the rows in the script. For skills this also means that the built-in
    // web-search entry was not added a second time beside the old one.
    EXPECT_EQ(f.cli(std::string("SELECT COUNT(*) FROM ") + c.table + ";"),
              std::to_string(c.rows) + "\n")
        << c.table;
  }

  // Values filled in by the upgrade.
  EXPECT_EQ(f.cli("SELECT name, task_type FROM tasks ORDER BY id;"), "t1|chat\nt2|chat\n");
  // command did not exist in the old layout and takes its value from endpoint. The 'playwright'
  // row is marked built in, while 'files' keeps the default 0.
  EXPECT_EQ(f.cli("SELECT name, command, server_type, enabled, is_builtin FROM mcp_servers ORDER BY id;"),
            "playwright|npx @playwright/mcp|stdio|1|1\nfiles|uvx files-server|stdio|1|0\n");
  // The count equals the number of memories, so all three had both new time columns filled from
  // their own created_at.
  EXPECT_EQ(f.cli("SELECT COUNT(*) FROM brain_memories WHERE event_time = created_at"
                  " AND updated_at = created_at AND memory_type = 'general' AND is_vectorized = 0;"),
            "3\n");
  // IS NULL prints 1 here: the columns without a default stay empty for old rows.
  EXPECT_EQ(f.cli("SELECT ai_weight, source, last_mentioned_at IS NULL FROM brain_interests;"), "1.0|user|1\n");
  EXPECT_EQ(f.cli("SELECT todo_type, completed_at IS NULL FROM brain_todos;"), "general|1\ngeneral|1\n");
  EXPECT_EQ(f.cli("SELECT account_type, platform IS NULL, credentials FROM hosted_accounts;"),
            "custom|1|{\"cookies\":[]}\n");

  // The memories that existed before the index are searchable.
  EXPECT_NE(f.stderr_text.find("[Database] FTS5 索引初始填充完成: 3 条记忆\n"), std::string::npos)
      << f.stderr_text;
  EXPECT_EQ(must(db.query_scalar("SELECT COUNT(*) FROM brain_memories_fts WHERE brain_memories_fts MATCH 'trams'")), 1);
  // The docsize table has one row for each indexed entry, so this counts what is really in the
  // index. A count through the index table itself would read the memories instead.
  EXPECT_EQ(must(db.query_scalar("SELECT COUNT(*) FROM brain_memories_fts_docsize")), 3);

  // The operations work on the upgraded layout.
  auto tasks = must(db.get_tasks(std::nullopt));
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].name, "t2");
  // The added column accepts NULL, so such a row can exist, and the reader has to supply the
  // default itself.
  must(db.execute_raw("UPDATE tasks SET task_type = NULL WHERE name = 't1'"));
  EXPECT_EQ(must(db.get_tasks(std::nullopt)).at(1).task_type, "chat") << "NULL reads as chat";
  // The old rows used ids 1 and 2, so a new task must be numbered above them.
  EXPECT_GT(must(db.add_task_with_type("chat", "new")), 2);

  // The key was stored in clear by the old file and must still be readable as it stands.
  EXPECT_EQ(must(db.get_config_value("ai_api_key")), "sk-clear-from-before");
  auto servers = must(db.get_mcp_servers());
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_TRUE(servers[0].is_builtin);
  EXPECT_EQ(servers[1].command, "uvx files-server");

  // The old instructions are replaced and the old settings kept.
  auto skill = must(db.get_skill_by_name("web-search"));
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->description,
            "联网搜索 - 支持 Bing 抓取和 DuckDuckGo（免费）、Brave Search 和 Bing Search API");
  // The key sits in the same config text as the replaced instructions, so this shows that the
  // upgrade merges into the old config and does not overwrite it.
  EXPECT_EQ(db.get_skill_env_var("web-search", "BRAVE_API_KEY"), "BSA-old");
  // substr counts bytes: "# " takes 2 and the four Chinese characters 3 each in UTF-8, which makes
  // 14. The old instructions began with other words.
  EXPECT_EQ(core::Json::parse(*skill->config).at("instructions").get<std::string>().substr(0, 14),
            "# 联网搜索");
  // Skills other than the built-in one keep their config untouched.
  EXPECT_EQ(must(db.get_skill_by_name("mine"))->config, R"({"env":{"K":"v"}})");

  // A second open finds nothing left to do.
  const auto dump = f.cli(".dump");
  f.reopen();
  EXPECT_EQ(f.cli(".dump"), dump);
  // stderr_text now belongs to the second open; no message means that the index was not filled
  // again.
  EXPECT_EQ(f.stderr_text.find("FTS5"), std::string::npos);
}

// In the oldest layout endpoint is NOT NULL and has no default, so an insert that left it out
// would be refused. Adding and updating a server must therefore both write it, as the server type,
// a colon and the command.
TEST(Upgrades, LegacyEndpointColumnIsKeptInStep) {
  LegacyFile f(kOldestFile);
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // server_type is not set before the add; the expected "stdio:" prefix shows the default it gets.
  database::McpServerInput in;
  in.name = "memory";
  in.command = "npx";
  in.env = R"({"TOKEN":"t-123456"})";
  auto id = must(db.add_mcp_server(in));
  const std::string where = " FROM mcp_servers WHERE id = " + std::to_string(id) + ";";
  EXPECT_EQ(f.cli("SELECT endpoint, command" + where), "stdio:npx|npx\n");
  in.server_type = "http";
  in.command = "http://127.0.0.1:9/mcp";
  // The whole input is passed again, so name and env are written anew along with the changed type
  // and command.
  must(db.update_mcp_server(id, in));
  EXPECT_EQ(f.cli("SELECT endpoint" + where), "http:http://127.0.0.1:9/mcp\n");
  // The list ends with the newest server, and its env must come back exactly as given after both
  // writes.
  EXPECT_EQ(must(db.get_mcp_servers()).back().env, in.env);
}

// A middle version: command exists but description and is_builtin do not,
// and the flag columns were still nullable.
TEST(Upgrades, NullableFlagsOfAMiddleVersionRead) {
  LegacyFile f(R"(
CREATE TABLE mcp_servers (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
  server_type TEXT, command TEXT, args TEXT, env TEXT, working_dir TEXT, enabled INTEGER,
  status TEXT NOT NULL DEFAULT 'disconnected', config TEXT, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
INSERT INTO mcp_servers (name, server_type, command, enabled, env, created_at, updated_at)
  VALUES ('bare', NULL, NULL, NULL, '{"API_KEY":"kept-in-clear"}', 'c', 'u'),
         ('playwright', 'stdio', 'npx', 0, NULL, 'c', 'u');
)");
  ASSERT_TRUE(f.db);
  // Only the two missing columns are added. The existing ones stay nullable and without defaults,
  // so the NULLs in old rows remain and must be handled when they are read.
  EXPECT_EQ(f.columns("mcp_servers"),
            "id INTEGER, name TEXT NN, server_type TEXT, command TEXT, args TEXT, env TEXT, "
            "working_dir TEXT, enabled INTEGER, status TEXT NN ='disconnected', config TEXT, "
            "created_at TEXT NN, updated_at TEXT NN, description TEXT, is_builtin INTEGER =0");
  auto servers = must(f.db->get_mcp_servers());
  ASSERT_EQ(servers.size(), 2u);
  // For the 'bare' row NULL reads as "stdio" for the type, as empty text for the command and as
  // enabled for the flag.
  EXPECT_EQ(servers[0].server_type, "stdio");
  EXPECT_EQ(servers[0].command, "");
  EXPECT_TRUE(servers[0].enabled);
  EXPECT_EQ(servers[0].env, R"({"API_KEY":"kept-in-clear"})") << "clear values of older files read";
  // A stored 0 is kept: only a missing flag counts as enabled.
  EXPECT_FALSE(servers[1].enabled);
  EXPECT_TRUE(servers[1].is_builtin) << "the browser server is marked built in";
}

// An index that lost its entries while the memories stayed is rebuilt; a
// count through the index table itself cannot see the loss.
TEST(Upgrades, EmptiedFullTextIndexIsRefilled) {
  // Declared outside the inner block because both opens and the shell calls work on the same home.
  testing_support::TempHome home;
  const auto file = home.config_dir() / "vantrel.db";
  {
    // The block ends the first handle's life before the shell empties the index, so the second
    // open below starts afresh and has to notice the loss by itself.
    auto db = database::Database::open();
    ASSERT_TRUE(db) << db.error();
    for (const char* content : {"alpha one", "beta two"}) {
      // The text is pasted straight into the SQL, which works because neither sample contains a
      // quote.
      must((*db)->execute_raw(std::string("INSERT INTO brain_memories (category, content, created_at)"
                                          " VALUES ('c', '") + content + "', 't')"));
    }
  }
  // FTS5's 'delete-all' command removes the index entries and leaves the memories table as it is,
  // which gives exactly the damaged state wanted here.
  sqlite_cli(file, "INSERT INTO brain_memories_fts(brain_memories_fts) VALUES ('delete-all');");
  EXPECT_EQ(sqlite_cli(file, "SELECT COUNT(*) FROM brain_memories_fts;"), "2\n")
      << "the count through the table answers the memories' count";
  // MATCH has to consult the index, so it finds nothing although the memory "alpha one" still
  // exists.
  EXPECT_EQ(sqlite_cli(file, "SELECT COUNT(*) FROM brain_memories_fts WHERE brain_memories_fts MATCH 'alpha';"),
            "0\n");

  testing::internal::CaptureStderr();
  auto db = database::Database::open();
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db) << db.error();
  // The number in the message is the count of memories put back, here the two inserted above.
  EXPECT_NE(err.find("[Database] FTS5 索引初始填充完成: 2 条记忆\n"), std::string::npos) << err;
  // Each of the two memories holds just one of the words, so a result of 2 needs both to be
  // indexed again.
  EXPECT_EQ(must((*db)->query_scalar(
                "SELECT COUNT(*) FROM brain_memories_fts WHERE brain_memories_fts MATCH 'alpha OR beta'")),
            2);
  // Integrity of the rebuilt index against its content table.
  EXPECT_TRUE((*db)->execute_raw("INSERT INTO brain_memories_fts(brain_memories_fts) VALUES ('integrity-check')"));
}

}  // namespace
