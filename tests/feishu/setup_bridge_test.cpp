// The Feishu setup's browser bridge: its own error texts and the slice
// fallback of its parse, on replies of the recording stand-in.
#include "feishu/setup_bridge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>

#include "core/debug_log.h"
#include "mcp/fake_channel.h"
#include "mcp/mcp.h"
#include "support/playwright_peer.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::PlaywrightPeer;

// A missing fixture file or an unknown name makes the JSON library throw, so the test fails
// instead of running on an empty reply.
std::string recorded(const char* name) {
  std::ifstream in(std::filesystem::path(SORVANE_SOURCE_DIR) / "tests/fixtures/browser/playwright_answers.json");
  return json::parse(in).at(name).at("text").get<std::string>();
}

// Appends whole pieces, so n counts characters even when one character takes several bytes.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(FeishuSetupParse, WholeTextThenTheBraceSlice) {
  // A value of nullopt means the parse must fail and quote the input in its error. In the fourth
  // case the slice has to run to the last }, because the first one sits inside a string.
  struct Case {
    const char* what;
    std::string text;
    std::optional<json> value;
  } cases[] = {
      {"one document", " {\"a\":1} \n", json{{"a", 1}}},
      {"a string document", "\"plain\"", json("plain")},
      {"words around an object", "result: {\"a\":{\"b\":[1]}} done", json{{"a", {{"b", {1}}}}}},
      {"the first { to the last }", "x {\"a\":\"}\"} y", json{{"a", "}"}}},
      {"a slice that does not parse", "{\"a\": } and }", std::nullopt},
      {"a } before the {", "} then {", std::nullopt},
      {"no braces", "### Result\n42", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = feishu::parse_run_code_text(c.text);
    if (c.value) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(*got, *c.value) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), "无法解析浏览器返回结果: " + c.text) << c.what;
    }
  }
  // The quote is the first 200 characters, not bytes.
  const std::string long_text = repeat("登", 250);
  // Each 登 takes three UTF-8 bytes, so the input is 750 bytes and the expected quote 600. A cut at
  // 200 bytes would land inside the 67th character.
  EXPECT_EQ(feishu::parse_run_code_text(long_text).error(), "无法解析浏览器返回结果: " + repeat("登", 200));
}

class FeishuSetupBridge : public testing::Test {
 protected:
  // Runs before the members are destroyed, so the servers are stopped while home_ still exists.
  void TearDown() override { mcp::stop_all_mcp_servers(); }
  testing_support::TempHome home_;
  mcptest::ShortLimits limits_{{.exchange = 20s, .call_first_wait = 5s, .call_more_wait = 15s, .stop_wait = 300ms}};
};

TEST_F(FeishuSetupBridge, RunCodeExtractsAndNamesABrowserFailure) {
  PlaywrightPeer peer(PlaywrightPeer::Kind::stand_in, home_.root() / "pw");
  ASSERT_TRUE(peer.started()) << peer.started().error();
  // The two spaces before the 230 characters must be trimmed before the cut to 200; otherwise they
  // would use up two places and leave only 198 characters.
  const std::string long_error = "### Error\n  " + repeat("错", 230) + "  \n";
  // The six browser_run_code replies are matched by position to the six run calls below, so a
  // reply and its check have to move together.
  peer.script({{"browser_run_code",
                {{{"text", recorded("run_code_success")}},
                 {{"text", recorded("run_code_throw_padded")}},
                 {{"text", long_error}},
                 {{"text", "### Result\n\"note {\\\"ok\\\":true} end\"\n### Ran"}},
                 {{"text", recorded("run_code_number")}},
                 {{"error", "browser gone"}}}},
               {"browser_navigate", {{{"text", recorded("navigate_closed_port")}}}}});
  EXPECT_EQ(feishu::mcp_run_code({{"code", "x"}}).value(), "{\"title\":\"Found\"}");
  // Only the ends are trimmed: the run of spaces inside the message stays.
  EXPECT_EQ(feishu::mcp_run_code({{"code", "x"}}).error(), "浏览器操作失败: Error:    padded message");
  EXPECT_EQ(feishu::mcp_run_code_json({{"code", "x"}}).error(), "浏览器操作失败: " + repeat("错", 200));
  // The result is itself a JSON string. It has to be unquoted before the parse, or the whole text
  // would count as a valid string document and the object inside would never be sliced out.
  EXPECT_EQ(feishu::mcp_run_code_json({{"code", "x"}}).value(), json({{"ok", true}}));
  const std::string number = recorded("run_code_number");
  // The error quotes the full reply, not just its result, and this comparison holds only while the
  // recording has at most 200 characters.
  EXPECT_EQ(feishu::mcp_run_code_json({{"code", "x"}}).error(), "无法解析浏览器返回结果: " + number);
  EXPECT_TRUE(feishu::mcp_run_code_json({{"code", "x"}}).error().starts_with("MCP error: "));
  auto opened = feishu::mcp_navigate("http://127.0.0.1:1/");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("Error: browserBackend.callTool: net::ERR_CONNECTION_REFUSED")) << opened.error();
}

// No peer is started here, and the message must come through all four calls without a prefix.
TEST_F(FeishuSetupBridge, WithoutTheServerEveryCallSaysSo) {
  const std::string missing = "MCP server 'playwright' not found or not running";
  EXPECT_EQ(feishu::mcp_browser_call("browser_navigate", {{"url", "http://x.localhost/"}}).error(), missing);
  EXPECT_EQ(feishu::mcp_navigate("http://x.localhost/").error(), missing);
  EXPECT_EQ(feishu::mcp_run_code({{"code", "1"}}).error(), missing);
  EXPECT_EQ(feishu::mcp_run_code_json({{"code", "1"}}).error(), missing);
}

TEST(FeishuSetupLog, WritesItsOwnFileAndLosesALineSilently) {
  testing_support::TempHome home;
  core::set_debug_log_dir(home.root());
  feishu::log_to_file("飞书 line");
  std::ifstream in(home.root() / "feishu_setup.log");
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(line.starts_with("[") && line.ends_with("] 飞书 line")) << line;
  EXPECT_FALSE(std::filesystem::exists(home.root() / "dingtalk_setup.log"));
  // This directory is never created, and logging must not create it either.
  core::set_debug_log_dir(home.root() / "missing");
  feishu::log_to_file("lost");
  EXPECT_FALSE(std::filesystem::exists(home.root() / "missing"));
  // The directory setting outlives this test, so it is cleared to keep later tests from inheriting
  // a path under this home.
  core::set_debug_log_dir({});
}

}  // namespace
