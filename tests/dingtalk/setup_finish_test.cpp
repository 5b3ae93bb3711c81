// The setup completion with the recording "playwright" stand-in answering
// each page script as scripted, the manual clock for the pauses, and the
// loopback DingTalk peer for the stream connection it starts.
#include "dingtalk/setup_finish.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <thread>

#include "core/page_scripts.h"
#include "database/database.h"
#include "dingtalk/stream.h"
#include "dingtalk_env.h"
#include "mcp/fake_channel.h"
#include "mcp/mcp.h"
#include "support/eventually.h"
#include "support/playwright_peer.h"
#include "support/sqlite_cli.h"

namespace {

using testing_support::eventually;

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::DingTalkPeer;
using testing_support::PlaywrightPeer;
using testing_support::WsScript;

// Encodes twice: the value becomes JSON text, and that text becomes a quoted string literal, as
// when a page script returns JSON.stringify output. For example, {"a":1} appears under the heading
// as "{\"a\":1}".
std::string result(const json& value) { return "### Result\n" + json(value.dump()).dump() + "\n### Ran Playwright code\n```js\n```"; }

class FinishSetup : public dingtalk_test::DingTalkEnv {
 protected:
  void SetUp() override {
    // The address probe is pointed at loopback so that the test does not depend on an outside
    // network.
    env.endpoint(core::kDingtalkIpProbe, "udp://127.0.0.1:9");
    peer.fixture().ws_route(std::string(DingTalkPeer::kStreamPath), WsScript{});
    auto opened = database::Database::open();
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
    ASSERT_TRUE(browser.started()) << browser.started().error();
    work = home.root() / "work";
    std::filesystem::create_directories(work);
  }
  // The order matters: the stream manager is told to stop and its tasks are waited for first, so
  // that none is still running when the MCP servers and the services go away.
  void TearDown() override {
    manager->shutdown();
    EXPECT_TRUE(manager->wait_for_tasks(std::chrono::seconds(10)));
    mcp::stop_all_mcp_servers();
    services.stop();
  }

  // The client id is always the fixture's and only the secret varies. Stderr is captured just
  // around the setup call and replaces `err` each time, so checks on `err` must come after this.
  Result<dingtalk::DingTalkConfig> finish(const std::string& secret) {
    testing::internal::CaptureStderr();
    auto answer = dingtalk::finish_setup(db, config().client_id, secret,
                                         {.clock = &clock, .manager = manager, .work_dir = work});
    err = testing::internal::GetCapturedStderr();
    return answer;
  }
  // "level message" of the setup's rows, oldest first.
  std::vector<std::string> rows() const {
    // The query hands over the newest row first, hence the reversal. Filtering by source does not
    // separate the setup from the stream task, whose rows can carry the same source.
    std::vector<std::string> out;
    const auto all = db->get_logs(100000, std::nullopt, 0).value();
    for (const auto& r : all) {
      if (r.source == "dingtalk") out.push_back(r.level + " " + r.message);
    }
    std::reverse(out.begin(), out.end());
    return out;
  }
  std::string setup_file() const { return dingtalk_test::read_file(log_dir / "dingtalk_setup.log"); }
  // Takes for granted that each recorded call has a code argument, which holds as long as the
  // setup uses the browser only to run scripts.
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const auto& c : browser.calls()) out.push_back(c["arguments"]["code"].get<std::string>());
    return out;
  }
  // Every write of a setting from now on, by key, in order: a trigger
  // copies each one into a table of the test's own.
  void record_config_writes() {
    ASSERT_TRUE(db->execute_raw("CREATE TABLE test_config_writes (n INTEGER PRIMARY KEY, key TEXT)"));
    // The trigger fires on inserts, including those made by a REPLACE, but not on a plain UPDATE.
    // The integer key numbers the writes, which gives the order to read them back in.
    ASSERT_TRUE(db->execute_raw("CREATE TRIGGER test_config_write AFTER INSERT ON app_config "
                                "BEGIN INSERT INTO test_config_writes (key) VALUES (NEW.key); END"));
  }
  std::string config_writes() const {
    // Reads the database file by its path and not through `db`, so it reports what was really
    // committed, one key per line.
    return testing_support::sqlite_cli(home.config_dir() / "vantrel.db", "SELECT key FROM test_config_writes ORDER BY n;");
  }
  // Slides an eight-byte window over the secret, so a leaked part is found as well as the whole:
  // ten bytes give windows at 0, 1 and 2. A secret shorter than eight bytes checks nothing. Call
  // it after finish, which fills `err`.
  void expect_secret_hidden(const std::string& secret) const {
    std::string logs;
    for (const auto& r : rows()) logs += r + "\n";
    for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
      const std::string piece = secret.substr(i, 8);
      EXPECT_EQ(setup_file().find(piece), std::string::npos) << piece;
      EXPECT_EQ(err.find(piece), std::string::npos) << piece;
      EXPECT_EQ(logs.find(piece), std::string::npos) << piece;
    }
  }

  mcptest::ShortLimits limits{{.exchange = 15s, .call_first_wait = 300ms, .call_more_wait = 1200ms, .stop_wait = 300ms}};
  PlaywrightPeer browser{PlaywrightPeer::Kind::stand_in, home.root() / "pw"};
  // Sleeps return at once and are only recorded, so a test can compare the exact pauses without
  // waiting for them.
  core::ManualClock clock{core::ManualClock::Sleeps::pass};
  std::shared_ptr<dingtalk::DingTalkWSManager> manager = std::make_shared<dingtalk::DingTalkWSManager>();
  std::shared_ptr<database::Database> db;
  std::filesystem::path work;
  std::string err;
};

TEST_F(FinishSetup, EveryStepInOrderThenTheCredentials) {
  const std::string secret = config().client_secret;
  // Nine replies for nine scripts, matched by position. The permissions reply fails with an error
  // code and the events reply fails without one, which covers both ways a failure is worded in the
  // log. The last reply is a bare string, not an object.
  browser.script({{"browser_run_code",
                   {{{"text", result({{"success", true}, {"steps", {"clicked_existing_bot_menu"}}})}},
                    {{"text", result({{"steps", {"toggle_already_on"}}})}},
                    {{"text", result({{"success", true}, {"steps", {"icon_uploaded", "preview_uploaded"}}})}},
                    {{"text", result({{"success", true}, {"steps", {"name: ok"}}})}},
                    {{"text", result({{"success", true}, {"saved", true}, {"steps", json::array()}})}},
                    {{"text", result({{"success", false}, {"error", "no_perm_menu"}, {"steps", json::array()}})}},
                    // A page that echoes the secret must not carry it into any log.
                    {{"text", result({{"success", false}, {"steps", json::array({"saw " + secret})}})}},
                    {{"text", result({{"success", true}, {"isOnline", false}, {"isAuditing", true}, {"version", "1.3.0"},
                                      {"steps", json::array({"echo " + secret})}})}},
                    {{"text", "### Result\n\"page_closed\"\n### Ran Playwright code"}}}}});
  // Has to come before finish, because the trigger sees only writes made after it exists.
  record_config_writes();
  auto answer = finish(secret);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, config());

  const std::vector<std::string> expected = {
      "info [1/7] 🤖 正在配置机器人能力...",
      "info 📷 正在配置机器人信息（图片、简介、描述）...",
      "info [2/7] 💾 正在保存机器人配置...",
      "info ✅ 机器人配置已保存！",
      "info [3/7] 🔑 正在配置应用权限...",
      "warn ⚠️ 权限配置失败: no_perm_menu",
      "info [4/7] 🔗 正在启动 Stream 客户端以完成验证...",
  };
  const auto got = rows();
  // Guards the iterator arithmetic below: seven fixed rows plus the six expected after them must
  // be there before the list is split.
  ASSERT_GE(got.size(), expected.size() + 6) << testing::PrintToString(got);
  // These rows can be compared exactly because the stream is started only at step 4, the last of
  // them; after that its task may add rows in between.
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + expected.size()), expected);
  std::vector<std::string> tail(got.begin() + expected.size(), got.end());
  // The stream task writes rows of its own meanwhile; the setup's are these.
  std::erase_if(tail, [](const std::string& r) {
    return !(r.find("Stream 客户端状态") != std::string::npos || r.find("/7]") != std::string::npos ||
             r.find("事件订阅") != std::string::npos || r.find("版本") != std::string::npos ||
             r.find("配置完成") != std::string::npos);
  });
  ASSERT_EQ(tail.size(), 6u) << testing::PrintToString(tail);
  // Whether the connection is up by now depends on timing, so only the text before the value is
  // fixed.
  EXPECT_TRUE(tail[0].starts_with("info 🔗 Stream 客户端状态: connected=")) << tail[0];
  EXPECT_EQ(tail[1], "info [5/7] 📡 正在配置事件订阅...");
  // With no error field in the reply, the whole object is logged, keys sorted, and the echoed
  // secret is masked inside it.
  EXPECT_EQ(tail[2], "warn ⚠️ 事件订阅配置失败: {\"steps\":[\"saw ******\"],\"success\":false}");
  EXPECT_EQ(tail[3], "info [6/7] 📦 正在创建版本并发布...");
  EXPECT_EQ(tail[4], "info ⏳ 应用版本 v1.3.0 已提交审核，等待管理员审批...");
  EXPECT_EQ(tail[5], "info 🎉 钉钉应用配置完成！AppKey: " + config().client_id);

  // Every script once, in order, with the page closed last.
  const auto sent = codes();
  ASSERT_EQ(sent.size(), 9u);
  // The null entry stands for the image upload, whose script is built from the two image paths and
  // is therefore compared separately below.
  const char* files[] = {"robot_capability.js", "robot_switch.js", nullptr, "robot_fields.js", "save.js",
                         "permissions.js", "events.js", "version.js", "close_page.js"};
  for (std::size_t i = 0; i < std::size(files); ++i) {
    if (files[i]) {
      EXPECT_EQ(sent[i], dingtalk::completion_script(files[i]).value()) << files[i];
    }
  }
  const std::string icon = dingtalk::script_path(work / ".dingtalk_tmp" / "bot_icon.png");
  const std::string preview = dingtalk::script_path(work / ".dingtalk_tmp" / "bot_preview.png");
  EXPECT_EQ(sent[2], dingtalk::image_upload_script(icon, preview).value());
  // The pauses add up to 20 seconds, none of which is really waited. The 5 seconds belong to the
  // stream start: they are missing from the run with an empty secret.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{2s, 2s, 2s, 2s, 3s, 2s, 5s, 2s}));

  // The connection is made by the stream's own task, so the request may arrive after finish has
  // returned and has to be polled for.
  EXPECT_TRUE(eventually([&] { return peer.request_count(DingTalkPeer::kGatewayPath) == 1; }));
  EXPECT_EQ(db->get_config_value("dingtalk_client_id").value(), config().client_id);
  EXPECT_EQ(db->get_config_value("dingtalk_client_secret").value(), secret);
  EXPECT_EQ(db->get_config_value("dingtalk_bot_name").value(), "SorvaneBot");
  // Shows both the order and that each key was written once; reading the settings back could not
  // reveal a repeated write.
  EXPECT_EQ(config_writes(), "dingtalk_client_id\ndingtalk_client_secret\ndingtalk_bot_name\n");
  // The images are needed only while the setup runs, so their directory must be gone afterwards
  // although the working directory stays.
  EXPECT_FALSE(std::filesystem::exists(work / ".dingtalk_tmp"));

  EXPECT_NE(err.find("[DingTalk Setup] 图片已生成: icon=" + icon + ", preview=" + preview + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[DingTalk Setup] Permission config result: "), std::string::npos);
  EXPECT_NE(err.find("[DingTalk Setup] 成功获取凭证 ClientID=" + config().client_id + ", Secret=******...\n"),
            std::string::npos)
      << err;
  const std::string file = setup_file();
  // Each fragment starts at the bracket that closes the time stamp, which leaves the changing time
  // out of the search.
  for (const char* line : {"] 图片临时目录: ", "] 添加机器人能力: ok {", "] 权限配置结果: ok {", "] Stream 连接状态: connected=",
                           "] [Step 6] 开始创建版本并发布...", "] [Step 6] 版本发布结果: ok {"}) {
    EXPECT_NE(file.find(line), std::string::npos) << line << "\n" << file;
  }
  // Shows that the echoed step really reached the log in masked form; without it the search for
  // the secret below could pass merely because nothing was logged.
  EXPECT_NE(file.find("echo ******"), std::string::npos) << file;
  expect_secret_hidden(secret);
}

TEST_F(FinishSetup, AnEmptySecretSkipsOnlyTheStream) {
  auto answer = finish("");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->client_secret, "");
  EXPECT_EQ(peer.request_count(DingTalkPeer::kGatewayPath), 0u);
  // No running task means that no connection can still follow, so the zero request count above is
  // final and needs no polling.
  EXPECT_EQ(manager->running_tasks(), 0u);
  const auto got = rows();
  EXPECT_NE(std::find(got.begin(), got.end(), "warn ⚠️ AppSecret 为空，无法启动 Stream 客户端"), got.end())
      << testing::PrintToString(got);
  EXPECT_NE(std::find(got.begin(), got.end(), "info [6/7] 📦 正在创建版本并发布..."), got.end());
  EXPECT_NE(setup_file().find("] 警告: AppSecret 为空，跳过 Stream 启动\n"), std::string::npos);
  // The same pauses as in the full run without the 5 seconds for the stream, while all nine
  // scripts are still sent.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{2s, 2s, 2s, 2s, 3s, 2s, 2s}));
  EXPECT_EQ(browser.calls().size(), 9u);
  // The empty secret is stored as a value: a key that was never written would read as no value and
  // would not equal an empty string.
  EXPECT_EQ(db->get_config_value("dingtalk_client_secret").value(), "");
}

TEST_F(FinishSetup, AWorkingDirectoryThatCannotHoldTheImagesEndsFirst) {
  // A regular file stands where the directory should be, so the image directory cannot be created
  // beneath it.
  work = home.root() / "a file";
  std::ofstream(work) << "x";
  auto answer = finish("some-secret-value");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("创建临时目录失败: ")) << answer.error();
  EXPECT_TRUE(browser.calls().empty());
  // The outer value is the query's success and the inner one the setting itself. Nothing is saved,
  // because the run ended before the first script.
  EXPECT_FALSE(db->get_config_value("dingtalk_client_id").value().has_value());
}

// The paths reach the upload script as literals, quote and all.
TEST_F(FinishSetup, AQuoteInTheWorkingDirectory) {
  // The name holds a space, a single quote and double quotes, so simply pasting the path into the
  // script would break the literal in either quoting style.
  work = home.root() / "it's \"work\"";
  std::filesystem::create_directories(work);
  ASSERT_TRUE(finish(""));
  const auto sent = codes();
  ASSERT_GE(sent.size(), 3u);
  const std::string icon = dingtalk::script_path(work / ".dingtalk_tmp" / "bot_icon.png");
  // The expected text is the path as a JSON string, with outer quotes added and the inner double
  // quotes escaped.
  EXPECT_NE(sent[2].find(json(icon).dump()), std::string::npos) << sent[2];
}

// Every browser step fails in its own way, and each is passed over.
TEST_F(FinishSetup, EachFailingScriptGoesOnToTheNextStep) {
  // Each position fails differently: an error page, a protocol error, a bare number, a string that
  // is not JSON, and error text with spaces to trim. The version reply succeeds but names no
  // version, which gives "vunknown", and the page close at the end never answers.
  browser.script({{"browser_run_code",
                   {{{"text", "### Error\nError: no capability card"}},
                    {{"error", "browser closed"}},
                    {{"text", "### Result\n42\n### Ran"}},
                    {{"text", "### Result\n\"not json\"\n### Ran"}},
                    {{"text", "### Error\n  save failed  "}},
                    {{"text", "### Error\nperm failed"}},
                    {{"text", "### Error\nevent failed"}},
                    {{"text", result({{"success", true}, {"steps", json::array()}})}},
                    {{"hang", true}}}}});
  auto answer = finish("");
  ASSERT_TRUE(answer) << answer.error();
  const auto got = rows();
  for (const char* row : {"warn ⚠️ 保存机器人配置失败: save failed", "warn ⚠️ 权限配置失败: perm failed",
                          "warn ⚠️ 事件订阅配置失败: event failed", "info 📦 版本 vunknown 已创建，请检查发布状态",
                          "info 🎉 钉钉应用配置完成！AppKey: dibydbiz1eyn1tem"}) {
    EXPECT_NE(std::find(got.begin(), got.end(), row), got.end()) << row << "\n" << testing::PrintToString(got);
  }
  const std::string file = setup_file();
  EXPECT_NE(file.find("] 添加机器人能力: error: Error: no capability card\n"), std::string::npos) << file;
  EXPECT_NE(file.find("] 开启机器人开关: error: MCP error: "), std::string::npos) << file;
  // The bare 42 is not a quoted literal, so the whole reply goes to the parser; "not json" is
  // unquoted first and then fails there. Both end in the same kind of error.
  EXPECT_NE(file.find("] 图片上传结果: error: JSON 解析失败: "), std::string::npos) << file;
  EXPECT_NE(file.find("] 填写机器人字段: error: JSON 解析失败: "), std::string::npos) << file;
  EXPECT_EQ(db->get_config_value("dingtalk_bot_name").value(), "SorvaneBot");
  // Cleaning up must not depend on the upload having worked, so the directory is gone here too.
  EXPECT_FALSE(std::filesystem::exists(work / ".dingtalk_tmp"));
}

}  // namespace
