// Whole runs in a real browser: the pinned "playwright" server on the
// fixture console, whose connection check asks the loopback DingTalk peer
// whether the stream the run started is up. One completion on its own, and
// one whole one-click setup through its command, from the stored log-in to
// the running channel.
#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "commands/account.h"
#include "commands/account_browser.h"
#include "core/endpoints.h"
#include "core/text.h"
#include "database/database.h"
#include "dingtalk/bot_images.h"
#include "dingtalk/setup_app.h"
#include "dingtalk/setup_bridge.h"
#include "dingtalk/setup_finish.h"
#include "dingtalk/stream.h"
#include "dingtalk_env.h"
#include "mcp/fake_channel.h"
#include "mcp/mcp.h"
#include "support/dingtalk_console.h"
#include "support/eventually.h"
#include "support/invoke.h"
#include "support/playwright_peer.h"
#include "support/setup_pauses.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::DingTalkConsole;
using testing_support::DingTalkPeer;
using testing_support::PlaywrightPeer;
using testing_support::WsScript;

// The dingtalk rows, oldest first, as "level message".
std::vector<std::string> dingtalk_rows(database::Database& db) {
  std::vector<std::string> rows;
  const auto all = db.get_logs(100000, std::nullopt, 0).value();
  for (const auto& r : all) {
    if (r.source == "dingtalk") rows.push_back(r.level + " " + r.message);
  }
  std::reverse(rows.begin(), rows.end());
  return rows;
}

void expect_no_piece_of(const std::string& secret, const std::vector<std::pair<const char*, std::string>>& texts) {
  for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
    const std::string piece = secret.substr(i, 8);
    for (const auto& [what, text] : texts) EXPECT_EQ(text.find(piece), std::string::npos) << what << ": " << piece;
  }
}

std::vector<uint8_t> pixels_of(const std::string& png) {
  int w = 0, h = 0, n = 0;
  unsigned char* data = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                              static_cast<int>(png.size()), &w, &h, &n, 4);
  if (!data) return {};
  std::vector<uint8_t> out(data, data + static_cast<std::size_t>(w) * h * 4);
  stbi_image_free(data);
  return out;
}

class SetupRun : public dingtalk_test::DingTalkEnv {
 protected:
  void SetUp() override {
    env.endpoint(core::kDingtalkIpProbe, "udp://127.0.0.1:9");
    env.endpoint(core::kDingtalkConsole, console.origin());
    peer.fixture().ws_route(std::string(DingTalkPeer::kStreamPath), WsScript{});
    auto opened = database::Database::open();
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
    testing_support::shorten_setup_pauses(services);
    ASSERT_TRUE(browser.started()) << browser.started().error();
  }
  void TearDown() override {
    manager->shutdown();
    mcp::stop_all_mcp_servers();
    services.stop();
  }

  mcptest::ShortLimits limits{{.exchange = 110s, .call_first_wait = 5s, .call_more_wait = 105s, .stop_wait = 300ms}};
  DingTalkConsole console{[this] { return peer.fixture().ws_open() > 0; }};
  PlaywrightPeer browser{PlaywrightPeer::Kind::real, home.root() / "pw"};
  core::ManualClock clock{core::ManualClock::Sleeps::pass};
  std::shared_ptr<dingtalk::DingTalkWSManager> manager = std::make_shared<dingtalk::DingTalkWSManager>();
  std::shared_ptr<database::Database> db;
};

TEST_F(SetupRun, TheConsoleEndsConfiguredAndTheCredentialsStored) {
  console.reset({.iframe = true, .versions = json::array({{{"version", "1.2.3"}, {"status", "已发布"}}})});
  const auto work = home.root() / "it's work";
  std::filesystem::create_directories(work);
  ASSERT_TRUE(dingtalk::mcp_navigate(core::endpoint_url(core::kDingtalkConsole) + "/console"));

  const std::string secret = config().client_secret;
  testing::internal::CaptureStderr();
  auto answer = dingtalk::finish_setup(db, config().client_id, secret, {.clock = &clock, .manager = manager, .work_dir = work});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer) << answer.error();

  // The numbered rows in order, then the completion.
  const std::vector<std::string> rows = dingtalk_rows(*db);
  std::vector<std::string> numbered;
  for (const auto& r : rows) {
    if (r.find("/7] ") != std::string::npos || r.find("钉钉应用配置完成") != std::string::npos) numbered.push_back(r);
  }
  EXPECT_EQ(numbered, (std::vector<std::string>{
                          "info [1/7] 🤖 正在配置机器人能力...", "info [2/7] 💾 正在保存机器人配置...",
                          "info [3/7] 🔑 正在配置应用权限...", "info [4/7] 🔗 正在启动 Stream 客户端以完成验证...",
                          "info [5/7] 📡 正在配置事件订阅...", "info [6/7] 📦 正在创建版本并发布...",
                          "info 🎉 钉钉应用配置完成！AppKey: " + config().client_id}));
  for (const char* wanted : {"info ✅ 机器人配置已保存！", "info ✅ 权限配置完成", "info ✅ 事件订阅配置完成",
                             "info 🎉 应用版本 v1.3.0 已上线！"}) {
    EXPECT_NE(std::find(rows.begin(), rows.end(), wanted), rows.end()) << wanted << "\n" << testing::PrintToString(rows);
  }

  // The console got both images, pixel for pixel, and everything else.
  ASSERT_EQ(console.uploads("icon").size(), 1u);
  ASSERT_EQ(console.uploads("preview").size(), 1u);
  EXPECT_TRUE(pixels_of(console.uploads("icon")[0]) == dingtalk::simple_icon_image().pixels);
  EXPECT_TRUE(pixels_of(console.uploads("preview")[0]) == dingtalk::simple_preview_image().pixels);
  const json app = console.state();
  EXPECT_EQ(app["robot_published"], true);
  EXPECT_EQ(app["robot"]["name"], "SorvaneBot");
  EXPECT_EQ(app["perms"].size(), 5u);
  EXPECT_EQ(app["stream_mode"], true);
  EXPECT_EQ(app["events"], json({true, true, true}));
  EXPECT_EQ(app["versions"][0]["version"], "1.3.0");
  EXPECT_EQ(app["versions"][0]["status"], "已上线");
  // The stream connection was up when the console checked it.
  ASSERT_FALSE(console.checks().empty());
  EXPECT_TRUE(console.checks().front());

  EXPECT_EQ(db->get_config_value("dingtalk_client_id").value(), config().client_id);
  EXPECT_EQ(db->get_config_value("dingtalk_client_secret").value(), secret);
  EXPECT_EQ(db->get_config_value("dingtalk_bot_name").value(), "SorvaneBot");
  EXPECT_FALSE(std::filesystem::exists(work / ".dingtalk_tmp"));
  // The console's page was closed: a next script finds no page or a fresh one.
  auto url = dingtalk::mcp_run_code_json({{"code", "async (page) => JSON.stringify(page.url())"}});
  if (url) {
    EXPECT_EQ(url->dump().find("/console"), std::string::npos) << *url;
  }

  std::string logs;
  for (const auto& r : rows) logs += r + "\n";
  expect_no_piece_of(secret, {{"setup file", dingtalk_test::read_file(log_dir / "dingtalk_setup.log")},
                              {"stderr", err},
                              {"logs", logs}});
}

// The command from a fresh browser: the hosted account's captured log-in
// is put back, no QR wait, the app found with its credentials, the console
// configured, and the channel connected to the peer.
TEST_F(SetupRun, TheCommandFromTheStoredLogInToTheRunningChannel) {
  env.endpoint(core::kDingtalkLogin, console.login_origin()).endpoint(core::kDingtalkDocs, console.docs_origin());
  const std::string key = config().client_id, secret = config().client_secret;
  console.reset({.versions = json::array({{{"version", "1.2.3"}, {"status", "已发布"}}}),
                 .session = "s3ss10n-whole-run",
                 .app_key = key,
                 .app_secret = secret});

  // The account authorised in the automated browser: the console sends it
  // to the log-in page, the scan stand-in logs in, the capture keeps the
  // cookies of both hosts.
  auto id = commands::account::add_internal_platform_account(db, "dingtalk", std::nullopt, std::nullopt);
  ASSERT_TRUE(id) << id.error();
  auto authorized = commands::account::authorize_hosted_account(db, *id);
  ASSERT_TRUE(authorized && authorized->success) << (authorized ? authorized->message : authorized.error());
  auto scanned = dingtalk::mcp_run_code(
      {{"code", "async (page) => { await page.click('#scan'); await page.waitForURL(/#\\/index$/); return page.url(); }"}});
  ASSERT_TRUE(scanned) << scanned.error();
  auto captured = commands::account::capture_browser_credentials(db, *id);
  ASSERT_TRUE(captured && captured->success) << (captured ? captured->message : captured.error());
  ASSERT_EQ((*db->get_account_by_platform("dingtalk"))->status, "authorized");
  // Without the log-in in the browser, the setup has to put it back.
  ASSERT_TRUE(dingtalk::mcp_run_code({{"code", "async (page) => { await page.context().clearCookies(); return 'ok'; }"}}));
  ASSERT_TRUE(db->execute_raw("DELETE FROM logs"));

  testing_support::TestApp app;
  lib::Router router;
  router.set_database(db);
  router.set_app(&app);
  router.set_services(&services);
  const auto work = home.root() / "work";
  std::filesystem::create_directories(work);
  dingtalk::set_command_setup_options(services, {.finish = {.clock = &clock, .work_dir = work}});
  testing::internal::CaptureStderr();
  auto answer = testing_support::invoke(router, "setup_dingtalk_app", "{}", 280s);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer) << answer.error() << "\n" << err;

  // The keys in order, the secret as the page gets it; the stored form
  // answers the same.
  const std::string masked = core::mask_key(secret);
  EXPECT_EQ(*answer, R"({"client_id":")" + key + R"(","client_secret":")" + masked + R"("})");
  EXPECT_EQ(testing_support::invoke_json(router, "get_dingtalk_config"),
            nlohmann::ordered_json({{"client_id", key}, {"client_secret", masked}, {"bot_name", "SorvaneBot"}}));
  EXPECT_EQ(db->get_config_value("dingtalk_client_secret").value(), secret);

  // The setup's own rows in order: restored, no QR wait, the app found.
  const std::vector<std::string> rows = dingtalk_rows(*db);
  const std::vector<std::string> flow = {
      "info 🚀 开始一键配置钉钉应用...",   "info 🔑 检查账号托管授权状态...", "info 📱 正在打开钉钉开放平台...",
      "info 🔑 正在恢复登录态...",         "info 🔍 检测登录状态...",         "info 🏢 检查是否需要选择组织...",
      "info 🏢 已进入组织 (方式: already_there)", "info 🔑 检查开发权限...", "info ✅ 当前组织已有开发权限",
      "info 🔧 正在创建应用...",           "info [1/7] 🤖 正在配置机器人能力..."};
  ASSERT_GE(rows.size(), flow.size()) << testing::PrintToString(rows);
  EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + flow.size()), flow) << testing::PrintToString(rows);
  EXPECT_EQ(rows.back(), "info 🎉 钉钉应用配置完成！AppKey: " + key);
  const std::string file = dingtalk_test::read_file(log_dir / "dingtalk_setup.log");
  EXPECT_NE(file.find("] cookies 注入完成\n"), std::string::npos) << file;
  EXPECT_NE(file.find(R"("appSecret":"******")"), std::string::npos) << file;
  EXPECT_NE(file.find("found_secret_fiber: ...(len=" + std::to_string(secret.size()) + ")"), std::string::npos) << file;
  EXPECT_EQ(err.find("登录成功"), std::string::npos) << err;

  // The console configured, and the channel up on the peer.
  const json app_state = console.state();
  EXPECT_EQ(app_state["robot_published"], true);
  EXPECT_EQ(app_state["stream_mode"], true);
  EXPECT_EQ(app_state["versions"][0], json({{"version", "1.3.0"}, {"status", "已上线"}, {"description",
                                              "SorvaneBot v1.3.0 - AI智能助手机器人"}, {"visibility", "部分员工"}}));
  EXPECT_TRUE(console.site()["created"].empty());
  EXPECT_TRUE(testing_support::eventually(
      [&] { return testing_support::invoke_json(router, "get_dingtalk_status")["ws_connected"] == true; }));
  const auto registrations = peer.fixture().requests("/v1.0/gateway/connections/open");
  ASSERT_FALSE(registrations.empty());
  EXPECT_EQ(registrations.back().json()["clientSecret"], secret);

  std::string logs;
  for (const auto& r : rows) logs += r + "\n";
  expect_no_piece_of(secret, {{"setup file", file}, {"stderr", err}, {"logs", logs}});
}

}  // namespace
