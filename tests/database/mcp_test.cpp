// MCP server definitions.
#include <nlohmann/json.hpp>
#include <thread>

#include "db_test_util.h"

namespace {

using database::McpServerInput;
using dbtest::Fresh;
using dbtest::must;

// Checks the stored MCP server records through the Database calls that add, list, update and
// delete them, then checks reading a McpServerInput from JSON text. Each database test opens its
// own Fresh store, unwraps results with must, and judges a write by listing the servers again.
// server_input sets just the name and the command, so whatever else a test leaves alone shows a
// default. Rows are picked by position, which relies on the list coming back in the order of the
// adds.
McpServerInput server_input(std::string name, std::string command) {
  McpServerInput in;
  in.name = std::move(name);
  in.command = std::move(command);
  return in;
}

TEST(McpServers, DefaultsAndFullRecord) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  EXPECT_TRUE(must(db.get_mcp_servers()).empty());
  auto a = must(db.add_mcp_server(server_input("memory", "npx")));
  McpServerInput full = server_input("fs", "npx");
  full.description = "files";
  full.server_type = "http";
  full.args = "-y @scope/server-filesystem /home/me/Documents";
  full.env = R"({"GITHUB_TOKEN":"ghp_secretvalue"})";
  full.working_dir = "/tmp";
  full.config = "{}";
  full.is_builtin = true;
  auto b = must(db.add_mcp_server(full));

  auto list = must(db.get_mcp_servers());
  // Stops the test on a wrong count, because both rows are indexed below.
  ASSERT_EQ(list.size(), 2u);
  const auto& s = list[0];
  EXPECT_EQ(s.id, a);
  EXPECT_EQ(s.server_type, "stdio");
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.status, "disconnected");
  EXPECT_FALSE(s.is_builtin);
  // One add has to write the same text into both stamps, so that a later difference means an edit.
  EXPECT_EQ(s.created_at, s.updated_at);
  dbtest::expect_now_stamp(s.created_at);
  EXPECT_EQ(list[1].id, b);
  // Comes back as the plain text that went in, although the file holds it sealed, as the end of
  // this test checks.
  EXPECT_EQ(list[1].env, full.env);
  EXPECT_TRUE(list[1].is_builtin);

  // The dump pins the order of the keys as well as their values. The env is a string that happens
  // to hold JSON, so its own quotes appear escaped.
  core::OrderedJson j = list[1];
  EXPECT_EQ(j.dump(), "{\"id\":" + std::to_string(b) +
                          R"(,"name":"fs","description":"files","server_type":"http","command":"npx",)"
                          R"("args":"-y @scope/server-filesystem /home/me/Documents",)"
                          R"("env":"{\"GITHUB_TOKEN\":\"ghp_secretvalue\"}","working_dir":"/tmp",)"
                          R"("enabled":true,"status":"disconnected","config":"{}","is_builtin":true,)"
                          R"("created_at":")" +
                          list[1].created_at + R"(","updated_at":")" + list[1].updated_at + "\"}");

  // The env text is sealed in the file.
  EXPECT_EQ(f.cli(".dump").find("ghp_secretvalue"), std::string::npos);
  // Seven characters are exactly the length of the expected prefix, so the check does not depend
  // on the sealed bytes behind it.
  EXPECT_EQ(f.cli("SELECT substr(env, 1, 7) FROM mcp_servers WHERE id = " + std::to_string(b) + ";"),
            "enc:v1:\n");
}

// Gives every optional field a value first, so that a field the update clears can be told from one
// that was never set.
TEST(McpServers, UpdatesKeepWhatTheyDoNotOwn) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  McpServerInput first = server_input("pw", "npx");
  first.description = "browser";
  first.server_type = "http";
  first.args = "a";
  first.env = R"({"K":"V"})";
  first.working_dir = "/w";
  first.config = "c";
  first.is_builtin = true;
  auto id = must(db.add_mcp_server(first));
  // Status and enabled each have their own call. Both are moved off their defaults here, or an
  // update that reset them would go unnoticed.
  must(db.update_mcp_server_status(id, "connected"));
  must(db.update_mcp_server_enabled(id, false));
  const auto before = must(db.get_mcp_servers()).at(0);
  EXPECT_FALSE(before.enabled);
  EXPECT_EQ(before.status, "connected");

  // Without the pause both writes could carry the same stamp, and the strict comparison of
  // updated_at below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  McpServerInput bare = server_input("pw2", "uvx");
  bare.is_builtin = false;  // ignored by the update
  must(db.update_mcp_server(id, bare));
  const auto after = must(db.get_mcp_servers()).at(0);
  EXPECT_EQ(after.name, "pw2");
  EXPECT_EQ(after.command, "uvx");
  // The stored "http" gives way to the default, since the input names no type. An update replaces
  // the type; it does not merge.
  EXPECT_EQ(after.server_type, "stdio");
  // Fields left unset are cleared rather than kept, so a caller has to send the full record with
  // each edit.
  for (const auto& field : {after.description, after.args, after.env, after.working_dir, after.config}) {
    EXPECT_EQ(field, std::nullopt);
  }
  EXPECT_FALSE(after.enabled) << "an edit does not switch the server back on";
  EXPECT_EQ(after.status, "connected");
  EXPECT_TRUE(after.is_builtin);
  EXPECT_EQ(after.created_at, before.created_at);
  EXPECT_GT(after.updated_at, before.updated_at);

  // Neither id names a row. The three updates still succeed, and the count below shows that none
  // of them inserted one.
  for (int64_t missing : {int64_t{0}, int64_t{777}}) {
    must(db.update_mcp_server(missing, bare));
    must(db.update_mcp_server_status(missing, "x"));
    must(db.update_mcp_server_enabled(missing, true));
  }
  EXPECT_EQ(must(db.get_mcp_servers()).size(), 1u);
}

TEST(McpServers, DeleteRefusesBuiltIn) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  McpServerInput builtin = server_input("playwright", "npx");
  builtin.is_builtin = true;
  auto kept = must(db.add_mcp_server(builtin));
  auto gone = must(db.add_mcp_server(server_input("other", "npx")));

  auto refused = db.delete_mcp_server(kept);
  ASSERT_FALSE(refused);
  // This text stands for a built-in server here, not a missing one: the unknown id 31337 below
  // deletes without an error.
  EXPECT_EQ(refused.error(), "Query returned no rows");
  must(db.delete_mcp_server(gone));
  must(db.delete_mcp_server(31337));
  auto left = must(db.get_mcp_servers());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, kept);

  // A row from an older version with NULL flags counts as not built in.
  must(db.execute_raw("UPDATE mcp_servers SET is_builtin = NULL"));
  EXPECT_FALSE(must(db.get_mcp_servers()).at(0).is_builtin);
  // The same id was refused above; with its flag gone it is deleted like any other.
  must(db.delete_mcp_server(kept));
  EXPECT_TRUE(must(db.get_mcp_servers()).empty());
}

// Name and command are required and unknown keys are skipped. A null is accepted for env and
// server_type but not for is_builtin, which may only be left out or be a boolean.
TEST(McpServers, InputReading) {
  struct Case {
    const char* json;
    const char* error;  // null: reads
    bool builtin = false;
  };
  const Case cases[] = {
      {R"({"name":"a","command":"npx"})", nullptr},
      {R"({"name":"a","command":"npx","is_builtin":true,"unknown":[1]})", nullptr, true},
      {R"({"name":"a","command":"npx","env":null,"server_type":null})", nullptr},
      {R"({"command":"npx"})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `command`"},
      {R"({"name":"a","command":"npx","is_builtin":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"a","command":"npx","is_builtin":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"name":"a","command":"npx","args":["-y"]})", "invalid type: sequence, expected a string"},
      {R"({"name":"a","command":"npx","name":"b"})", "duplicate field `name`"},
      {R"(["a"])", "invalid type: sequence, expected struct McpServerInput"},
  };
  for (const auto& c : cases) {
    auto r = core::read_json_text<McpServerInput>(c.json);
    if (c.error) {
      // An assertion inside the loop ends the whole test, so the JSON text is printed to show
      // which case stopped it.
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    } else {
      ASSERT_TRUE(r) << c.json << ": " << r.error();
      EXPECT_EQ(r->is_builtin, c.builtin) << c.json;
    }
  }
}

}  // namespace
