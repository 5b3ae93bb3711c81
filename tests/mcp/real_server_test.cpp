// The manager against real child processes: scripted node servers, the npm
// reference servers started through the stand-in npx, and the stop order.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ai_client_factory/ai_client_factory.h"
#include "core/process.h"
#include "database/database.h"
#include "fake_channel.h"
#include "mcp/mcp.h"
#include "support/invoke.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const fs::path kSource = SORVANE_SOURCE_DIR;
// Built from kSource, which must stay above it: globals of one source file are initialised in the
// order they are written.
const std::string kScripted = (kSource / "tests/support/mcp/scripted_server.mjs").string();

// The stand-in executables first on PATH, a temporary HOME, short limits.
class RealServers : public testing::Test {
 protected:
  // PATH is copied into a string before setenv, which may invalidate the pointer getenv returned.
  // A failed ASSERT here skips the test body, but TearDown still runs and puts PATH back.
  void SetUp() override {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((kSource / "tests/support/bin").string() + ":" + old_path_).c_str(), 1);
    ASSERT_TRUE(fs::exists(kSource / "tests/peers/node_modules/@modelcontextprotocol/server-everything"))
        << "run tests/peers/install.sh";
  }
  void TearDown() override {
    // Servers are stopped before PATH is restored, and before home_ and limits_ are destroyed,
    // since members outlive TearDown.
    mcp::stop_all_mcp_servers();
    ::setenv("PATH", old_path_.c_str(), 1);
  }
  // Starts a stdio server through the manager itself, without a stored row. The guard is held
  // until start_server has returned and is released on leaving, so the calls that follow can take
  // the manager.
  Status start(const std::string& name, const std::string& command, const std::string& args) {
    auto guard = mcp::lock_mcp_manager();
    if (!guard) return fail(guard.error());
    return (*guard)->start_server({.name = name, .server_type = "stdio", .command = command, .args = args}, std::nullopt);
  }
  Status scripted(const std::string& name, const std::string& mode, const std::string& record = "") {
    // The single quotes keep a path with blanks as one word when the argument text is split. With
    // a record file the text reads 'script' plain 'file'; without one the last word is left out.
    return start(name, "node", "'" + kScripted + "' " + mode + (record.empty() ? "" : " '" + record + "'"));
  }

  // The database with only this row enabled.
  std::shared_ptr<database::Database> store_only(const std::string& name, const std::string& command,
                                                 const std::optional<std::string>& args) {
    // The checks are EXPECT and not ASSERT because ASSERT returns without a value, which a
    // function returning a pointer cannot do. Callers therefore test the result for null
    // themselves.
    auto db = database::Database::open();
    EXPECT_TRUE(db) << db.error();
    if (!db) return nullptr;
    auto rows = (*db)->get_mcp_servers();
    EXPECT_TRUE(rows);
    if (rows) {
      // Rows already in a new database are switched off first, so that the count returned by
      // start_enabled_mcp_servers speaks for the added row alone.
      for (const auto& row : *rows) EXPECT_TRUE((*db)->update_mcp_server_enabled(row.id, false));
    }
    database::McpServerInput in;
    in.name = name;
    in.command = command;
    in.args = args;
    EXPECT_TRUE((*db)->add_mcp_server(in));
    return *db;
  }

  testing_support::TempHome home_;
  // Defaults for the tests here, generous enough for node to start; a test that measures waiting
  // sets its own ShortLimits on top.
  mcptest::ShortLimits limits_{{.exchange = 20s, .call_first_wait = 5s, .call_more_wait = 15s, .stop_wait = 300ms}};
  std::string old_path_;
};

// A file that cannot be opened gives an empty list, so callers check the size before they index.
std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(RealServers, RecordingServerSeesTheHandshakeInOrder) {
  fs::path record = home_.root() / "record.txt";
  testing::internal::CaptureStderr();
  ASSERT_TRUE(scripted("rec", "plain", record.string()));
  std::string log = testing::internal::GetCapturedStderr();
  auto lines = read_lines(record);
  // One initialize request, one notification and three further requests make five lines.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"tools":{}},)"
                      R"("clientInfo":{"name":"sorvanebot","version":"1.0.0"},"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // Request ids go on from 1 to 2, 3 and 4: the notification in between uses up no number.
  for (int k = 2; k <= 4; ++k) EXPECT_EQ(json::parse(lines[k])["id"], k);
  EXPECT_NE(log.find("[ INFO][mcp] MCP server initialized with 0 tools, 0 resources, 0 prompts"), std::string::npos);
}

TEST_F(RealServers, BadServersEndInTheirTexts) {
  EXPECT_EQ(scripted("e", "errornull").error(), "MCP error: null");
  auto banner = scripted("b", "banner");
  ASSERT_FALSE(banner);
  EXPECT_TRUE(banner.error().starts_with("Failed to parse response: ")) << banner.error();
  EXPECT_TRUE(banner.error().ends_with(" - Raw: Scripted MCP server ready")) << banner.error();
  // The program cannot be found on PATH, so the start itself fails, with the system's text for the
  // error, before any message is exchanged.
  EXPECT_EQ(start("m", "no-such-mcp-server", "").error(),
            "Failed to start MCP server 'no-such-mcp-server': No such file or directory");

  ASSERT_TRUE(scripted("n", "noresult"));
  // An answer without a result is read as null, and a null result gives an empty tool text rather
  // than an error.
  EXPECT_EQ(mcp::call_mcp_tool("n", "echo", json::object()).value(), "");

  ASSERT_TRUE(scripted("flood", "stderrflood"));
  // A child blocks once a pipe nobody empties is full, so an answer here shows that the server's
  // stderr output does not hold up the exchange.
  EXPECT_EQ(mcp::call_mcp_tool("flood", "echo", {{"message", "still here"}}).value(), "Echo: still here");

  ASSERT_TRUE(scripted("crash", "crash"));
  auto crashed = mcp::call_mcp_tool("crash", "echo", json::object());
  ASSERT_FALSE(crashed);
  // Both texts are right: the end of the process may be noticed while the request is written or
  // only when the answer is read, depending on timing.
  EXPECT_TRUE(crashed.error().starts_with("Failed to write to stdin: ") ||
              crashed.error().starts_with("Failed to parse response: "))
      << crashed.error();

  ASSERT_TRUE(scripted("notify", "notify"));
  EXPECT_EQ(mcp::call_mcp_tool("notify", "echo", {{"message", "1"}}).value(), "Echo: 1");
  // A second call shows that the first one left no unread line behind that would be taken for this
  // answer.
  EXPECT_EQ(mcp::call_mcp_tool("notify", "echo", {{"message", "2"}}).value(), "Echo: 2");

  ASSERT_TRUE(scripted("big", "big"));
  auto big = mcp::call_mcp_tool("big", "echo", json::object());
  ASSERT_TRUE(big) << big.error();
  // 5u << 20 is 5,242,880 bytes, so one answer line far larger than a pipe buffer must arrive
  // whole.
  EXPECT_EQ(big->size(), 5u << 20);
}

// What a hostile server writes ends in a bounded error text that quotes at
// most 2,000 bytes of it; bytes that are not UTF-8 stay as they came, for
// the one writer to turn into U+FFFD.
TEST_F(RealServers, HostileLinesEndInBoundedTexts) {
  auto bad = scripted("bad", "badbanner");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to parse response: ")) << bad.error();
  // The last two bytes begin a three-byte UTF-8 character that never ends; they must come through
  // unchanged as well.
  EXPECT_TRUE(bad.error().ends_with(" - Raw: \xFF\xFE not UTF-8 \xE6\x88")) << bad.error();

  struct Case {
    // The mode is also used as the server's name, so the servers of all rows run side by side
    // until TearDown.
    std::string mode, tail;
  };
  for (const Case& c : {Case{"badcall", " - Raw: \xFF\xFE not UTF-8 \xE6\x88"},
                        Case{"hugecall", " - Raw: " + std::string(2000, 'z') + "…(10485760 bytes)"},
                        Case{"deepcall", "…(200034 bytes)"}}) {
    ASSERT_TRUE(scripted(c.mode, c.mode)) << c.mode;
    auto r = mcp::call_mcp_tool(c.mode, "echo", json::object());
    ASSERT_FALSE(r) << c.mode;
    EXPECT_TRUE(r.error().starts_with("Failed to parse response: ")) << c.mode << ": " << r.error().substr(0, 300);
    // The min keeps the start of substr at zero for texts under 300 bytes; without it the unsigned
    // subtraction would wrap and substr would throw.
    EXPECT_TRUE(r.error().ends_with(c.tail)) << c.mode << ": " << r.error().substr(r.error().size() - std::min<std::size_t>(r.error().size(), 300));
    // The bound leaves room beside the 2,000 quoted bytes for the reason in front of them.
    EXPECT_LT(r.error().size(), 4500u) << c.mode;
    // A second call ends the same way: the reader kept its place.
    EXPECT_FALSE(mcp::call_mcp_tool(c.mode, "echo", json::object()).has_value()) << c.mode;
  }
  // Uses the deepcall server that the loop above left running.
  auto deep = mcp::call_mcp_tool("deepcall", "echo", json::object());
  EXPECT_NE(deep.error().find("nested deeper than 512 levels - Raw: {\"jsonrpc\""), std::string::npos)
      << deep.error().substr(0, 300);
}

TEST_F(RealServers, SilentToolTimesOutAndTheManagerStaysUsable) {
  // The exchange gives up after the caller did, and before the next caller
  // would; it is long enough for node to start on a loaded machine.
  mcptest::ShortLimits limits({.exchange = 5s, .call_first_wait = 500ms, .call_more_wait = 3s, .stop_wait = 200ms});
  ASSERT_TRUE(scripted("silent", "silent"));
  // Both servers are started before the timeout, since the abandoned exchange would also hold up a
  // start that needs the manager.
  ASSERT_TRUE(scripted("other", "plain"));
  // The text says 120 seconds whatever limit is in force; the wait in this test is much shorter.
  EXPECT_EQ(mcp::call_mcp_tool("silent", "echo", json::object()).error(),
            "MCP工具调用超时 (120秒)，请重试或检查浏览器状态");
  // Waits for the abandoned exchange to give up, then goes through.
  auto next = mcp::call_mcp_tool("other", "echo", {{"message", "x"}});
  EXPECT_EQ(next.value(), "Echo: x");
  // The server whose exchange was given up is no longer listed. This has to come after the call to
  // "other", which returns only once that exchange has ended.
  EXPECT_EQ(mcp::call_mcp_tool("silent", "echo", json::object()).error(), "MCP server 'silent' not found or not running");
}

TEST_F(RealServers, EverythingServerThroughTheStoredRows) {
  auto db = store_only("everything", "npx", "-y @modelcontextprotocol/server-everything");
  ASSERT_TRUE(db);

  auto started = mcp::start_enabled_mcp_servers(db, nullptr);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, 1);
  bool has_echo = false;
  // |= binds more loosely than && and keeps an earlier hit, so tools listed after echo cannot
  // clear the flag.
  for (const auto& [server, tool] : mcp::get_mcp_tools()) has_echo |= server == "everything" && tool.name == "echo";
  EXPECT_TRUE(has_echo);
  EXPECT_EQ(mcp::call_mcp_tool("everything", "echo", {{"message", "hi"}}).value(), "Echo: hi");

  auto resources = mcp::get_mcp_resources();
  ASSERT_FALSE(resources.empty());
  // The address comes from the server's own listing, so the test does not depend on which
  // resources this release offers.
  auto contents = mcp::read_mcp_resource("everything", resources[0].second.uri);
  ASSERT_TRUE(contents) << contents.error();
  ASSERT_FALSE(contents->empty());
  core::OrderedJson first = contents->at(0);
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // All four keys are present in this order whichever of text and blob the resource has, since the
  // absent one is written as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"uri", "mimeType", "text", "blob"}));
  EXPECT_EQ(first["uri"], resources[0].second.uri);

  auto messages = mcp::get_mcp_prompt("everything", "simple-prompt", std::nullopt);
  ASSERT_TRUE(messages) << messages.error();
  ASSERT_FALSE(messages->empty());
  core::OrderedJson message = messages->at(0);
  // Checking the first key means something only with OrderedJson; a sorted object would put
  // "content" before "role".
  EXPECT_EQ(message.begin().key(), "role");
  EXPECT_EQ(message["content"].begin().key(), "type");
}

// The server release that still serves an image in a prompt names its type
// "mimeType", as the protocol does.
TEST_F(RealServers, ImagePromptOfTheEverythingServer) {
  const fs::path entry = kSource / "tests/peers/node_modules/server-everything-2025/dist/index.js";
  ASSERT_TRUE(fs::exists(entry)) << "run tests/peers/install.sh";
  // Runs the entry file with node directly, because this release is installed under a folder name
  // of its own beside the newer one.
  ASSERT_TRUE(start("everything", "node", "'" + entry.string() + "'"));
  auto messages = mcp::get_mcp_prompt("everything", "complex_prompt",
                                      std::map<std::string, std::string>{{"temperature", "0.5"}});
  ASSERT_TRUE(messages) << messages.error();
  core::OrderedJson page = *messages;
  ASSERT_EQ(page.size(), 3u) << page.dump();
  // Only temperature was passed on; the server's own "undefined" for style shows that the missing
  // argument was not filled in on the way.
  EXPECT_EQ(page[0]["content"]["text"], "This is a complex prompt with arguments: temperature=0.5, style=undefined");
  EXPECT_EQ(page[1]["role"], "assistant");
  const auto& image = page[2]["content"];
  EXPECT_EQ(image["type"], "image");
  EXPECT_EQ(image["mime_type"], "image/png");
  EXPECT_FALSE(image.contains("mimeType"));
  EXPECT_TRUE(image["data"].get<std::string>().starts_with("iVBORw0KGgo")) << image.dump();
}

// The factory starts the stored servers itself, then hands their tools to
// the client with the server's name and schema.
TEST_F(RealServers, ClientFactoryHoldsTheToolsOfTheStartedServer) {
  auto db = store_only("everything", "npx", "-y @modelcontextprotocol/server-everything");
  ASSERT_TRUE(db);

  // The test starts no server itself, so the tools listed on the next line can come only from this
  // call.
  ai::AiClient client = ai_client_factory::create_ai_client_for_scenario(db, false, "chat");
  auto listed = mcp::get_mcp_tools();
  ASSERT_FALSE(listed.empty());
  ASSERT_EQ(client.mcp_tools.size(), listed.size());
  // Points into client.mcp_tools, so the client must stay alive and its list unchanged while echo
  // is used.
  const ai::McpToolInfo* echo = nullptr;
  for (const auto& tool : client.mcp_tools) {
    EXPECT_EQ(tool.server, "everything");
    if (tool.name == "echo") echo = &tool;
  }
  ASSERT_NE(echo, nullptr);
  ASSERT_TRUE(echo->input_schema);
  EXPECT_TRUE(echo->input_schema->at("properties").contains("message")) << echo->input_schema->dump();
  EXPECT_TRUE(echo->description && !echo->description->empty());
}

TEST_F(RealServers, ARuntimeProgramStartsOnlyWithTheApplicationHandle) {
  testing_support::TestApp app(home_.data_dir());
  fs::path bin = home_.data_dir() / "runtimes" / "nodejs" / "bin";
  fs::create_directories(bin);
  fs::path program = bin / "runtime-only-mcp-server";
  // The temporary stream is closed at the end of this statement, so the script is complete and no
  // longer open for writing when it is run. exec lets node take the shell's place, so no extra
  // process stays in between.
  std::ofstream(program) << "#!/bin/sh\nexec node '" << kScripted << "' plain\n";
  fs::permissions(program, fs::perms::owner_all);

  auto db = store_only("local", "runtime-only-mcp-server", std::nullopt);
  ASSERT_TRUE(db);

  testing::internal::CaptureStderr();
  // The program lies in the data directory's runtime folder and not on PATH. Without the handle
  // the row is logged as failed, yet the call as a whole succeeds with a count of 0: one bad
  // server is not an error for the caller.
  EXPECT_EQ(mcp::start_enabled_mcp_servers(db, nullptr).value(), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Failed to start MCP server 'runtime-only-mcp-server': No such file or directory"),
            std::string::npos)
      << log;
  EXPECT_EQ(mcp::start_enabled_mcp_servers(db, &app).value(), 1);
}

// Whether any process of the group is left once orphans had a moment to be
// reaped (a killed grandchild is a zombie until its new parent reaps it).
bool group_alive(pid_t group) {
  for (int k = 0; k < 100; ++k) {
    // Signal 0 delivers nothing and only asks whether the group exists. ESRCH means that it is
    // empty; any other outcome counts as alive. The loop asks for about one second, 100 × 10ms,
    // before giving up.
    if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Checks that stop goes from closing the input to SIGTERM to SIGKILL, waiting stop_wait between
// the steps, by timing which step ended each script. In the last row the shell itself ends at end
// of input but its background child ignores SIGTERM, and that setting survives exec, so stop has
// to wait for the whole group and not just for its leader.
TEST_F(RealServers, StopOrderTable) {
  struct Case {
    const char* name;
    const char* script;
    int step;  // 0: end of input, 1: SIGTERM, 2: SIGKILL
  };
  // Each writes its process group id first, then behaves as named.
  const Case cases[] = {
      {"ends-at-eof", "echo $$ > \"$0\"; cat > /dev/null", 0},
      {"ends-at-term", "echo $$ > \"$0\"; exec sleep 600", 1},
      {"ignores-both", "echo $$ > \"$0\"; trap '' TERM; while :; do sleep 0.05; done", 2},
      {"child-ignores-both", "echo $$ > \"$0\"; (trap '' TERM; exec sleep 600) & cat > /dev/null", 2},
  };
  // Long enough that a busy machine does not push a stop into the next step.
  constexpr auto kWait = 1s;
  // Orphans are handed to the nearest subreaper, so a killed grandchild lands here and is reaped;
  // left as a zombie it would keep the group visible to group_alive.
  ASSERT_TRUE(core::process::become_subreaper(10ms));
  mcptest::ShortLimits limits({.exchange = 2s, .stop_wait = kWait});
  for (const auto& c : cases) {
    fs::path pid_file = home_.root() / (std::string(c.name) + ".pid");
    // With sh -c the first word after the script becomes $0, which is how each script learns where
    // to write its id.
    mcp::SpawnSpec spec{"sh", {"-c", c.script, pid_file.string()}, {}, std::nullopt, std::nullopt};
    auto channel = mcp::detail::spawn_with_process_layer(spec);
    ASSERT_TRUE(channel) << channel.error();
    pid_t group = 0;
    for (int k = 0; k < 200 && !group; ++k) {
      // The file may still be missing or empty, and group then stays 0. The loop tries again for
      // about two seconds, 200 × 10ms.
      std::ifstream(pid_file) >> group;
      if (!group) std::this_thread::sleep_for(10ms);
    }
    // An id of 0 must not go further: kill with -0 would address the test's own process group.
    ASSERT_GT(group, 0) << c.name;
    std::this_thread::sleep_for(50ms);  // let traps and children settle
    auto t0 = std::chrono::steady_clock::now();
    (*channel)->stop();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(group_alive(group)) << c.name;
    // With kWait at 1s a script that needs step 2 must take at least 2s and less than 3s. The
    // lower bound shows that no step was skipped, the upper one that stop returned as soon as the
    // group was gone.
    EXPECT_GE(took, c.step * kWait) << c.name;
    EXPECT_LT(took, (c.step + 1) * kWait) << c.name;
  }
}

}  // namespace
