// The Feishu channel commands by name against the loopback Feishu peer:
// the status record and its stored bot name, what a start stores, a bot
// request that fails, the connection check and a masked secret from the
// page.
#include <gtest/gtest.h>

#include <thread>

#include "core/endpoints.h"
#include "core/text.h"
#include "fixture.h"
#include "support/endpoint_env.h"
#include "support/feishu_peer.h"
#include "support/eventually.h"

namespace {

using testing_support::eventually;

using namespace std::chrono_literals;
using testing_support::FeishuPeer;
using testing_support::FixtureReply;
using Route = FeishuPeer::Route;

// Runs the Feishu channel commands through the router against a local peer that is built with the
// same app id and secret the payloads carry. A start or a connection check with that secret is
// therefore accepted, and a different one is refused. Tests look at three places: the command's
// answer, the values left in the config table, and the requests and sockets the peer has seen. The
// status is polled after a start, because the socket may open later than the answer.
constexpr const char* kAppId = "cli_commands";
constexpr const char* kFeishuSecret = "commands-secret-0123";

// Used in the peer's member initializer, so the peer has its credentials before the constructor
// body asks for its origin.
FeishuPeer::Options credentials() {
  FeishuPeer::Options o;
  o.app_id = kAppId;
  o.app_secret = kFeishuSecret;
  return o;
}

FixtureReply json_answer(std::string body, int status = 200) {
  FixtureReply r = FixtureReply::text(std::move(body), status);
  // The assignment replaces the whole header list, so nothing that text() may have set remains.
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

class FeishuCommands : public ::testing::Test {
 protected:
  FeishuCommands() {
    env.no_proxy().endpoint(core::kFeishuApi, peer.origin());
    peer.ws_route(testing_support::WsScript{});
  }
  // Stops the channel before members are destroyed, while the peer and the environment are still
  // there. The answer is dropped because a test may have stopped the channel already, and a stop
  // with nothing running is allowed.
  ~FeishuCommands() override { (void)f.call("stop_feishu_channel"); }

  static std::string payload(const std::string& secret) {
    return nlohmann::json{{"appId", kAppId}, {"appSecret", secret}}.dump();
  }
  std::string stored(const std::string& key) { return f.db->get_config_value(key).value().value_or("<none>"); }
  FeishuPeer peer{credentials()};
  testing_support::ScopedEnv env;
  cmdtest::Fixture f;
};

TEST_F(FeishuCommands, StatusBeforeAnyStart) {
  // The expected name is spliced into the record as raw JSON, so null stands without quotes and a
  // real name brings its own. An empty stored name is reported as null, just like an absent one.
  struct Case {
    std::optional<std::string> stored_name;
    std::string bot_name;  // as JSON
  } cases[] = {{std::nullopt, "null"}, {"", "null"}, {"周报机器人", R"("周报机器人")"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bot_name);
    if (c.stored_name) {
      ASSERT_TRUE(f.db->set_config("feishu_bot_name", *c.stored_name));
    }
    EXPECT_EQ(f.json("get_feishu_status").dump(),
              R"({"connected":false,"ws_connected":false,"last_message_at":null,"messages_received":0,)"
              R"("messages_replied":0,"error":null,"bot_name":)" +
                  c.bot_name + "}");
  }
  EXPECT_EQ(f.json("stop_feishu_channel"), "飞书通道已停止");
  EXPECT_EQ(f.json("get_feishu_status")["connected"], false);
}

TEST_F(FeishuCommands, StartStoresTheCredentialsAndTheBotName) {
  // Must be set before the start, which asks the peer for the name and stores it.
  peer.set_bot_name("飞书小助手");
  EXPECT_EQ(f.json("start_feishu_channel", payload(kFeishuSecret)), "飞书通道已启动");
  EXPECT_EQ(stored("feishu_app_id"), kAppId);
  EXPECT_EQ(stored("feishu_app_secret"), kFeishuSecret);
  EXPECT_EQ(stored("feishu_bot_name"), "飞书小助手");
  ASSERT_TRUE(eventually([&] { return f.json("get_feishu_status")["ws_connected"] == true; }));
  const auto status = f.json("get_feishu_status");
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["bot_name"], "飞书小助手");
  EXPECT_EQ(peer.fixture().ws_open(), 1u);

  EXPECT_EQ(f.json("stop_feishu_channel"), "飞书通道已停止");
  const auto stopped = f.json("get_feishu_status");
  EXPECT_EQ(stopped["connected"], false);
  EXPECT_EQ(stopped["ws_connected"], false);
  // The peer may notice the close a little after the stop has answered, so this waits up to five
  // seconds for the open count to reach 0.
  EXPECT_TRUE(peer.fixture().wait_for_ws_open(0, 5s)) << "the stop closes the socket";
}

TEST_F(FeishuCommands, AFailingBotRequestStillStarts) {
  // Three ways to get no usable name: an HTTP error, a good reply without the field, and a field
  // of the wrong type. None of them may stop the start or overwrite the stored name.
  struct Case {
    const char* name;
    FixtureReply bot_info;
  } cases[] = {
      {"a 500", json_answer(R"({"code":500,"msg":"busy"})", 500)},
      {"no app_name", json_answer(R"({"code":0,"msg":"ok","bot":{"open_id":"ou_1"}})")},
      {"a name that is no text", json_answer(R"({"code":0,"bot":{"app_name":7}})")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(f.db->set_config("feishu_bot_name", "旧名字"));
    // The order matters: reset the peer, register the socket route again, then queue the bad reply
    // before the start that will use it.
    peer.reset();
    peer.ws_route(testing_support::WsScript{});
    peer.enqueue(Route::bot_info, c.bot_info);
    EXPECT_EQ(f.json("start_feishu_channel", payload(kFeishuSecret)), "飞书通道已启动");
    EXPECT_EQ(stored("feishu_bot_name"), "旧名字") << "left as it was";
    EXPECT_EQ(stored("feishu_app_secret"), kFeishuSecret);
    ASSERT_TRUE(eventually([&] { return f.json("get_feishu_status")["ws_connected"] == true; }));
    // The status falls back on the stored name, since this start obtained none.
    EXPECT_EQ(f.json("get_feishu_status")["bot_name"], "旧名字");
  }
}

TEST_F(FeishuCommands, ConnectionTestAndTheMaskedSecret) {
  // The check has to find a stored secret, because the masked payload only stands for it.
  ASSERT_TRUE(f.db->set_config("feishu_app_secret", kFeishuSecret));
  peer.set_bot_name("周报机器人");
  const std::string masked = core::mask_key(kFeishuSecret);
  // Makes sure the payload really has the masked form; otherwise the test would not exercise the
  // replacement.
  ASSERT_TRUE(core::is_masked_key(masked));
  EXPECT_EQ(f.json("test_feishu_connection", payload(masked)),
            "✅ App ID 和 App Secret 有效\n✅ 机器人能力已开启，名称: 周报机器人\n✅ WebSocket 长连接可用");
  // The recorded request body shows the real secret, so the mask was swapped out before anything
  // was sent.
  const auto endpoint = peer.requests(Route::endpoint).at(0);
  EXPECT_EQ(endpoint.body, std::string(R"({"AppID":"cli_commands","AppSecret":")") + kFeishuSecret + R"("})");
  EXPECT_EQ(stored("feishu_app_secret"), kFeishuSecret) << "a test stores nothing";

  // A start with the masked form connects with the stored secret and keeps it.
  EXPECT_EQ(f.json("start_feishu_channel", payload(masked)), "飞书通道已启动");
  EXPECT_EQ(stored("feishu_app_secret"), kFeishuSecret);
  ASSERT_TRUE(eventually([&] { return f.json("get_feishu_status")["ws_connected"] == true; }));

  // Clears the recorded requests, so the count below covers just the refused check.
  peer.reset();
  EXPECT_EQ(f.error("test_feishu_connection", payload("wrong-secret")), "飞书 API 错误 (code=10014): app secret invalid");
  EXPECT_EQ(peer.requests().size(), 1u) << "nothing after the refused token";
  EXPECT_EQ(stored("feishu_app_secret"), kFeishuSecret);
}

// The setup's refusals reach the page unchanged, before any browser work.
TEST_F(FeishuCommands, SetupRejectsWithTheFlowsText) {
  EXPECT_EQ(f.error("setup_feishu_app"), "请先在账号托管中授权飞书开放平台");
  // An existing account is not enough: with the status "pending" the setup still refuses, with a
  // different text from the one for no account.
  auto id = f.db->add_hosted_account({"飞书开放平台", "https://open.feishu.cn", "internal", "feishu"});
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(f.db->update_hosted_account_status(*id, "pending"));
  EXPECT_EQ(f.error("setup_feishu_app"), "飞书开放平台账号未授权或已过期，请重新授权");
  // Neither refusal has written an app id.
  EXPECT_EQ(stored("feishu_app_id"), "<none>");
}

}  // namespace
