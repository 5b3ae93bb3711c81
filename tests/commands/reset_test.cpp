// "reset_app" and "get_app_data_stats" through the router.
#include <fstream>

#include "commands/init.h"
#include "fixture.h"
#include "vectordb/vectordb.h"

namespace {

using Json = nlohmann::ordered_json;

// The vector store as start-up leaves it when it could not open it: the
// process-wide slot holds no store.
void close_vector_store() {
  // The process-wide holder may still be empty, so it first gets a slot. The lines below
  // dereference that slot to reach its lock, and `store` stays empty in it.
  if (!vectordb::VECTOR_DB) vectordb::VECTOR_DB.set(std::make_shared<vectordb::VectorDbSlot>());
  // Held until the function returns, so the store is dropped under the slot's own lock.
  std::unique_lock lock(vectordb::VECTOR_DB.get()->lock);
  vectordb::VECTOR_DB.get()->store.reset();
}

// Each test begins with no vector store open, whatever ran before it.
struct ResetFixture : cmdtest::Fixture {
  // The slot outlives a single test. Without this, a store opened by an earlier test in the same
  // process, in that test's directory, would still be the current one when this test resets or
  // counts.
  ResetFixture() { close_vector_store(); }
};

// The result separates three situations: -1 when no store is open, 999 when the count itself
// fails, and otherwise the number of rows. Neither marker can pass for the 0 or 3 the tests expect
// of an open store.
int64_t vector_rows() {
  auto store = vectordb::read_vector_db();
  if (!store) return -1;
  return static_cast<int64_t>((*store)->count_memories().value_or(999));
}

const std::vector<std::string> kDatabaseLines = {
    "✓ 已停止所有 MCP 服务器", "✓ 已清空 MCP 服务器", "✓ 已清空技能",  "✓ 已清空聊天记录",
    "✓ 已清空定时任务",         "✓ 已清空渠道",       "✓ 已清空日志",  "✓ 已清空认知中枢记忆",
};

// All three keys are written even when false, because a missing key is refused and not read as
// false.
std::string flags(bool db, bool runtimes, bool config) {
  return Json{{"clearDatabase", db}, {"clearRuntimes", runtimes}, {"clearConfig", config}}.dump();
}

// Runs the reset, checks the parts of the answer that are the same for each choice of groups, and
// hands back only the `details` lines. The checks are EXPECT because gtest's ASSERT macros need a
// function returning void.
std::vector<std::string> details(ResetFixture& f, bool db, bool runtimes, bool config) {
  const Json r = f.json("reset_app", flags(db, runtimes, config));
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["message"], "应用重置完成");
  std::vector<std::string> keys;
  // An ordered_json iterates in the order of the answer's text, so this comparison fixes the order
  // of the keys as well as their names.
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "message", "details"}));
  return r["details"].get<std::vector<std::string>>();
}

// Rows in every table the reset clears and in tables it must leave alone.
void fill(database::Database& db) {
  // The link row names entity 1 and memory 1, the ids the first rows of those empty tables get, so
  // its insert comes after both. There is no row here for mcp_servers, skills or channels.
  const char* sql[] = {
      "INSERT INTO chat_messages (session_id, role, content, created_at) VALUES ('default', 'user', 'hi', 't')",
      "INSERT INTO scheduled_tasks (name, task_type, schedule, prompt, created_at, updated_at) VALUES ('n', 'once', 's', 'p', 't', 't')",
      "INSERT INTO logs (level, source, message, created_at) VALUES ('info', 's', 'm', 't')",
      "INSERT INTO brain_memories (category, content, created_at) VALUES ('fact', '用户喜欢猫', 't')",
      "INSERT INTO brain_thoughts (thought_type, content, created_at) VALUES ('t', 'c', 't')",
      "INSERT INTO brain_todos (title, created_at) VALUES ('t', 't')",
      "INSERT INTO brain_interests (category, name, created_at) VALUES ('c', 'n', 't')",
      "INSERT INTO memory_entities (name, entity_type, first_seen_at, last_seen_at) VALUES ('猫', 'animal', 't', 't')",
      "INSERT INTO entity_memory_links (entity_id, memory_id, created_at) VALUES (1, 1, 't')",
      "INSERT INTO cron_jobs (name, schedule, command, created_at, updated_at) VALUES ('c', 's', 'x', 't', 't')",
      "INSERT INTO tasks (name, status, created_at) VALUES ('t', 'running', 't')",
      "INSERT INTO hosted_accounts (name, website_url, created_at, updated_at) VALUES ('a', 'u', 't', 't')",
      "INSERT INTO processed_wechat_messages (content_hash, content, processed_at) VALUES ('h', 'c', 't')",
      "INSERT INTO brain_config (key, value) VALUES ('k', 'v')",
  };
  // A failing ASSERT leaves only this function. The calling test goes on with the failure recorded
  // and the statement printed.
  for (const char* s : sql) ASSERT_TRUE(db.execute_raw(s)) << s;
}

// A query that fails, for example on a dropped table, gives -1, so it can't be taken for an empty
// table. The name is pasted into the SQL as it stands, so pass plain table names.
int64_t count(database::Database& db, const std::string& table) {
  return db.query_scalar("SELECT COUNT(*) FROM " + table).value_or(-1);
}

// With no group chosen `details` is still present, as an empty array. Comparing the raw text also
// fixes the key order.
TEST(Reset, NoGroupChosen) {
  ResetFixture f;
  EXPECT_EQ(f.call("reset_app", flags(false, false, false)).value(),
            R"({"success":true,"message":"应用重置完成","details":[]})");
}

TEST(Reset, DatabaseGroupClearsItsTablesOnly) {
  ResetFixture f;
  testing::internal::CaptureStderr();
  // `fill` adds no MCP servers, but the default data does (the stats test below counts two), so
  // the zero expected of mcp_servers shows a real deletion.
  commands::init::init_default_data(f.db);
  testing::internal::GetCapturedStderr();
  fill(*f.db);
  ASSERT_TRUE(f.db->set_config("ai_model", "m"));

  EXPECT_EQ(details(f, true, false, false), kDatabaseLines);
  for (const char* t : {"mcp_servers", "skills", "chat_messages", "scheduled_tasks", "channels", "logs",
                        "brain_memories", "brain_thoughts", "brain_todos", "brain_interests", "entity_memory_links"}) {
    EXPECT_EQ(count(*f.db, t), 0) << t;
  }
  // The index is queried on its own because an empty brain_memories doesn't prove it is empty: an
  // entry left behind would still match 猫. A query that fails reads as -1 and fails the check too.
  EXPECT_EQ(f.db->query_scalar("SELECT COUNT(*) FROM brain_memories_fts WHERE brain_memories_fts MATCH '猫'").value_or(-1), 0)
      << "the full-text index follows";
  // One row each, from `fill`. Entities stay although the links that tie them to memories are
  // deleted.
  for (const char* t : {"cron_jobs", "tasks", "hosted_accounts", "processed_wechat_messages", "brain_config",
                        "memory_entities"}) {
    EXPECT_EQ(count(*f.db, t), 1) << t << " stays";
  }
  EXPECT_EQ(f.db->get_config_value("ai_model").value(), "m");
}

TEST(Reset, FailedDeletionsAreWarningsAndTheRestGoesOn) {
  ResetFixture f;
  fill(*f.db);
  // The two dropped tables cover both kinds of step: skills has a success line of its own,
  // brain_todos has none.
  ASSERT_TRUE(f.db->execute_raw("DROP TABLE skills"));
  ASSERT_TRUE(f.db->execute_raw("DROP TABLE brain_todos"));
  std::vector<std::string> expected = kDatabaseLines;
  expected[2] = "警告: 清空技能失败: no such table: skills";
  expected.push_back("警告: 清空待办失败: no such table: brain_todos");
  EXPECT_EQ(details(f, true, false, false), expected);
  EXPECT_EQ(count(*f.db, "brain_interests"), 0) << "after the failure";
}

TEST(Reset, RuntimesGroup) {
  ResetFixture f;
  const auto runtimes = f.home.data_dir() / "runtimes";
  // A missing directory is neither an error nor a warning; it gets a line of its own.
  EXPECT_EQ(details(f, false, true, false), std::vector<std::string>{"运行时目录不存在，跳过"});

  // A file two levels down makes the removal work on a tree, where deleting a single empty
  // directory would not be enough.
  std::filesystem::create_directories(runtimes / "node" / "bin");
  std::ofstream(runtimes / "node" / "bin" / "node") << "x";
  EXPECT_EQ(details(f, false, true, false), std::vector<std::string>{"✓ 已删除本地运行时 (Node.js, Python, uv)"});
  EXPECT_FALSE(std::filesystem::exists(runtimes));
  EXPECT_TRUE(std::filesystem::exists(f.home.data_dir())) << "only the runtimes go";

  // A link in its place goes, not what it points to.
  const auto elsewhere = f.home.root() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::ofstream(elsewhere / "keep") << "x";
  // The link can take this path only because the reset above removed the directory; creating it
  // over an existing entry would throw.
  std::filesystem::create_directory_symlink(elsewhere, runtimes);
  EXPECT_EQ(details(f, false, true, false), std::vector<std::string>{"✓ 已删除本地运行时 (Node.js, Python, uv)"});
  // A removal that followed the link would have deleted this file.
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "keep"));
}

TEST(Reset, SettingsGroupDeletesFourKeys) {
  ResetFixture f;
  EXPECT_EQ(details(f, false, false, true), std::vector<std::string>{"✓ 已重置非关键配置"}) << "also with none stored";
  // Six keys are stored: the four the group deletes, and two that must survive it.
  for (const char* k : {"ai_system_prompt", "ai_temperature", "ai_max_tokens", "memory_mode", "ai_api_key", "ai_model"}) {
    ASSERT_TRUE(f.db->set_config(k, "v"));
  }
  EXPECT_EQ(details(f, false, false, true), std::vector<std::string>{"✓ 已重置非关键配置"});
  for (const char* k : {"ai_system_prompt", "ai_temperature", "ai_max_tokens", "memory_mode"}) {
    // The outer value() needs the read to succeed; the inner nullopt means the key is gone, not
    // merely set to an empty text.
    EXPECT_EQ(f.db->get_config_value(k).value(), std::nullopt) << k;
  }
  EXPECT_EQ(f.db->get_config_value("ai_api_key").value(), "v");
  EXPECT_EQ(f.db->get_config_value("ai_model").value(), "v");
}

// Ten lines: eight for the database, one for the runtimes, one for the settings. The test adds no
// rows of its own, so the success lines don't depend on there being something to delete.
TEST(Reset, GroupsRunInTheirOrder) {
  ResetFixture f;
  std::vector<std::string> expected = kDatabaseLines;
  expected.push_back("运行时目录不存在，跳过");
  expected.push_back("✓ 已重置非关键配置");
  EXPECT_EQ(details(f, true, true, true), expected);
}

TEST(Reset, ArgumentsAreReadBeforeAnythingIsCleared) {
  ResetFixture f;
  fill(*f.db);
  struct Case {
    const char* payload;
    const char* error;
  };
  // The second case matters most: `clearDatabase` is a valid true and only the last argument is
  // bad. If the database group ran as soon as its own flag was read, the chat message counted
  // below would be gone.
  const Case cases[] = {
      {R"({"clearRuntimes":true,"clearConfig":true})",
       "invalid args `clearDatabase` for command `reset_app`: command reset_app missing required key clearDatabase"},
      {R"({"clearDatabase":true,"clearRuntimes":true,"clearConfig":"yes"})",
       "invalid args `clearConfig` for command `reset_app`: invalid type: string \"yes\", expected a boolean"},
      {R"({"clearDatabase":null,"clearRuntimes":true,"clearConfig":true})",
       "invalid args `clearDatabase` for command `reset_app`: invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.error("reset_app", c.payload), c.error);
  EXPECT_EQ(count(*f.db, "chat_messages"), 1);
}

TEST(Reset, MemoriesAreClearedFromTheVectorStoreToo) {
  ResetFixture f;
  ASSERT_TRUE(vectordb::init_vector_db(f.home.data_dir(), vectordb::kDimension));
  // The vector has as many elements as the dimension the store was opened with.
  const std::vector<float> embedding(vectordb::kDimension, 0.5f);
  for (int64_t id : {1, 2, 3}) {
    ASSERT_TRUE((*vectordb::read_vector_db())->add_memory({id, "用户喜欢猫", "fact", 3, "t"}, embedding));
  }
  ASSERT_EQ(vector_rows(), 3);
  // Emptying the vector store adds no line; the memory line stands for the table and the store
  // together.
  EXPECT_EQ(details(f, true, false, false), kDatabaseLines) << "the same lines";
  EXPECT_EQ(vector_rows(), 0);
}

TEST(Reset, AVectorStoreNotYetOpenIsOpenedAndCleared) {
  ResetFixture f;
  // Rows left in the file by an earlier run, while this run has not opened it.
  {
    ASSERT_TRUE(vectordb::init_vector_db(f.home.data_dir(), vectordb::kDimension));
    const std::vector<float> embedding(vectordb::kDimension, 1.0f);
    ASSERT_TRUE((*vectordb::read_vector_db())->add_memory({7, "旧记忆", "fact", 1, "t"}, embedding));
    // Closing drops the open store but leaves row 7 in the file, which is the state a new run
    // would find.
    close_vector_store();
  }
  // Makes sure no store is open, so the reset has to open one itself.
  EXPECT_EQ(vector_rows(), -1);
  EXPECT_EQ(details(f, true, false, false), kDatabaseLines);
  // 0 and not -1: after the reset a store is open, and it has no rows.
  EXPECT_EQ(vector_rows(), 0) << "opened in the application-data directory and emptied";
}

TEST(Reset, AVectorStoreThatCannotBeClearedIsAWarning) {
  ResetFixture f;
  ASSERT_TRUE(vectordb::init_vector_db(f.home.data_dir(), vectordb::kDimension));
  // The open store's file turns into a directory underneath it.
  const auto file = f.home.data_dir() / "vector_memories.db";
  // The file has to go first, since a directory can't be created over it. The slot still holds the
  // store opened before, but a fresh open of this path now fails.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file);
  std::vector<std::string> expected = kDatabaseLines;
  const auto got = details(f, true, false, false);
  // Stops here on a different number of lines, because got[7] and the iterator range below rely on
  // there being eight.
  ASSERT_EQ(got.size(), expected.size());
  // Only the beginning is compared; what follows is the reason given for the failed open.
  EXPECT_TRUE(got[7].starts_with("警告: 清空记忆失败: Failed to open database: ")) << got[7];
  expected.pop_back();
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.end() - 1), expected);
  EXPECT_EQ(count(*f.db, "brain_memories"), 0);
}

TEST(Stats, SixCountsInKeyOrder) {
  ResetFixture f;
  // A fresh database already holds one skill before the default data is added, hence the 1 among
  // the zeros.
  const Json fresh = f.json("get_app_data_stats");
  EXPECT_EQ(fresh.dump(),
            R"({"brain_memories":0,"chat_messages":0,"logs":0,"mcp_servers":0,"scheduled_tasks":0,"skills":1})");

  testing::internal::CaptureStderr();
  commands::init::init_default_data(f.db);
  testing::internal::GetCapturedStderr();
  fill(*f.db);
  // Compared with the fresh answer, the two servers come from the default data and the other new
  // ones from `fill`. The skill count stays at 1.
  EXPECT_EQ(f.json("get_app_data_stats").dump(),
            R"({"brain_memories":1,"chat_messages":1,"logs":1,"mcp_servers":2,"scheduled_tasks":1,"skills":1})");
  // The returned lines are not needed, but the checks inside `details` still run.
  details(f, true, false, false);
  EXPECT_EQ(f.json("get_app_data_stats").dump(),
            R"({"brain_memories":0,"chat_messages":0,"logs":0,"mcp_servers":0,"scheduled_tasks":0,"skills":0})");

  // A count that fails reads as 0 and the command still answers.
  ASSERT_TRUE(f.db->execute_raw("DROP TABLE chat_messages"));
  // Gives a table that comes after chat_messages in the answer a count other than 0. With `logs`
  // at 1, the failed count is seen to affect its own key alone.
  ASSERT_TRUE(f.db->execute_raw("INSERT INTO logs (level, source, message, created_at) VALUES ('i', 's', 'm', 't')"));
  EXPECT_EQ(f.json("get_app_data_stats").dump(),
            R"({"brain_memories":0,"chat_messages":0,"logs":1,"mcp_servers":0,"scheduled_tasks":0,"skills":0})");
}

}  // namespace
