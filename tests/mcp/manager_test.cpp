// The manager and the stdio client against in-memory servers: the
// handshake, answers, time limits, the lock and the start of stored rows.
#include "mcp/mcp.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "database/database.h"
#include "fake_channel.h"
#include "support/invoke.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using mcptest::FakeServer;
using mcptest::FakeSpawner;
using nlohmann::json;

// Such a server answers nothing by itself; respond has to handle the handshake too.
std::shared_ptr<FakeServer> scripted(std::function<void(FakeServer&, const json&)> respond) {
  auto s = std::make_shared<FakeServer>();
  s->respond = std::move(respond);
  return s;
}

// A start with default arguments writes five lines: initialize, the initialized notification and
// the three list requests. Whole lines can be compared because nlohmann's json keeps object keys
// sorted.
TEST(McpStart, HandshakeLinesAndTheInitializedLog) {
  FakeSpawner spawner;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(mcptest::start("rec"));
  std::string log = testing::internal::GetCapturedStderr();
  auto lines = spawner.server(0)->lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"tools":{}},)"
                      R"("clientInfo":{"name":"sorvanebot","version":"1.0.0"},"protocolVersion":"2024-11-05"}})");
  // The notification takes no id, so the ids run 1, 2, 3, 4 over five lines and tools/list gets 2.
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(lines[2], R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(lines[3], R"({"id":3,"jsonrpc":"2.0","method":"resources/list","params":{}})");
  EXPECT_EQ(lines[4], R"({"id":4,"jsonrpc":"2.0","method":"prompts/list","params":{}})");
  EXPECT_NE(log.find("[ INFO][mcp] Starting MCP server: server []\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[ INFO][mcp] MCP server initialized with 0 tools, 0 resources, 0 prompts\n"), std::string::npos)
      << log;
}

// Drives McpClient without the manager, so there is no handshake and the first request gets id 1.
// The server has no responder; writes are only recorded.
TEST(McpClient, AnswersInOrderAndTheNextIdAfterAFailure) {
  auto server = std::make_shared<FakeServer>();
  const char* answers[] = {
      R"({"jsonrpc":"2.0","id":1,"error":null})",
      R"({"jsonrpc":"2.0","id":2,"error":{"message":"no","code":-1}})",
      "Starting server...",
      R"({"jsonrpc":"2.0","id":4})",
  };
  // All answers are queued before the first request, so each send_request takes the next one: "a"
  // reads the first, "d" the fourth.
  for (const char* a : answers) server->push(a);
  mcp::McpClient client(std::make_unique<mcptest::FakeChannel>(server), 1s);
  auto first = client.send_request("a", json());
  ASSERT_FALSE(first);
  // An "error" key fails the request even when its value is null.
  EXPECT_EQ(first.error(), "MCP error: null");
  // The error object is dumped with sorted keys, so code comes before message although the server
  // sent them the other way round.
  EXPECT_EQ(client.send_request("b", json()).error(), R"(MCP error: {"code":-1,"message":"no"})");
  auto banner = client.send_request("c", json());
  ASSERT_FALSE(banner);
  // A line that is not JSON fails the request that reads it instead of being skipped. That request
  // has still used up id 3, which is why the next answer carries id 4.
  EXPECT_TRUE(banner.error().ends_with(" - Raw: Starting server...")) << banner.error();
  auto none = client.send_request("d", json());
  ASSERT_TRUE(none) << none.error();
  // An answer with neither result nor error is a success with a null value.
  EXPECT_TRUE(none->is_null());
  {
    // The queue is empty by now, so the next read returns end at once. No notification is needed
    // because nobody is waiting.
    std::lock_guard lock(server->mutex);
    server->output_closed = true;
  }
  auto closed = client.send_request("e", json());
  ASSERT_FALSE(closed);
  // The end of the output is reported as a parse failure with no raw text, not as an error of its
  // own.
  EXPECT_TRUE(closed.error().starts_with("Failed to parse response: ")) << closed.error();
  EXPECT_TRUE(closed.error().ends_with(" - Raw: ")) << closed.error();
  auto lines = server->lines();
  ASSERT_EQ(lines.size(), 5u);
  // The ids are 1 to 5 without a gap, failed requests included.
  for (std::size_t k = 0; k < lines.size(); ++k) EXPECT_EQ(json::parse(lines[k])["id"], k + 1);
  // Neither error answers, nor an unreadable line, nor the end of the output makes the client give
  // up.
  EXPECT_FALSE(client.gave_up());
}

TEST(McpStart, ArgumentsEnvironmentAndTransport) {
  struct Case {
    std::string args;
    std::optional<std::string> env;
    std::optional<std::string> path;
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string warning;  // part of the log, empty for none
  };
  // Quotes group words, and an unquoted # drops the rest of the line, so "--flag #comment ..."
  // leaves one argument. An unclosed quote falls back to a split at whitespace that keeps the
  // quote character: -y, "open and dir. An env that cannot be read costs a warning and all its
  // variables, not the start. The last case has a PATH in env beside a separate path; both reach
  // the spec unchanged.
  const Case cases[] = {
      {"-y \"/my dir\"", std::nullopt, std::nullopt, {"-y", "/my dir"}, {}, ""},
      {"--flag #comment \"x y\"", std::nullopt, std::nullopt, {"--flag"}, {}, ""},
      {"-y \"open dir", std::nullopt, std::nullopt, {"-y", "\"open", "dir"}, {},
       "[ WARN][mcp] Failed to parse args '-y \"open dir': missing closing double quote, falling back to whitespace split"},
      {"", std::string("not json"), std::nullopt, {}, {}, "[ WARN][mcp] Failed to parse env JSON for server 'srv': "},
      {"", std::string(""), std::nullopt, {}, {}, "[ WARN][mcp] Failed to parse env JSON for server 'srv': "},
      {"", std::string(R"({"A": 1})"), std::nullopt, {}, {},
       "[ WARN][mcp] Failed to parse env JSON for server 'srv': invalid type: integer `1`, expected a string"},
      {"", std::string(R"({"B": "2", "PATH": "/own"})"), std::string("/runtimes:/usr/bin"), {}, {{"B", "2"}, {"PATH", "/own"}},
       ""},
  };
  for (const auto& c : cases) {
    // One spawner per case: its destructor stops "srv", so the next case really starts a server,
    // and its spec is again at index 0.
    FakeSpawner spawner;
    testing::internal::CaptureStderr();
    auto started = mcptest::start("srv", c.args, c.env, c.path);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started) << started.error();
    auto spec = spawner.specs().at(0);
    EXPECT_EQ(spec.program, "server");
    EXPECT_EQ(spec.args, c.argv) << c.args;
    EXPECT_EQ(spec.env, c.vars) << c.args;
    // The path argument travels in its own field and is not merged into env, even when env has a
    // PATH.
    EXPECT_EQ(spec.path, c.path);
    if (c.warning.empty()) {
      EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }
  }
  // Only the lower-case "http" is the HTTP transport.
  FakeSpawner spawner;
  // In upper case the type falls through to stdio, so the URL reaches the spawner as the name of a
  // program.
  ASSERT_TRUE(mcptest::start("caps", "", std::nullopt, std::nullopt, "HTTP", "http://127.0.0.1:9/mcp"));
  EXPECT_EQ(spawner.specs().at(0).program, "http://127.0.0.1:9/mcp");
  auto http = mcptest::start("lower", "", std::nullopt, std::nullopt, "http", "http://127.0.0.1:9/mcp");
  ASSERT_FALSE(http);
  EXPECT_TRUE(http.error().starts_with("HTTP request failed: ")) << http.error();
  // Still the one spec of "caps": the HTTP start failed without asking the spawner.
  EXPECT_EQ(spawner.specs().size(), 1u);
}

// Calls spawn_spec directly, so no server starts and no spawner is needed. The warning for
// unclosed quotes ends in "using whitespace split" here, where a start says "falling back to
// whitespace split".
TEST(McpSpawnSpec, TheChecksOfTestAndInstallWordTheirOwnWarning) {
  struct Case {
    std::optional<std::string> args;
    std::optional<std::string> env;
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string warning;  // part of the log, empty for none
  };
  // In the last case B is a number, and that drops the valid A along with it: the variables are
  // taken all together or not at all.
  const Case cases[] = {
      {"-c 'exec cat'", R"({"A":"1"})", {"-c", "exec cat"}, {{"A", "1"}}, ""},
      {std::nullopt, std::nullopt, {}, {}, ""},
      {"a \"b c", std::nullopt, {"a", "\"b", "c"}, {},
       "[ WARN][mcp] Failed to parse args 'a \"b c': missing closing double quote, using whitespace split"},
      // An env that does not read adds nothing, without a word.
      {"", "GREETING=hi", {}, {}, ""},
      {"", R"({"A":"x","B":1})", {}, {}, ""},
  };
  for (const auto& c : cases) {
    const database::McpServer row{.name = "t", .server_type = "stdio", .command = "sh", .args = c.args, .env = c.env,
                                  .working_dir = "/tmp"};
    testing::internal::CaptureStderr();
    const mcp::SpawnSpec spec = mcp::spawn_spec(row, mcp::SpawnUse::check);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(spec.program, "sh");
    EXPECT_EQ(spec.args, c.argv) << c.args.value_or("(none)");
    EXPECT_EQ(spec.env, c.vars) << c.env.value_or("(none)");
    EXPECT_EQ(spec.working_dir, "/tmp");
    // No path was passed for a check, and none is filled in.
    EXPECT_EQ(spec.path, std::nullopt);
    EXPECT_TRUE(spec.stop_at_once) << "a check's child is only watched";
    if (c.warning.empty()) {
      EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }
  }
  const database::McpServer row{.name = "t", .server_type = "stdio", .command = "sh"};
  // A spec for a real start differs from a check's: it leaves stop_at_once off.
  EXPECT_FALSE(mcp::spawn_spec(row, mcp::SpawnUse::start, "/runtimes").stop_at_once);
  EXPECT_EQ(mcp::spawn_spec(row, mcp::SpawnUse::start, "/runtimes").path, "/runtimes");
}

TEST(McpStart, FailuresOfTheHandshakeAndTheLists) {
  // The program name picks the failure: no child at all, a child that greets with plain text, or
  // one whose lists fail.
  FakeSpawner spawner([](const mcp::SpawnSpec& spec) -> std::shared_ptr<FakeServer> {
    // FakeSpawner turns the null server into the "No such file or directory" error expected below.
    if (spec.program == "missing") return nullptr;
    if (spec.program == "banner") {
      // Every message gets this line, so the answer to initialize is already unreadable and the
      // handshake ends there.
      return scripted([](FakeServer& s, const json&) { s.push("Welcome to the server"); });
    }
    // Lists fail; the start still succeeds.
    return scripted([](FakeServer& s, const json& m) {
      if (m.value("method", "") == "initialize") {
        // An empty result is enough for initialize; the start does not insist on a
        // protocolVersion.
        s.answer(m, json::object());
      } else if (m.contains("id")) {
        // Notifications are left out because they have no id to send back. The answer has no
        // "jsonrpc" member, and the client accepts it all the same.
        s.push(json{{"id", m["id"]}, {"error", {{"code", -32601}, {"message", "Method not found"}}}}.dump());
      }
    });
  });
  auto missing = mcptest::start("m", "", std::nullopt, std::nullopt, "stdio", "missing");
  EXPECT_EQ(missing.error(), "Failed to start MCP server 'missing': No such file or directory");
  testing::internal::CaptureStderr();
  auto banner = mcptest::start("b", "", std::nullopt, std::nullopt, "stdio", "banner");
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(banner);
  EXPECT_TRUE(banner.error().ends_with(" - Raw: Welcome to the server")) << banner.error();
  EXPECT_NE(log.find("[ERROR][mcp] Failed to initialize MCP server: Failed to parse response: "), std::string::npos);
  // Index 0 is the banner server, since "missing" never got one.
  EXPECT_TRUE(spawner.server(0)->stopped) << "the child is killed";

  testing::internal::CaptureStderr();
  ASSERT_TRUE(mcptest::start("nolists", "", std::nullopt, std::nullopt, "stdio", "nolists"));
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ WARN][mcp] Failed to fetch MCP tools: MCP error: {\"code\":-32601,\"message\":\"Method not found\"}"),
            std::string::npos)
      << log;
  // A list that failed counts as empty.
  EXPECT_NE(log.find("MCP server initialized with 0 tools, 0 resources, 0 prompts"), std::string::npos);
  EXPECT_TRUE(mcptest::start("nolists"));  // already running: success
}

// A server with two tools whose tools/call requests go to on_call. If on_call pushes nothing, the
// call stays unanswered.
std::shared_ptr<FakeServer> tool_server(std::function<void(std::shared_ptr<FakeServer>, const json&)> on_call) {
  auto s = std::make_shared<FakeServer>();
  // The responder is stored in the server itself, so capturing the shared_ptr would form a cycle
  // that never frees it. on_call gets a strong pointer, which lets it answer later from another
  // thread.
  std::weak_ptr<FakeServer> weak = s;
  s->respond = [weak, on_call](FakeServer& self, const json& m) {
    if (m.value("method", "") == "tools/call") {
      if (auto strong = weak.lock()) on_call(strong, m);
      return;
    }
    if (m.value("method", "") == "tools/list") {
      // t1 has no inputSchema and t2 has one, so both forms of a tool can be checked in the
      // listing.
      self.answer(m, {{"tools", {{{"name", "t1"}, {"description", "d"}}, {{"name", "t2"}, {"inputSchema", {{"type", "object"}}}}}}});
      return;
    }
    mcptest::standard_answers(self, m);
  };
  return s;
}

// The tools called here are not in the tools/list answer, which names only t1 and t2. The calls go
// through regardless, so names are not checked against the list.
TEST(McpCall, ResultTextsAndNotRunning) {
  FakeSpawner spawner([](const mcp::SpawnSpec&) {
    return tool_server([](std::shared_ptr<FakeServer> s, const json& m) {
      std::string tool = m["params"]["name"];
      if (tool == "echo") {
        s->answer(m, {{"content", {{{"type", "text"}, {"text", "Echo: " + m["params"]["arguments"]["message"].get<std::string>()}}}}});
      } else if (tool == "image") {
        // The image comes first and the text second. The call yields an empty text rather than
        // "later", so it does not search on for a text item.
        s->answer(m, {{"content", {{{"type", "image"}, {"data", "AA=="}}, {{"type", "text"}, {"text", "later"}}}}});
      } else if (tool == "failing") {
        // isError does not turn the call into a failure; its text comes back as an ordinary value.
        s->answer(m, {{"isError", true}, {"content", {{{"type", "text"}, {"text", "it broke"}}}}});
      } else {
        s->answer(m, {{"content", json::array()}});
      }
    });
  });
  ASSERT_TRUE(mcptest::start("srv"));
  EXPECT_EQ(mcp::call_mcp_tool("srv", "echo", {{"message", "hi"}}).value(), "Echo: hi");
  EXPECT_EQ(mcp::call_mcp_tool("srv", "image", json::object()).value(), "");
  EXPECT_EQ(mcp::call_mcp_tool("srv", "failing", json::object()).value(), "it broke");
  EXPECT_EQ(mcp::call_mcp_tool("srv", "empty", json::object()).value(), "");
  EXPECT_EQ(mcp::call_mcp_tool("gone", "echo", json::object()).error(), "MCP server 'gone' not found or not running");
  auto call = json::parse(spawner.server(0)->lines().at(5));
  EXPECT_EQ(call.dump(), R"({"id":5,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"message":"hi"},"name":"echo"}})");

  auto tools = mcp::get_mcp_tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].first, "srv");
  EXPECT_EQ(tools[0].second.name, "t1");
  // A schema the server left out stays unset rather than becoming an empty object.
  EXPECT_FALSE(tools[0].second.input_schema);
  EXPECT_EQ(tools[1].second.input_schema->dump(), R"({"type":"object"})");
}

TEST(McpCall, SlowSilentAndInterleavedServers) {
  // A caller waits 100 ms, logs a warning and waits 300 ms more, so it gives up after 400 ms. The
  // exchange itself may run for 600 ms and so outlasts its caller.
  mcptest::ShortLimits limits({.exchange = 600ms, .call_first_wait = 100ms, .call_more_wait = 300ms});
  FakeSpawner spawner([](const mcp::SpawnSpec&) {
    return tool_server([](std::shared_ptr<FakeServer> s, const json& m) {
      std::string tool = m["params"]["name"];
      if (tool == "slow") {
        // The responder runs inside write_line, so sleeping there would hold up the write instead
        // of the answer. The thread copies s and m because it outlives this call. At 200 ms the
        // answer falls between the first wait and the end of the second.
        std::thread([s, m] {
          std::this_thread::sleep_for(200ms);
          s->answer(m, {{"content", {{{"type", "text"}, {"text", "late but fine"}}}}});
        }).detach();
      } else if (tool == "chatty") {
        // The real answer sits behind a notification and an answer with an id nobody asked for,
        // and the client has to pass over both.
        s->push(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"working"}})");
        s->push(R"({"jsonrpc":"2.0","id":999,"result":{"content":[{"type":"text","text":"stale"}]}})");
        s->answer(m, {{"content", {{{"type", "text"}, {"text", "chatty done"}}}}});
        // Still queued when the call returns, so the following echo call has to skip it before it
        // reaches its own answer.
        s->push(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"after"}})");
      } else if (tool == "echo") {
        s->answer(m, {{"content", {{{"type", "text"}, {"text", "echo"}}}}});
      }
      // "silent" never answers.
    });
  });
  ASSERT_TRUE(mcptest::start("srv"));

  testing::internal::CaptureStderr();
  EXPECT_EQ(mcp::call_mcp_tool("srv", "slow", json::object()).value(), "late but fine");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ WARN][mcp] Lock acquisition slow, waiting longer...\n"), std::string::npos) << log;

  EXPECT_EQ(mcp::call_mcp_tool("srv", "chatty", json::object()).value(), "chatty done");
  EXPECT_EQ(mcp::call_mcp_tool("srv", "echo", json::object()).value(), "echo") << "the next call is not shifted";

  testing::internal::CaptureStderr();
  auto silent = mcp::call_mcp_tool("srv", "silent", json::object());
  log = testing::internal::GetCapturedStderr();
  // The text is fixed: it says 120 seconds although the limits of this test add up to 400 ms.
  EXPECT_EQ(silent.error(), "MCP工具调用超时 (120秒)，请重试或检查浏览器状态");
  EXPECT_NE(log.find("[ERROR][mcp] Tool call timed out after 120 seconds"), std::string::npos) << log;
  // The abandoned exchange gives up within its own limit and stops the server.
  auto next = mcp::call_mcp_tool("srv", "echo", json::object());
  EXPECT_EQ(next.error(), "MCP server 'srv' not found or not running");
  EXPECT_TRUE(spawner.server(0)->stopped);
}

TEST(McpLock, APoisonedLockEmptiesListingsAndFailsOperations) {
  FakeSpawner spawner;
  ASSERT_TRUE(mcptest::start("srv"));
  // The exception reaches the caller, and having passed through the locked section it leaves the
  // lock poisoned for everyone after it.
  EXPECT_THROW(mcp::detail::run_locked([](mcp::McpManager&) { throw std::runtime_error("boom"); }), std::runtime_error);
  // Listings have no way to report an error and come back empty, while the operations below return
  // the lock failure.
  EXPECT_TRUE(mcp::get_mcp_tools().empty());
  EXPECT_TRUE(mcp::get_mcp_resources().empty());
  auto read = mcp::read_mcp_resource("srv", "file:///x");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("Failed to lock MCP manager: ")) << read.error();
  EXPECT_TRUE(mcp::call_mcp_tool("srv", "echo", json::object()).error().starts_with("Failed to lock MCP manager: "));
  EXPECT_TRUE(mcp::get_mcp_prompt("srv", "p", std::nullopt).error().starts_with("Failed to lock MCP manager: "));
  mcp::stop_all_mcp_servers();  // does nothing
  EXPECT_FALSE(spawner.server(0)->stopped);
  // Has to happen before the spawner goes: its destructor calls stop_all_mcp_servers, which does
  // nothing on a poisoned lock, so "srv" and the poison would carry over into the next test.
  mcp::detail::clear_poison();
}

TEST(McpReadAndPrompt, RecordsAndParameters) {
  FakeSpawner spawner([](const mcp::SpawnSpec&) {
    return scripted([](FakeServer& s, const json& m) {
      std::string method = m.value("method", "");
      if (method == "resources/read") {
        s.answer(m, {{"contents", {{{"uri", m["params"]["uri"]}, {"text", "body"}, {"mimeType", "text/plain"}}}}});
      } else if (method == "prompts/get") {
        // Sends the received params back as the message text, so the test can read what the client
        // sent.
        s.answer(m, {{"messages", {{{"role", "user"}, {"content", {{"type", "text"}, {"text", m["params"].dump()}}}}}}});
      } else {
        mcptest::standard_answers(s, m);
      }
    });
  });
  ASSERT_TRUE(mcptest::start("srv"));
  auto contents = mcp::read_mcp_resource("srv", "test://1");
  ASSERT_TRUE(contents) << contents.error();
  core::OrderedJson written = *contents;
  // The server sent no blob, which is written as null rather than left out. The fields keep their
  // own order here instead of being sorted.
  EXPECT_EQ(written.dump(), R"([{"uri":"test://1","mimeType":"text/plain","text":"body","blob":null}])");
  auto messages = mcp::get_mcp_prompt("srv", "p", std::nullopt);
  ASSERT_TRUE(messages) << messages.error();
  // Absent arguments are sent as an empty object, neither null nor left out.
  EXPECT_EQ(std::get<mcp::McpTextContent>(messages->at(0).content).text, R"({"arguments":{},"name":"p"})");
  messages = mcp::get_mcp_prompt("srv", "p", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(std::get<mcp::McpTextContent>(messages->at(0).content).text, R"({"arguments":{"a":"1","b":"2"},"name":"p"})");
  EXPECT_EQ(mcp::read_mcp_resource("none", "x").error(), "MCP server 'none' not found or not running");
}

TEST(McpStartEnabled, StoredRowsInOrder) {
  testing_support::TempHome home;
  auto db = database::Database::open();
  ASSERT_TRUE(db) << db.error();
  // An ASSERT in here returns from the lambda only, so a row that could not be added does not end
  // the test at once.
  auto add = [&](std::string name, std::string command, bool enabled = true) {
    database::McpServerInput in;
    in.name = std::move(name);
    in.command = std::move(command);
    auto id = (*db)->add_mcp_server(in);
    ASSERT_TRUE(id) << id.error();
    if (!enabled) {
      ASSERT_TRUE((*db)->update_mcp_server_enabled(*id, false));
    }
  };
  // The storage may seed rows of its own; only ours are looked at.
  auto seeded = (*db)->get_mcp_servers();
  ASSERT_TRUE(seeded);
  for (const auto& row : *seeded) ASSERT_TRUE((*db)->update_mcp_server_enabled(row.id, false));
  // Each row takes a different way: the first twin starts, the second finds its name already
  // running, "empty" has no command, "off" is disabled and "broken" gets no child.
  add("twin", "first");
  add("twin", "second");
  add("empty", "");
  add("off", "off", false);
  add("broken", "missing");

  FakeSpawner spawner([](const mcp::SpawnSpec& spec) -> std::shared_ptr<FakeServer> {
    if (spec.program == "missing") return nullptr;
    return scripted(mcptest::standard_answers);
  });
  testing::internal::CaptureStderr();
  auto started = mcp::start_enabled_mcp_servers(*db, nullptr);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << started.error();
  // The count is not the number of children: only "first" was given a server.
  EXPECT_EQ(*started, 2);
  // Just "first" and "missing" reach the spawner; the other three rows are settled before that.
  ASSERT_EQ(spawner.specs().size(), 2u);
  EXPECT_EQ(spawner.specs()[0].program, "first");
  EXPECT_FALSE(spawner.specs()[0].path) << "no application handle: the application's PATH";
  EXPECT_EQ(spawner.specs()[1].program, "missing");
  // Each text is searched for on its own, so the order of the log lines is not checked.
  for (const char* line : {"[ INFO][mcp] Starting server: twin (command: first )",
                           "[ INFO][mcp] Server 'twin' started successfully", "[ WARN][mcp] Server 'twin' is already running",
                           "[ WARN][mcp] Skipping server 'empty': empty command",
                           "[ERROR][mcp] Failed to start server 'broken': Failed to start MCP server 'missing': "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // A disabled row is passed over without a word in the log.
  EXPECT_EQ(log.find("'off'"), std::string::npos);

  testing_support::TestApp app(home.data_dir());
  // Without this the twin would still be running and the second round would not spawn it again.
  mcp::stop_all_mcp_servers();
  ASSERT_TRUE(mcp::start_enabled_mcp_servers(*db, &app));
  // The spawner keeps the specs of both rounds: 0 and 1 are from the first, 2 is the twin started
  // again. A find result of 0 means the path begins with the bundled nodejs directory.
  EXPECT_EQ(spawner.specs().at(2).path.value_or("").find((home.data_dir() / "runtimes" / "nodejs" / "bin").string()), 0u);
}

// The spawner holds its own pointers to both servers, so their state can be read after the manager
// has let them go.
TEST(McpStop, StopAllStopsEveryChild) {
  FakeSpawner spawner;
  ASSERT_TRUE(mcptest::start("a"));
  ASSERT_TRUE(mcptest::start("b"));
  mcp::stop_all_mcp_servers();
  EXPECT_TRUE(spawner.server(0)->stopped);
  EXPECT_TRUE(spawner.server(1)->stopped);
  EXPECT_TRUE(mcp::get_mcp_tools().empty());
}

}  // namespace
