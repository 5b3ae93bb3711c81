// One whole completion in a real browser: the pinned "playwright" server on
// the fixture console, whose connection check asks the loopback DingTalk peer
// whether the stream the run started is up.
#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "core/endpoints.h"
#include "database/database.h"
#include "dingtalk/bot_images.h"
#include "dingtalk/setup_bridge.h"
#include "dingtalk/setup_finish.h"
#include "dingtalk/stream.h"
#include "dingtalk_env.h"
#include "mcp/fake_channel.h"
#include "mcp/mcp.h"
#include "support/dingtalk_console.h"
#include "support/playwright_peer.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::DingTalkConsole;
using testing_support::DingTalkPeer;
using testing_support::PlaywrightPeer;
using testing_support::WsScript;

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
    ASSERT_TRUE(browser.started()) << browser.started().error();
  }
  void TearDown() override {
    manager->stop_now();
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
  std::vector<std::string> rows;
  const auto all = db->get_logs(100000, std::nullopt, 0).value();
  for (const auto& r : all) {
    if (r.source == "dingtalk") rows.push_back(r.level + " " + r.message);
  }
  std::reverse(rows.begin(), rows.end());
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
  const std::string file = dingtalk_test::read_file(log_dir / "dingtalk_setup.log");
  for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
    const std::string piece = secret.substr(i, 8);
    EXPECT_EQ(file.find(piece), std::string::npos) << piece;
    EXPECT_EQ(err.find(piece), std::string::npos) << piece;
    EXPECT_EQ(logs.find(piece), std::string::npos) << piece;
  }
}

}  // namespace
