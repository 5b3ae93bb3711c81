// The setup's browser bridge: replies of the recording stand-in (recorded
// from the pinned server where they matter), the setup log, and two scripts
// on the pinned real server.
#include "dingtalk/setup_bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>

#include "core/debug_log.h"
#include "core/text.h"
#include "mcp/fake_channel.h"
#include "mcp/mcp.h"
#include "support/playwright_peer.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::PlaywrightPeer;

// The fixture is read and parsed again on each call. A file that cannot be opened gives the parser
// no input, so it throws and the test fails instead of running on empty replies.
json recorded_answers() {
  std::ifstream in(std::filesystem::path(SORVANE_SOURCE_DIR) / "tests/fixtures/browser/playwright_answers.json");
  return json::parse(in);
}

std::string recorded(const char* name) { return recorded_answers().at(name).at("text").get<std::string>(); }

// Each test keeps its peer as a local of the test body, so the peer is gone before TearDown runs,
// while the temporary home and the shortened limits, being members, outlive the stop of the
// servers.
class SetupBridge : public testing::Test {
 protected:
  void TearDown() override { mcp::stop_all_mcp_servers(); }
  testing_support::TempHome home_;
  // Short call waits keep the hanging reply scripted further down from holding the run for the 120
  // seconds its error text names.
  mcptest::ShortLimits limits_{{.exchange = 15s, .call_first_wait = 300ms, .call_more_wait = 1200ms, .stop_wait = 300ms}};
};

// Each reply through mcp_run_code_json: its value, its error, or a parse
// failure that quotes what the parse saw.
TEST_F(SetupBridge, RunCodeJsonReadsEachReply) {
  // The 199 one-byte characters put the first Chinese character, three bytes in UTF-8, on bytes
  // 200 to 202. A cut at 200 bytes would split it, so the quote has to step back to 199.
  const std::string multibyte = std::string(199, 'x') + "登录 then more";
  // A row expects one of three outcomes, tested in this order: a value when `value` is set, a
  // parse failure when `quoted` is set, and otherwise exactly the text in `error`, which may be
  // empty.
  struct Case {
    const char* what;
    json reply;
    std::optional<json> value;
    std::string error;  // exact, or with `quoted` the parse failure's quote
    std::optional<std::string> quoted = std::nullopt;
  } cases[] = {
      {"an object's JSON text before a blank line and a heading",
       {{"text", "### Result\n\"{\\\"ok\\\":true}\"\n\n### Ran Playwright code\n```js\n```"}}, json{{"ok", true}}, ""},
      {"two sections, the last counts", {{"text", "### Result\n\"1\"\n### Result\n\"[2]\"\n### Ran"}}, json{2}, ""},
      {"a literal to the end of the text", {{"text", "### Result\n\"{\\\"a\\\":\\\"b\\\\nc\\\"}\""}}, json{{"a", "b\nc"}},
       ""},
      {"recorded: escaped quotes and line feeds, then more words", {{"text", recorded("run_code_escapes")}},
       std::nullopt, "", "{\"say\":\"a \\\"quoted\\\" word\",\"lines\":\"one\\ntwo\"}\nend"},
      {"recorded: a number, so the whole reply goes to the parse", {{"text", recorded("run_code_number")}},
       std::nullopt, "", recorded("run_code_number")},
      {"recorded: a thrown error, trimmed", {{"text", recorded("run_code_throw_padded")}}, std::nullopt,
       "Error:    padded message"},
      {"the error heading alone", {{"text", "### Error"}}, std::nullopt, ""},
      {"an error heading after a result", {{"text", "### Result\n\"{}\"\n### Error\n  late  "}}, std::nullopt, "late"},
      {"a multi-byte character across byte 200", {{"text", multibyte}}, std::nullopt, "", std::string(199, 'x')},
  };
  PlaywrightPeer peer(PlaywrightPeer::Kind::stand_in, home_.root() / "pw");
  ASSERT_TRUE(peer.started()) << peer.started().error();
  // Replies are used up in order, one per call, so the queue must follow the table row by row. The
  // extra entry after the table serves the call made after the loop.
  json queue = json::array();
  for (const auto& c : cases) queue.push_back(c.reply);
  queue.push_back({{"error", "browser gone"}});
  peer.script({{"browser_run_code", queue}});
  for (const auto& c : cases) {
    auto got = dingtalk::mcp_run_code_json({{"code", "async (page) => 1"}});
    if (c.value) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(*got, *c.value) << c.what;
      continue;
    }
    // The streamed message is evaluated just when the assertion fails, so reading the value here
    // is valid; the success branch reads the error the same way.
    ASSERT_FALSE(got) << c.what << ": " << got->dump();
    // The words between the prefix and the quote come from the JSON parser, so the test pins the
    // two ends and leaves the middle open.
    if (c.quoted) {
      EXPECT_TRUE(got.error().starts_with("JSON 解析失败: ")) << c.what << ": " << got.error();
      // Expected quotes pass through the same 200-byte cut, since a whole recorded reply may be
      // longer. The multi-byte row expects 199 bytes, which this cut leaves alone, so it still
      // checks the step back independently.
      EXPECT_TRUE(got.error().ends_with(" (原始: " + std::string(core::utf8_truncate_bytes(*c.quoted, 200)) + ")"))
          << c.what << ": " << got.error();
    } else {
      EXPECT_EQ(got.error(), c.error) << c.what;
    }
  }
  // This call meets the queued protocol error, which is reported under its own prefix and not as a
  // parse failure.
  auto refused = dingtalk::mcp_run_code_json({{"code", "async (page) => 1"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("MCP error: ")) << refused.error();
  // One request for each row plus the refused one shows that no failure led to a second try.
  ASSERT_EQ(peer.calls().size(), std::size(cases) + 1);
  // The dump sorts its keys, so "arguments" comes before "tool" whatever order they were sent in.
  EXPECT_EQ(peer.calls()[0].dump(), R"({"arguments":{"code":"async (page) => 1"},"tool":"browser_run_code"})");
}

// mcp_run_code keeps a good reply whole; the navigate step reads an error
// page as the failure it is, while the plain call passes it on as text.
TEST_F(SetupBridge, RunCodeAndNavigateAnswers) {
  PlaywrightPeer peer(PlaywrightPeer::Kind::stand_in, home_.root() / "pw");
  ASSERT_TRUE(peer.started()) << peer.started().error();
  const std::string closed = recorded("navigate_closed_port");
  // The closed-port page is queued twice because the navigate step and the plain call each use one
  // up. The calls below must keep this order.
  peer.script({{"browser_run_code", {{{"text", recorded("run_code_success")}}}},
                {"browser_navigate",
                 {{{"text", closed}}, {{"text", closed}}, {{"text", recorded("navigate_success")}}, {{"hang", true}}}}});
  EXPECT_EQ(dingtalk::mcp_run_code({{"code", "x"}}).value(), recorded("run_code_success"));

  auto failed = dingtalk::mcp_navigate("http://127.0.0.1:1/");
  ASSERT_FALSE(failed);
  // The comparison stops before the address, because that part comes from the recording and not
  // from this call.
  EXPECT_TRUE(failed.error().starts_with("Error: browserBackend.callTool: net::ERR_CONNECTION_REFUSED at ")) << failed.error();
  EXPECT_EQ(failed.error().find("### Error"), std::string::npos);
  EXPECT_EQ(dingtalk::mcp_browser_call("browser_navigate", {{"url", "http://127.0.0.1:1/"}}).value(), closed);
  EXPECT_EQ(dingtalk::mcp_navigate("http://127.0.0.1:2/").value(), recorded("navigate_success"));
  // A server that never answers ends in the call limit's text.
  EXPECT_EQ(dingtalk::mcp_navigate("http://127.0.0.1:3/").error(), "MCP工具调用超时 (120秒)，请重试或检查浏览器状态");
}

// No peer is started here, so the server lookup itself fails. All four entry points must hand back
// that message unchanged, with no "MCP error: " or parse prefix added on the way.
TEST_F(SetupBridge, WithoutTheServerEveryCallSaysSo) {
  const std::string missing = "MCP server 'playwright' not found or not running";
  EXPECT_EQ(dingtalk::mcp_browser_call("browser_navigate", {{"url", "http://x.localhost/"}}).error(), missing);
  EXPECT_EQ(dingtalk::mcp_navigate("http://x.localhost/").error(), missing);
  EXPECT_EQ(dingtalk::mcp_run_code({{"code", "async (page) => 1"}}).error(), missing);
  EXPECT_EQ(dingtalk::mcp_run_code_json({{"code", "async (page) => 1"}}).error(), missing);
}

TEST(SetupLog, LinesAreStampedAndAFailureIsSilent) {
  testing_support::TempHome home;
  core::set_debug_log_dir(home.root());
  dingtalk::log_to_file("cookies 注入完成");
  dingtalk::log_to_file("second");
  std::ifstream in(home.root() / "dingtalk_setup.log");
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  // The sample stamp only supplies a length, so the check holds at any time of day. It also has to
  // come first, since the substr calls below throw on a line that is too short.
  ASSERT_EQ(first.size(), std::string("[00:00:00] cookies 注入完成").size()) << first;
  // Positions 0, 3, 6 and 9 hold the bracket, the two colons and the closing bracket; leaving out
  // the digits between them makes the result independent of the clock.
  EXPECT_EQ(first.substr(0, 1) + first.substr(3, 1) + first.substr(6, 1) + first.substr(9), "[::] cookies 注入完成");
  EXPECT_TRUE(second.ends_with("] second"));
  struct stat st{};
  ASSERT_EQ(::stat((home.root() / "dingtalk_setup.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A directory that is not there, then one that cannot be written.
  core::set_debug_log_dir(home.root() / "missing" / "deeper");
  dingtalk::log_to_file("lost");
  // Checking the upper directory is enough: "deeper" could not exist without it.
  EXPECT_FALSE(std::filesystem::exists(home.root() / "missing"));
  const auto locked = home.root() / "locked";
  std::filesystem::create_directory(locked);
  // Write permission is withheld so that creating the log fails, while execute permission stays
  // because the lookup inside the directory below needs it.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  core::set_debug_log_dir(locked);
  dingtalk::log_to_file("lost too");
  // Root ignores these permission bits and could create the file, so only the check is skipped;
  // the call above still shows that logging returns normally.
  if (::geteuid() != 0) {
    EXPECT_FALSE(std::filesystem::exists(locked / "dingtalk_setup.log"));
  }
  // The log directory is a process-wide setting and must not keep pointing into this test's home
  // after the test ends.
  core::set_debug_log_dir({});
}

TEST(SetupBridgeReal, ThePinnedServerRunsAScriptForJsonAndReportsAThrow) {
  testing_support::TempHome home;
  mcptest::ShortLimits limits({.exchange = 60s, .call_first_wait = 5s, .call_more_wait = 55s, .stop_wait = 300ms});
  PlaywrightPeer peer(PlaywrightPeer::Kind::real, home.root() / "pw");
  ASSERT_TRUE(peer.started()) << peer.started().error();
  auto value = dingtalk::mcp_run_code_json({{"code", "async (page) => JSON.stringify({ok: true})"}});
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*value, json({{"ok", true}}));
  // JavaScript puts "Error: " before a message that itself starts with two spaces, which gives the
  // three spaces expected below. Trimming works on the ends of the whole text, so it takes only
  // the trailing space and line feed.
  auto thrown = dingtalk::mcp_run_code_json({{"code", "async (page) => { throw new Error('  not here \\n'); }"}});
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "Error:   not here");
}

}  // namespace
