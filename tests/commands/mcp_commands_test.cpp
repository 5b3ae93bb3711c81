// The MCP server commands through the router: definitions with their
// secrets masked, delete as a stop and a deletion, the listings, and the
// commands that wait for MCP_MANAGER served off the calling thread.
#include <atomic>
#include <fstream>
#include <filesystem>
#include <thread>

#include "fixture.h"
#include "database/database.h"
#include "mcp/mcp.h"
#include "support/file_text.h"
#include "support/sqlite_cli.h"

namespace {

namespace fs = std::filesystem;
using cmdtest::Fixture;
using Json = nlohmann::ordered_json;

// Built from the source directory fixed at compile time, not from the current directory.
const std::string kScripted = (fs::path(SORVANE_SOURCE_DIR) / "tests/support/mcp/scripted_server.mjs").string();

// Starts the server at the manager itself, past the router, so no database row is made. A test
// that needs both calls add() with the same name. The single quotes keep a path with spaces as one
// argument, so neither path may hold a single quote. With mode "slow:0" and no record the
// arguments read '<script>' slow:0.
Status start_scripted(const std::string& name, const std::string& mode = "plain", const std::string& record = "") {
  auto guard = mcp::lock_mcp_manager();
  if (!guard) return fail(guard.error());
  std::string args = "'" + kScripted + "' " + mode + (record.empty() ? "" : " '" + record + "'");
  return (*guard)->start_server({.name = name, .server_type = "stdio", .command = "node", .args = args}, std::nullopt);
}

using testing_support::read_file;

// Asks the manager's own map, not the status column of the row. A lock that cannot be had also
// reads as not running.
bool running(const std::string& name) {
  auto guard = mcp::lock_mcp_manager();
  return guard && (*guard)->servers.contains(name);
}

struct McpCommands : testing::Test {
  // The running servers belong to the manager behind mcp::lock_mcp_manager(), not to the fixture,
  // so without this stop they would be left over for the next test.
  void TearDown() override { mcp::stop_all_mcp_servers(); }

  // Makes a row without starting anything; x.js need not exist. The command answers the new id as
  // JSON text, which stoll reads.
  int64_t add(const std::string& name, bool builtin = false) {
    Json input = {{"name", name}, {"command", "node"}, {"args", "x.js"}, {"is_builtin", builtin}};
    return std::stoll(f.call("add_mcp_server", Json{{"input", input}}.dump()).value());
  }
  // Reads through the database instead of get_mcp_servers, because the command masks secrets and
  // the tests must see what is really stored. An id without a row gives nullopt.
  std::optional<database::McpServer> row(int64_t id) {
    auto rows = f.db->get_mcp_servers().value();
    for (auto& r : rows) {
      if (r.id == id) return r;
    }
    return std::nullopt;
  }
  // The answer and what was logged meanwhile.
  std::pair<commands::Answer, std::string> logged(const std::string& name, const std::string& payload) {
    // The capture has to begin before the call and be fetched after it, and googletest allows one
    // capture of a stream at a time.
    testing::internal::CaptureStderr();
    auto answer = f.call(name, payload);
    return {answer, testing::internal::GetCapturedStderr()};
  }

  Fixture f;
};

TEST_F(McpCommands, AddedRowHasTheDefaultsAndItsSecretsMasked) {
  const std::string token = "ghp_1234567890abcdefghijklmn";
  // The env travels as JSON text inside the JSON input, hence the inner dump().
  Json input = {{"name", "gh"},
                {"command", "npx"},
                {"args", "-y @modelcontextprotocol/server-github"},
                {"env", Json{{"GITHUB_TOKEN", token}, {"LOG_LEVEL", "debug"}}.dump()}};
  const int64_t id = std::stoll(f.call("add_mcp_server", Json{{"input", input}}.dump()).value());
  Json shown;
  // Searched by id, so other rows in the listing do not matter.
  for (const auto& r : f.json("get_mcp_servers")) {
    if (r["id"] == id) shown = r;
  }
  ASSERT_FALSE(shown.is_null());
  EXPECT_EQ(shown["enabled"], true);
  EXPECT_EQ(shown["status"], "disconnected");
  EXPECT_EQ(shown["server_type"], "stdio");
  EXPECT_EQ(shown["is_builtin"], false);
  // The mask leaves the first seven and the last four characters: the 28 characters of the token
  // become ghp_123, three dots and klmn. LOG_LEVEL is no secret and is shown whole.
  EXPECT_EQ(shown["env"], R"({"GITHUB_TOKEN":"ghp_123...klmn","LOG_LEVEL":"debug"})");

  // The form saved back unchanged keeps the token; a new one replaces it.
  input["env"] = shown["env"];
  input["description"] = "edited";
  ASSERT_EQ(f.call("update_mcp_server", Json{{"id", id}, {"input", input}}.dump()).value(), "null");
  // The update recognised the masked text and put the stored token back in its place. Had it saved
  // the text as sent, the token would be lost.
  EXPECT_EQ(row(id)->env, Json({{"GITHUB_TOKEN", token}, {"LOG_LEVEL", "debug"}}).dump());
  EXPECT_EQ(row(id)->description, "edited");
  input["env"] = R"({"GITHUB_TOKEN":"ghp_new"})";
  ASSERT_EQ(f.call("update_mcp_server", Json{{"id", id}, {"input", input}}.dump()).value(), "null");
  // LOG_LEVEL was not sent this time and is gone: the env is replaced as a whole, not merged key
  // by key.
  EXPECT_EQ(row(id)->env, R"({"GITHUB_TOKEN":"ghp_new"})");

  ASSERT_EQ(f.call("update_mcp_server_status", R"({"id":)" + std::to_string(id) + R"(,"status":"error"})").value(),
            "null");
  EXPECT_EQ(row(id)->status, "error");
}

TEST_F(McpCommands, NewSecretWordsAreMaskedAndComeBackAsStored) {
  // Each key but HOST counts as a secret by its name. Long values keep seven and four characters,
  // so the header shows "Bearer " with its space and then uvwx; the two-character values pw and {}
  // shrink to bare dots.
  const Json env = {{"SMTP_PASS", "smtp-pass-0123456789abcdef"}, {"DB_PASSWD", "pw"},
                    {"AUTH_HEADER", "Bearer abcdefghijklmnopqrstuvwx"}, {"GOOGLE_CREDENTIALS", "{}"}, {"HOST", "h"}};
  Json input = {{"name", "words"}, {"command", "node"}, {"env", env.dump()}};
  const int64_t id = std::stoll(f.call("add_mcp_server", Json{{"input", input}}.dump()).value());
  Json shown;
  for (const auto& r : f.json("get_mcp_servers")) {
    if (r["id"] == id) shown = r;
  }
  EXPECT_EQ(shown["env"], R"({"SMTP_PASS":"smtp-pa...cdef","DB_PASSWD":"...","AUTH_HEADER":"Bearer ...uvwx","GOOGLE_CREDENTIALS":"...","HOST":"h"})");
  input["env"] = shown["env"];
  ASSERT_EQ(f.call("update_mcp_server", Json{{"id", id}, {"input", input}}.dump()).value(), "null");
  // Compared as text, so the order of the keys must survive the round trip too; ordered_json keeps
  // it on this side.
  EXPECT_EQ(row(id)->env, env.dump());
}

// Text that opens 100,000 objects, as a damaged or hostile row may hold.
std::string nested_objects(int levels) {
  // Two levels give {"a":{"a":1}}. The text is joined by hand, so no JSON library has to build or
  // write the deep value.
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"a":)";
  return text + "1" + std::string(levels, '}');
}

TEST_F(McpCommands, AnEnvStoredTooDeepListsAsNoneAndSuchTextIsNeverSaved) {
  const int64_t kept = add("kept");
  const int64_t broken = add("broken");
  const std::string deep = nested_objects(100000);
  // Written straight into the database file, since the commands refuse such text. It holds no
  // single quote and so fits an SQL literal as it is.
  testing_support::sqlite_cli(f.home.config_dir() / "vantrel.db",
                              "UPDATE mcp_servers SET env = '" + deep + "' WHERE id = " + std::to_string(broken) + ";");
  auto [answer, log] = logged("get_mcp_servers", "{}");
  ASSERT_TRUE(answer) << answer.error();
  // One unreadable row must not cost the whole listing: its env turns null and the other row is
  // still there.
  for (const auto& r : Json::parse(*answer)) {
    if (r["id"] == broken) {
      EXPECT_EQ(r["env"], nullptr);
    }
    if (r["id"] == kept) {
      EXPECT_EQ(r["command"], "node");
    }
  }
  // A failure prints just the start of the log, which could otherwise run to the length of the
  // stored text.
  EXPECT_NE(log.find("[ WARN][mcp] The env of MCP server 'broken' cannot be read: nested deeper than 512 levels"),
            std::string::npos)
      << log.substr(0, 500);

  // Saving such text is refused, and what was stored stays.
  const std::size_t rows = f.db->get_mcp_servers()->size();
  Json input = {{"name", "deep"}, {"command", "node"}, {"env", deep}};
  EXPECT_EQ(f.error("add_mcp_server", Json{{"input", input}}.dump()),
            "Failed to add MCP server: nested deeper than 512 levels");
  EXPECT_EQ(f.db->get_mcp_servers()->size(), rows);
  input["name"] = "kept";
  EXPECT_EQ(f.error("update_mcp_server", Json{{"id", kept}, {"input", input}}.dump()),
            "Failed to update MCP server: nested deeper than 512 levels");
  // add() sent no env, so nullopt here means the refused update wrote nothing.
  EXPECT_EQ(row(kept)->env, std::nullopt);
  // A masked secret sent for the unreadable row keeps nothing of it.
  input["env"] = R"({"API_KEY":"...","A":"1"})";
  input["name"] = "broken";
  ASSERT_EQ(f.call("update_mcp_server", Json{{"id", broken}, {"input", input}}.dump()).value(), "null");
  // The dots stand for a stored value, and none can be read from this row, so API_KEY is dropped
  // instead of being saved as dots. The plain value A is kept.
  EXPECT_EQ(row(broken)->env, R"({"A":"1"})");
}

TEST_F(McpCommands, DeleteStopsFirstThenDeletes) {
  const int64_t live = add("live");
  const int64_t idle = add("idle");
  const int64_t builtin = add("core", true);
  // Row and process are tied by name alone. "live" and "core" get a process, while "idle" stays a
  // mere row.
  ASSERT_TRUE(start_scripted("live"));
  ASSERT_TRUE(start_scripted("core"));
  struct Case {
    int64_t id;
    std::string name;
    std::optional<std::string> rejection;
    bool logged;
    bool row_kept;
  };
  // The stop comes before the deletion. The built-in row shows it: its deletion is rejected and
  // the row stays, yet its process is already gone. An id without a row answers null and stops
  // nothing.
  for (const Case& c : std::vector<Case>{
           {live, "live", std::nullopt, true, false},
           {idle, "idle", std::nullopt, true, false},
           {987654, "", std::nullopt, false, false},
           {builtin, "core", "Failed to delete MCP server: Query returned no rows", true, true}}) {
    auto [answer, err] = logged("delete_mcp_server", R"({"id":)" + std::to_string(c.id) + "}");
    if (c.rejection) {
      EXPECT_EQ((answer ? std::string() : answer.error()), *c.rejection) << c.name;
    } else {
      EXPECT_EQ(answer.value_or(""), "null") << c.name;
    }
    // The line is expected for "idle" as well, which had no process to stop.
    EXPECT_EQ(err.find("[ INFO][mcp] Stopped MCP server process: " + c.name + "\n") != std::string::npos, c.logged)
        << c.name << ":\n" << err;
    // The unknown id has no name to look for, so the search is for the message without one.
    if (!c.logged) {
      EXPECT_EQ(err.find("Stopped MCP server process"), std::string::npos) << err;
    } else {
      EXPECT_FALSE(running(c.name)) << c.name;
    }
    EXPECT_EQ(row(c.id).has_value(), c.row_kept) << c.name;
  }
}

TEST_F(McpCommands, DisablingLeavesTheServerRunning) {
  const int64_t id = add("keep");
  ASSERT_TRUE(start_scripted("keep"));
  ASSERT_EQ(f.call("update_mcp_server_enabled", R"({"id":)" + std::to_string(id) + R"(,"enabled":false})").value(),
            "null");
  // Disabling changes the flag in the row; the process ends with the stop_mcp_servers below.
  EXPECT_FALSE(row(id)->enabled);
  EXPECT_TRUE(running("keep"));
  ASSERT_EQ(f.call("stop_mcp_servers").value(), "null");
  EXPECT_FALSE(running("keep"));
}

TEST_F(McpCommands, ListingsAndCallsOfServersThatDoNotRun) {
  for (const char* name : {"get_mcp_tools", "get_mcp_resources", "get_mcp_prompts"}) {
    EXPECT_EQ(f.call(name).value_or("rejected"), "[]") << name;
  }
  EXPECT_EQ(f.error("call_mcp_tool", R"({"server":"none","toolName":"echo","arguments":{}})"),
            "MCP server 'none' not found or not running");
  EXPECT_EQ(f.error("read_mcp_resource", R"({"server":"none","uri":"x://1"})"),
            "MCP server 'none' not found or not running");
  // The prompt's arguments are left out and the call still gets as far as looking for the server,
  // so they are optional, unlike those of call_mcp_tool below.
  EXPECT_EQ(f.error("get_mcp_prompt", R"({"server":"none","promptName":"p"})"),
            "MCP server 'none' not found or not running");
  // The server does not run here either, but the complaint is about the payload: the arguments are
  // checked before the server is looked up.
  EXPECT_TRUE(f.error("call_mcp_tool", R"({"server":"none","toolName":"echo"})").ends_with("missing required key arguments"));
  EXPECT_TRUE(f.error("get_mcp_prompt", R"({"server":"s","promptName":"p","arguments":{"n":1}})")
                  .ends_with("invalid type: integer `1`, expected a string"));
}

TEST_F(McpCommands, ToolsOfARunningServerWithTheirServerName) {
  ASSERT_TRUE(start_scripted("tools", "slow:0"));
  EXPECT_EQ(f.call("get_mcp_tools").value(), R"([{"server":"tools","name":"echo","description":null}])");
  EXPECT_EQ(f.call("call_mcp_tool", R"({"server":"tools","toolName":"echo","arguments":{"message":"hi"}})").value(),
            R"("Echo: hi")");
}

TEST_F(McpCommands, OtherCommandsAnswerWhileAToolCallWaits) {
  const fs::path record = f.home.root() / "record.txt";
  ASSERT_TRUE(start_scripted("slow", "slow:3000", record.string()));
  // Atomic because both threads use it while the call runs. call_answer is plain and may be read
  // only after the join.
  std::atomic<bool> call_done{false};
  commands::Answer call_answer;
  std::thread call([&] {
    call_answer = f.call("call_mcp_tool", R"({"server":"slow","toolName":"echo","arguments":{"message":"late"}})");
    call_done = true;
  });
  // Once the server has the call, the call holds the manager until it answers.
  while (!call_done && read_file(record).find("tools/call") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // EXPECT and not ASSERT from here to the join: an early return would destroy a joinable thread,
  // which ends the whole program.
  EXPECT_TRUE(f.call("get_mcp_servers").has_value());
  EXPECT_TRUE(f.call("get_logs").has_value());
  // Still false after both answers, which proves that they came during the tool call and not after
  // it.
  EXPECT_FALSE(call_done) << "answered before the tool did";
  call.join();
  EXPECT_EQ(call_answer.value_or(""), R"("Echo: late")");
}

}  // namespace
