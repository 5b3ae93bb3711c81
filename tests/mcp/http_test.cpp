// The HTTP transport against loopback peers: the official SDK's streamable
// HTTP server (session ids, event-stream answers) and a plain JSON server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include "core/http.h"
#include "core/process.h"
#include "fake_channel.h"
#include "database/database.h"
#include "mcp/mcp.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const fs::path kPeers = fs::path(SORVANE_SOURCE_DIR) / "tests/peers";

// One peer process and the URL it listens on.
struct HttpPeer {
  std::optional<core::process::Child> child;
  std::string base;

  explicit HttpPeer(const std::string& mode) {
    core::process::Command command;
    command.argv = {"node", (kPeers / "mcp_http_server.mjs").string(), mode};
    command.env = core::process::current_environment();
    auto started = core::process::Child::start(command, {});
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    child.emplace(std::move(*started));
    auto line = child->read_line(20s);
    if (line.status != core::process::Line::Status::line || !line.text.starts_with("listening ")) {
      ADD_FAILURE() << "peer did not start: " << line.text;
      return;
    }
    base = "http://127.0.0.1:" + line.text.substr(10);
  }
  ~HttpPeer() {
    if (child) child->stop({});
  }
};

Status start_http(const std::string& name, const std::string& url) {
  auto guard = mcp::lock_mcp_manager();
  if (!guard) return fail(guard.error());
  return (*guard)->start_server({.name = name, .server_type = "http", .command = url}, std::nullopt);
}

TEST(McpHttp, StreamableServerOfTheOfficialSdk) {
  HttpPeer peer("sdk");
  ASSERT_FALSE(peer.base.empty());
  testing::internal::CaptureStderr();
  auto started = start_http("sdk", peer.base + "/mcp");
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << started.error() << "\n" << log;
  EXPECT_NE(log.find("[ INFO][mcp] Connecting to HTTP MCP server: " + peer.base + "/mcp"), std::string::npos);
  EXPECT_NE(log.find("[ INFO][mcp] HTTP MCP server initialized with 1 tools, 0 resources, 0 prompts"), std::string::npos)
      << log;
  // The server refuses requests without the session id of the handshake.
  EXPECT_EQ(mcp::call_mcp_tool("sdk", "echo", {{"message", "hi"}}).value(), "Echo: hi");
  testing::internal::CaptureStderr();
  mcp::stop_all_mcp_servers();
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Disconnecting from HTTP MCP server: " + peer.base + "/mcp"), std::string::npos);
}

TEST(McpHttp, PlainJsonServerHeadersAndStatus) {
  HttpPeer peer("plain");
  ASSERT_FALSE(peer.base.empty());
  ASSERT_TRUE(start_http("plain", peer.base + "/mcp"));
  EXPECT_EQ(mcp::call_mcp_tool("plain", "echo", {{"message", "x"}}).value(), "Echo: x");
  EXPECT_EQ(start_http("broken", peer.base + "/status500").error(),
            "HTTP MCP server returned status 500 Internal Server Error");
  mcp::stop_all_mcp_servers();

  auto http = core::http::Client::build(core::http::ClientOptions(10s));
  ASSERT_TRUE(http);
  core::http::Request get;
  get.url = peer.base + "/requests";
  auto recorded = http->send(get);
  ASSERT_TRUE(recorded);
  auto requests = json::parse(recorded->body);
  ASSERT_GE(requests.size(), 6u);  // initialize, notification, three lists, the call
  EXPECT_EQ(requests[0]["body"].get<std::string>(),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"tools":{}},)"
            R"("clientInfo":{"name":"sorvanebot","version":"1.0.0"},"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(requests[1]["body"].get<std::string>(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  for (const auto& r : requests) {
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
    EXPECT_EQ(r["headers"]["accept"], "application/json, text/event-stream");
    EXPECT_FALSE(r["headers"].contains("mcp-session-id")) << "none was given";
  }
}

// A server may keep the event stream open after its answer: each exchange
// ends at the answer's "message" event and closes its connection. The
// HTTP limit is shorter than the time the server holds each stream, so
// waiting for the end of one would fail the start.
TEST(McpHttp, AnEventStreamHeldOpenEndsAtItsAnswer) {
  mcptest::ShortLimits limits({.http = 5s});
  HttpPeer peer("held");
  ASSERT_FALSE(peer.base.empty());
  auto started = start_http("held", peer.base + "/mcp");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(mcp::call_mcp_tool("held", "echo", {{"message", "x"}}).value(), "Echo: x");
  EXPECT_EQ(mcp::get_mcp_tools().size(), 1u);

  // Every stream the client read is closed by the time the server notices.
  auto http = core::http::Client::build(core::http::ClientOptions(10s));
  ASSERT_TRUE(http);
  core::http::Request open;
  open.url = peer.base + "/open";
  std::string still = "?";
  for (int i = 0; i < 100 && still != "0"; ++i) {
    auto r = http->send(open);
    ASSERT_TRUE(r);
    still = r->body;
    if (still != "0") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(still, "0");
  mcp::stop_all_mcp_servers();
}

TEST(McpHttp, NoServerListening) {
  auto started = start_http("none", "http://127.0.0.1:9/mcp");
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("HTTP request failed: ")) << started.error();
}

}  // namespace
