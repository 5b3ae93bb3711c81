// The DingTalk channel commands by name against the loopback DingTalk
// peer: the status record, the bot-name rules of a start, the credential
// test, a masked secret from the page, and the one-click setup's answer.
#include <gtest/gtest.h>

#include <thread>

#include "core/clock.h"
#include "core/endpoints.h"
#include "core/text.h"
#include "dingtalk/setup_app.h"
#include "fixture.h"
#include "mcp/fake_channel.h"
#include "mcp/mcp.h"
#include "support/dingtalk_peer.h"
#include "support/endpoint_env.h"
#include "support/playwright_peer.h"
#include "support/web_fixture.h"
#include "support/eventually.h"

namespace {

using testing_support::eventually;

using namespace std::chrono_literals;
using testing_support::DingTalkPeer;

// Runs the DingTalk channel commands through the router against a local peer that plays both the
// API and the stream socket. The constructor points the endpoints at that peer before a test sends
// its first command, and registers the stream route that a started channel connects to. Tests then
// start the channel, read back what reached the config table and poll the status command, since
// the connection comes up separately from the start's answer. Members are destroyed in reverse
// order, so the fixture stops its services while the environment and the peer still exist.
class DingTalkCommands : public ::testing::Test {
 protected:
  DingTalkCommands() {
    env.no_proxy().endpoint(core::kDingtalkApi, peer.origin()).endpoint(core::kDingtalkIpProbe, "udp://127.0.0.1:9");
    peer.fixture().ws_route(std::string(DingTalkPeer::kStreamPath), testing_support::WsScript{});
  }
  std::string start_payload(const std::string& secret) const {
    return nlohmann::json{{"clientId", peer.options().client_id}, {"clientSecret", secret}}.dump();
  }
  std::string stored(const std::string& key) { return f.db->get_config_value(key).value().value_or("<none>"); }
  DingTalkPeer peer;
  testing_support::ScopedEnv env;
  cmdtest::Fixture f;
};

TEST_F(DingTalkCommands, StatusBeforeAnyStart) {
  // Comparing the dumped text also fixes the key order and requires null, not a missing key, for
  // values not yet known.
  EXPECT_EQ(f.json("get_dingtalk_status").dump(),
            R"({"connected":false,"ws_connected":false,"last_message_at":null,"messages_received":0,)"
            R"("messages_replied":0,"error":null,"bot_name":null})");
  // A stop with nothing running still answers the usual text.
  EXPECT_EQ(f.json("stop_dingtalk_channel"), "钉钉通道已停止");
}

TEST_F(DingTalkCommands, StartStoresTheCredentialsAndTheDefaultBotName) {
  // The rows share one database and must run in this order: the first needs the name key to be
  // absent, and its start then writes the default. An empty stored name is replaced by the default
  // too, while a real name is kept.
  struct Case {
    std::optional<std::string> stored_name;
    std::string after;
  } cases[] = {{std::nullopt, "SorvaneBot"}, {"", "SorvaneBot"}, {"小助手", "小助手"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    if (c.stored_name) ASSERT_TRUE(f.db->set_config("dingtalk_bot_name", *c.stored_name));
    EXPECT_EQ(f.json("start_dingtalk_channel", start_payload(peer.options().client_secret)), "钉钉通道已启动");
    EXPECT_EQ(stored("dingtalk_bot_name"), c.after);
    EXPECT_EQ(stored("dingtalk_client_id"), peer.options().client_id);
    EXPECT_EQ(stored("dingtalk_client_secret"), peer.options().client_secret);
    // The start may answer before the socket is open, so the status is polled rather than read
    // once.
    ASSERT_TRUE(eventually([&] { return f.json("get_dingtalk_status")["ws_connected"] == true; }));
    EXPECT_EQ(f.json("get_dingtalk_status")["bot_name"], c.after);
  }
  EXPECT_EQ(f.json("stop_dingtalk_channel"), "钉钉通道已停止");
  const auto status = f.json("get_dingtalk_status");
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["ws_connected"], false);
}

TEST_F(DingTalkCommands, WrongCredentialsStartButShowTheRegistrationError) {
  EXPECT_EQ(f.json("start_dingtalk_channel", start_payload("wrong-secret")), "钉钉通道已启动");
  // The refused secret is stored all the same, but the default bot name is not written.
  EXPECT_EQ(stored("dingtalk_bot_name"), "<none>");
  EXPECT_EQ(stored("dingtalk_client_secret"), "wrong-secret");
  // The start itself answered success; the refusal shows up only later, in the status record's
  // error field.
  ASSERT_TRUE(eventually([&] { return !f.json("get_dingtalk_status")["error"].is_null(); }));
  const auto status = f.json("get_dingtalk_status");
  EXPECT_EQ(status["connected"], false);
  EXPECT_TRUE(status["error"].get<std::string>().starts_with(R"(未获取到 endpoint: {"code":"invalidClientIdOrSecret")"))
      << status.dump();
}

TEST_F(DingTalkCommands, MaskedSecretMeansTheStoredOne) {
  // The real secret has to be stored first, because the masked text in the payloads below stands
  // for it. The peer refuses a wrong secret, so a passing check shows that the stored value was
  // sent instead of the mask.
  ASSERT_TRUE(f.db->set_config("dingtalk_client_secret", peer.options().client_secret));
  EXPECT_EQ(f.json("test_dingtalk_connection", start_payload("peer-a...6789")).get<std::string>(),
            "✅ 认证成功 (token: peer-token...)\n✅ ClientID / ClientSecret 验证通过");
  EXPECT_EQ(f.json("start_dingtalk_channel", start_payload("peer-a...6789")), "钉钉通道已启动");
  // Saving the mask here would lose the real secret, so the stored value must be unchanged after
  // the start.
  EXPECT_EQ(stored("dingtalk_client_secret"), peer.options().client_secret);
  EXPECT_TRUE(eventually([&] { return f.json("get_dingtalk_status")["ws_connected"] == true; }));
}

TEST_F(DingTalkCommands, ConnectionTestFailures) {
  EXPECT_TRUE(f.error("test_dingtalk_connection", start_payload("wrong"))
                  .starts_with(R"(获取 access_token 失败: {"code":"invalidClientIdOrSecret")"));
  // With the peer stopped no reply comes at all, which gives a different prefix from a reply that
  // refuses the credentials. This has to come last, as later requests would find no peer.
  peer.stop();
  EXPECT_TRUE(f.error("test_dingtalk_connection", start_payload("x")).starts_with("请求 access_token 失败: "));
}

// The setup through its command, the stand-in answering the page scripts
// and the services' manual clock serving the pauses: the credentials with
// the secret masked for the page, the channel started on the services'
// manager, and a failing run's text unchanged.
TEST_F(DingTalkCommands, OneClickSetupAnswersTheCredentialsMasked) {
  env.endpoint(core::kDingtalkConsole, "http://127.0.0.1:9");
  mcptest::ShortLimits limits{{.exchange = 15s, .call_first_wait = 300ms, .call_more_wait = 1200ms, .stop_wait = 300ms}};
  testing_support::PlaywrightPeer browser(testing_support::PlaywrightPeer::Kind::stand_in, f.home.root() / "pw");
  ASSERT_TRUE(browser.started()) << browser.started().error();
  // Passed by pointer into options on the services, which outlive this local, so no setup may run
  // after the test body ends.
  core::ManualClock clock(core::ManualClock::Sleeps::pass);
  dingtalk::set_command_setup_options(f.services, {.finish = {.clock = &clock, .work_dir = f.home.root()}});
  // Encodes the value twice: the object becomes JSON text, and that text becomes a quoted JSON
  // string. For example {"isLoginPage":false} is sent as "{\"isLoginPage\":false}" between the two
  // headings.
  const auto ok = [](const nlohmann::json& v) {
    return nlohmann::json{{"text", "### Result\n" + nlohmann::json(v.dump()).dump() + "\n### Ran Playwright code"}};
  };
  const std::string key = peer.options().client_id, secret = peer.options().client_secret;
  // One reply for each page script, in the order the setup runs them: login check, app selection,
  // permission check, navigation and finally the credentials. A changed order of steps in the
  // setup needs the same change here.
  browser.script({{"browser_run_code",
                   {ok({{"isLoginPage", false}}), ok({{"selected", true}, {"method", "already_there"}}),
                    ok({{"hasPermission", true}}), ok({{"navigated", true}}),
                    ok({{"success", true}, {"appKey", key}, {"appSecret", secret}, {"isExisting", true}})}}});

  auto answer = f.call("setup_dingtalk_app");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"({"client_id":")" + key + R"(","client_secret":")" + core::mask_key(secret) + R"("})");
  // Guards the comparison above: if masking returned its input unchanged, that check would pass
  // with the full secret in the answer.
  EXPECT_NE(core::mask_key(secret), secret);
  EXPECT_EQ(stored("dingtalk_client_secret"), secret);
  EXPECT_GE(clock.sleeps().size(), 5u) << "the pauses went through the given clock";
  // No start command was sent in this test, so the connection shows that the setup started the
  // channel itself.
  EXPECT_TRUE(eventually([&] { return f.json("get_dingtalk_status")["ws_connected"] == true; }));
  EXPECT_EQ(f.json("stop_dingtalk_channel"), "钉钉通道已停止");

  // The second run fails at navigation, and the browser's own error text must still be found
  // behind the setup's prefix.
  browser.script({{"browser_navigate", {{{"text", "### Error\nnet::ERR_CONNECTION_REFUSED"}}}}});
  const std::string refused = f.error("setup_dingtalk_app");
  EXPECT_TRUE(refused.starts_with("导航到钉钉开放平台失败: ")) << refused;
  EXPECT_NE(refused.find("net::ERR_CONNECTION_REFUSED"), std::string::npos) << refused;
  mcp::stop_all_mcp_servers();
}

}  // namespace
