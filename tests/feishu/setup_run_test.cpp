// One whole setup by the "setup_feishu_app" command in a real browser: the
// pinned "playwright" server on the fixture console and review page, the
// hosted account authorised through the log-in capture, and the loopback
// Feishu peer on the other side of the long connection the run starts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <set>

#include "core/debug_log.h"
#include "core/endpoints.h"
#include "core/services.h"
#include "core/text.h"
#include "database/database.h"
#include "feishu/feishu_ws.h"
#include "feishu/setup_app.h"
#include "feishu/setup_bridge.h"
#include "lib/router.h"
#include "mcp/mcp.h"
#include "setup_env.h"
#include "support/debug_log_dir.h"
#include "support/endpoint_env.h"
#include "support/eventually.h"
#include "support/feishu_console.h"
#include "support/feishu_peer.h"
#include "support/invoke.h"
#include "support/playwright_peer.h"
#include "support/setup_pauses.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::AuditRow;
using testing_support::ConsoleApp;
using testing_support::FeishuPeer;
using testing_support::PlaywrightPeer;

// What the fixture console gives the first app it creates.
const std::string kNewId = "cli_fixture1";
const std::string kNewSecret = "FixtureSecretForNewApp0001";
const ConsoleApp kOtherApp{"cli_other9", "Inventory Sync", "OtherAppSecretValue0000001"};
// A quote of each kind, which the console scripts must carry as text.
const std::string kRunToken = "run'csrf\"token-0123456789";
const std::string kSession = "feishu-s3ssion-value";

FeishuPeer::Options new_app() {
  FeishuPeer::Options o;
  o.app_id = kNewId;
  o.app_secret = kNewSecret;
  return o;
}

class SetupRun : public testing::Test {
 protected:
  SetupRun() {
    env.no_proxy().endpoint(core::kFeishuApi, peer.origin()).endpoint(core::kFeishuConsole, console.origin());
  }
  void SetUp() override {
    auto opened = database::Database::open();
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
    router.set_database(db);
    router.set_app(&app);
    router.set_services(&services);
    peer.ws_route(testing_support::WsScript{});
    ASSERT_TRUE(browser.started()) << browser.started().error();
    // Real time, with the flow's pauses shortened: the fifteen checks still
    // give the long connection real time to come up.
    feishu::set_command_setup_options(services, {.clock = &core::real_clock()});
    testing_support::shorten_setup_pauses(services);
  }
  void TearDown() override {
    mcp::stop_all_mcp_servers();
    services.stop();
  }

  Result<std::string> in_page(const std::string& code) { return feishu::mcp_run_code({{"code", code}}); }

  // First, so that it outlives everything handed it.
  core::Services services;
  core::CurrentServices current{services};
  testing_support::TempHome home;
  FeishuPeer peer{new_app()};
  testing_support::FeishuConsole console{{.apps = {kOtherApp}, .csrf_token = kRunToken, .session = kSession}};
  testing_support::FeishuAuditPage audit{{AuditRow{"Expense Helper", "另一家公司"}, AuditRow{"SorvaneBot", "本组织"}}};
  testing_support::ScopedEnv env;
  testing_support::DebugLogDir debug_log{"feishu-run-log"};
  const std::filesystem::path& log_dir = debug_log.dir;
  PlaywrightPeer browser{PlaywrightPeer::Kind::real, home.root() / "pw"};
  std::shared_ptr<database::Database> db;
  testing_support::TestApp app{home.data_dir()};
  lib::Router router;
};

TEST_F(SetupRun, TheAppIsMadeReleasedApprovedAndConnected) {
  // The user logs in to the console in the automated browser, and the
  // capture makes the hosted account authorised.
  const auto id = testing_support::invoke_json(router, "add_internal_platform_account", R"({"platform":"feishu"})");
  ASSERT_TRUE(id.is_number()) << id;
  const std::string by_id = json{{"id", id}}.dump();
  ASSERT_EQ(testing_support::invoke_json(router, "authorize_hosted_account", by_id)["success"], true);
  auto logged_in = in_page(
      "async (page) => { await page.click('#login'); await page.waitForURL(/\\/app$/); return page.url(); }");
  ASSERT_TRUE(logged_in) << logged_in.error();
  ASSERT_EQ(testing_support::invoke_json(router, "capture_browser_credentials", by_id)["success"], true);
  ASSERT_EQ(testing_support::invoke_json(router, "get_hosted_account", by_id)["status"], "authorized");
  // The browser forgets the session: only the captured cookies bring it back.
  ASSERT_TRUE(in_page("async (page) => { await page.context().clearCookies(); return 'cleared'; }"));
  ASSERT_TRUE(db->set_config("feishu_audit_page_url", audit.url()));

  testing::internal::CaptureStderr();
  auto answer = testing_support::invoke(router, "setup_feishu_app", "{}", 280s);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer) << answer.error() << "\n" << err;

  // The page's answer and the stored settings' answer, the secret masked in both.
  const std::string masked = core::mask_key(kNewSecret);
  EXPECT_EQ(*answer, R"({"app_id":")" + kNewId + R"(","app_secret":")" + masked +
                         R"(","verification_token":null,"encrypt_key":null})");
  EXPECT_EQ(testing_support::invoke_json(router, "get_feishu_config").dump(),
            R"({"app_id":")" + kNewId + R"(","app_secret":")" + masked + R"("})");
  EXPECT_EQ(db->get_config_value("feishu_app_id").value(), kNewId);
  EXPECT_EQ(db->get_config_value("feishu_app_secret").value(), kNewSecret);

  // The long connection is up against the peer, with the app's credentials.
  EXPECT_TRUE(testing_support::eventually([&] { return feishu::feishu_manager(services)->get_status().ws_connected; }));
  const auto asked = peer.requests(FeishuPeer::Route::endpoint);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(json::parse(asked.front().body), json({{"AppID", kNewId}, {"AppSecret", kNewSecret}}));
  EXPECT_EQ(peer.fixture().ws_open(), 1u);

  // Every step went through, in the flow's order.
  auto rows = feishu_test::setup_rows(*db);
  const std::regex connected_after("info ✅ WebSocket 长连接已建立 \\(([1-9]|1[0-5])s\\)");
  for (auto& r : rows) {
    if (std::regex_match(r, connected_after)) r = "info ✅ WebSocket 长连接已建立 (Ns)";
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "info 🚀 开始一键配置飞书应用...",
                      "info 📂 正在打开飞书开放平台...",
                      "info 🔑 正在恢复登录态...",
                      "info 📝 正在创建企业自建应用...",
                      "info ✅ 应用已就绪: " + kNewId,
                      "info 🔐 正在获取 App ID 和 App Secret...",
                      "info ✅ 已获取凭证 App ID: " + kNewId,
                      "info 🤖 正在启用机器人能力...",
                      "info 🔄 检查是否有审核中的版本...",
                      "info 📋 正在通过 API 开通消息权限...",
                      "info 🔑 CSRF Token: 已获取",
                      "info ✅ 消息权限已通过 API 批量开通",
                      "info ✅ 已切换为长连接（WebSocket）模式",
                      "info ✅ 已订阅消息接收事件 (im.message.receive_v1)",
                      "info 🔌 正在启动本地 WebSocket 长连接...",
                      "info ✅ WebSocket 长连接已建立 (Ns)",
                      "info 🔗 正在配置事件订阅...",
                      "info ✅ 事件订阅配置完成: event_added_via_ui",
                      "info 🔑 正在确认单聊消息权限...",
                      "info ✅ 单聊消息权限已开通",
                      "info 🎙️ 正在开通语音识别权限...",
                      "info ✅ 语音识别权限已开通",
                      "info 📦 正在创建版本并申请发布...",
                      "info ✅ 版本 1.0.0 已发布上线",
                      "info 🔍 正在前往管理后台审核...",
                      "info ✅ 管理后台审核通过，应用已上线！",
                      "info 🎉 飞书应用配置完成！App ID: " + kNewId,
                  }))
      << err;

  // What the console and the review page were left with: our app made,
  // its bot, permissions, events and version 1.0.0 under review, approved
  // on our row alone, and the other app never opened.
  const auto state = console.state();
  ASSERT_EQ(state.apps.size(), 2u);
  EXPECT_EQ(state.apps[0].id, kOtherApp.id);
  EXPECT_EQ(state.apps[1].name, "SorvaneBot");
  EXPECT_TRUE(console.requests_naming(kOtherApp.id).empty());
  EXPECT_EQ(console.site().request_count("/app/" + kNewId + "/bot"), 1u) << "the bot was added";
  EXPECT_EQ(state.granted, (std::set<std::string>{"im:message.p2p_msg:readonly", "speech_to_text"}));
  EXPECT_TRUE(state.long_connection);
  EXPECT_EQ(state.events, std::vector<std::string>{"im.message.receive_v1"});
  ASSERT_EQ(state.versions.size(), 1u);
  EXPECT_EQ(state.versions[0].version, "1.0.0");
  EXPECT_EQ(state.versions[0].status, "审核中");
  EXPECT_EQ(audit.approved(), std::vector<std::string>{"SorvaneBot"});
  for (const auto& r : audit.site().requests()) EXPECT_EQ(r.target.find("Expense"), std::string::npos) << r.target;
  // The three console API calls, with the token as the page had it.
  std::size_t api_calls = 0;
  for (const auto& r : console.site().requests()) {
    if (!r.path.starts_with("/developers/v1/")) continue;
    ++api_calls;
    EXPECT_TRUE(r.path.ends_with(kNewId)) << r.path;
    EXPECT_EQ(r.header("X-CSRF-Token"), kRunToken);
  }
  EXPECT_EQ(api_calls, 3u);

  const auto lines = feishu_test::setup_file_lines(log_dir);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "=== 开始飞书一键配置 ===");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "CSRF token found: true, len=" + std::to_string(kRunToken.size())),
            lines.end());
  EXPECT_NE(err.find("[Feishu Setup] Close page result: page_closed"), std::string::npos) << err;
  EXPECT_NE(err.find("[Feishu Setup] 成功获取凭证 App ID=" + kNewId), std::string::npos) << err;
  feishu_test::expect_hidden(*db, log_dir, err, {kNewSecret, kRunToken});
}

}  // namespace
