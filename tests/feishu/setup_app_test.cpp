// The Feishu app setup with the recording "playwright" stand-in answering
// each page script and navigation as scripted, the manual clock for the
// pauses and the connection checks, and the loopback Feishu peer behind the
// long connection the run starts.
#include "feishu/setup_app.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <thread>

#include "core/debug_log.h"
#include "core/endpoints.h"
#include "core/services.h"
#include "core/text.h"
#include "database/database.h"
#include "feishu/feishu_ws.h"
#include "feishu/setup_scripts.h"
#include "lib/router.h"
#include "mcp/fake_channel.h"
#include "mcp/mcp.h"
#include "setup_env.h"
#include "support/debug_log_dir.h"
#include "support/endpoint_env.h"
#include "support/feishu_peer.h"
#include "support/invoke.h"
#include "support/playwright_peer.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::FeishuPeer;
using testing_support::FixtureReply;
using testing_support::PlaywrightPeer;
using testing_support::WsScript;
using ms = std::chrono::milliseconds;

// The App ID that the scripted console hands out. Page addresses, scripts, rows and stored
// settings are all checked against it.
const std::string kAppId = "cli_a1b2c3d4e5";
const std::string kSecret = "Sem7hC3sxfF7tKq6kSzw9cu";
// A quote and a backslash, which the console scripts must carry as text.
const std::string kToken = "csrf'To\\ken0987654321";
const std::string kConsole = "http://console.localhost:9";
const std::string kAudit = "http://tenant.localhost:9/admin/appCenter/audit";
const std::string kCredentials = R"({"cookiesArray":[{"name":"session","value":"v","domain":"console.localhost"}]})";

// A script's return value as the server reports it: the object stringified
// by the page, carried in a JSON string.
json result(const json& value) {
  // The inner dump turns {"a":1} into text and the outer one quotes that text as "{\"a\":1}". The
  // code under test therefore has to cut out the result section and parse twice to reach the
  // object.
  return {{"text", "### Result\n" + json(value.dump()).dump() + "\n### Ran Playwright code\n```js\n```"}};
}
// A reply whose text is given raw, used for pages that answer with an error section.
json text(const std::string& t) { return {{"text", t}}; }
// A script that returned a text rather than stringified JSON.
json returned(const std::string& value) { return text("### Result\n" + json(value).dump() + "\n### Ran Playwright code"); }
// A failure of the tool call itself, as opposed to a normal reply whose text reports an error. The
// run words the two differently: this one appears as "MCP error: ".
json error(const std::string& e) { return {{"error", e}}; }

// The page scripts of one run in order, each with its scripted reply.
struct Step {
  std::string name;
  json reply;
};
std::vector<Step> happy_steps() {
  return {
      {"restore", result("restored")},
      {"login", result({{"url", kConsole + "/app"}, {"title", "开发者后台"}, {"isLoggedIn", true}})},
      {"create", result({{"app_id", kAppId}, {"created", false}})},
      {"credentials", result({{"app_id", kAppId}, {"app_secret", kSecret}, {"url", kConsole + "/app/" + kAppId + "/info"}})},
      {"add_bot", result({{"success", true}})},
      {"revoke", result({{"success", true}, {"msg", "version_revoked"}})},
      {"csrf", result({{"csrfToken", kToken}, {"found", true}})},
      // The console echoing the token and the secret must not carry them into a log.
      {"grant", result({{"ok", true}, {"status", 200}, {"code", 0}, {"msg", "granted " + kToken}})},
      {"mode", result({{"ok", true}, {"status", 200}, {"msg", "ok"}})},
      {"subscribe", result({{"ok", true}, {"status", 200}, {"code", nullptr}, {"msg", "ok"}})},
      {"event", result({{"success", true}, {"msg", "event_added_via_ui"}, {"steps", {"saw " + kSecret}}})},
      {"p2p", result({{"success", true}})},
      {"stt", result({{"success", true}})},
      {"version", result({{"published", true}, {"version", "1.0.0"}})},
      {"audit", result({{"approved", true}})},
      {"close", text("### Result\n\"page_closed\"\n### Ran Playwright code")},
  };
}

// Works on a copy and keeps the number and order of the steps, so replies behind the changed one
// stay lined up. A name that matches no step changes nothing.
std::vector<Step> with(std::vector<Step> steps, const std::string& name, json reply) {
  for (auto& s : steps) {
    if (s.name == name) s.reply = std::move(reply);
  }
  return steps;
}
// For scripts the run is expected not to send. Without a token, for example, "grant", "mode" and
// "subscribe" go, and the next reply handed out is that of "event".
std::vector<Step> without(std::vector<Step> steps, std::initializer_list<const char*> names) {
  std::erase_if(steps, [&](const Step& s) { return std::find(names.begin(), names.end(), s.name) != names.end(); });
  return steps;
}


// Holds what a whole setup run touches: a temporary home with its database, the scripted browser,
// the loopback peer, a log directory, and two clocks. The usual course of a test is
// authorized_account(), play() with the replies, run(), and then checks on rows, calls, pauses and
// stored settings.
class FeishuSetupApp : public testing::Test {
 public:
  // Redirects both the open API and the console before anything runs, so the run reaches the peer
  // and the scripted pages.
  FeishuSetupApp() {
    env.no_proxy().endpoint(core::kFeishuApi, peer.origin()).endpoint(core::kFeishuConsole, kConsole);
  }
  void SetUp() override {
    auto opened = database::Database::open();
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
    ASSERT_TRUE(browser.started()) << browser.started().error();
    // The long connection's endpoint refuses, and its 30 s retry waits on a
    // clock no one moves, unless a test brings it up.
    peer.enqueue(FeishuPeer::Route::endpoint, FixtureReply::text("busy", 503));
  }
  // The manager goes first, then the browser server, then the services, all while the clocks and
  // the peer they use still exist.
  void TearDown() override {
    manager->shutdown();
    mcp::stop_all_mcp_servers();
    services.stop();
  }

  // Stores a hosted account with the given status. With credentials, they and the status are set
  // together; with nullopt the status alone is set and the account has no credentials.
  void authorized_account(std::optional<std::string> credentials = kCredentials, std::string status = "authorized") {
    auto id = db->add_hosted_account({"飞书开放平台", "https://open.feishu.cn", "internal", "feishu"});
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(credentials ? db->update_hosted_account_credentials(*id, *credentials, status)
                            : db->update_hosted_account_status(*id, status));
  }
  // Queues the replies by tool, so the run's scripts and its page openings each take the next
  // entry of their own list. An opening beyond the end of the navigation list succeeds, which is
  // why a test lists entries just up to the page it wants to fail.
  void play(const std::vector<Step>& steps, json navigations = json::array()) {
    json codes = json::array();
    for (const auto& s : steps) codes.push_back(s.reply);
    browser.script({{"browser_run_code", codes}, {"browser_navigate", navigations}});
  }
  // Runs the whole flow on the calling thread and keeps its standard error in err, where the later
  // checks and expect_hidden() look for it.
  Result<feishu::FeishuConfig> run() {
    testing::internal::CaptureStderr();
    auto answer = feishu::setup_feishu_app_via_browser(db, {.clock = &clock, .manager = manager});
    err = testing::internal::GetCapturedStderr();
    return answer;
  }

  std::vector<std::string> rows() const { return feishu_test::setup_rows(*db); }
  bool has_row(const std::string& row) const {
    const auto all = rows();
    return std::find(all.begin(), all.end(), row) != all.end();
  }
  std::vector<std::string> file_lines() const { return feishu_test::setup_file_lines(log_dir); }
  bool has_file_line(const std::string& line) const {
    const auto all = file_lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // The arguments of the calls to one tool, in the order they were made; navigations() and codes()
  // are views on it.
  std::vector<json> calls_of(const std::string& tool) const {
    std::vector<json> out;
    for (const auto& c : browser.calls()) {
      if (c["tool"] == tool) out.push_back(c["arguments"]);
    }
    return out;
  }
  std::vector<std::string> navigations() const {
    std::vector<std::string> out;
    for (const auto& a : calls_of("browser_navigate")) out.push_back(a["url"].get<std::string>());
    return out;
  }
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const auto& a : calls_of("browser_run_code")) out.push_back(a["code"].get<std::string>());
    return out;
  }
  // Counts the scripts that call the console's API, recognised by the path in their code. A run
  // without a token must show 0, a run with one shows 3.
  std::size_t console_calls() const {
    const auto all = codes();
    return std::count_if(all.begin(), all.end(), [](const std::string& c) { return c.find("/developers/v1/") != std::string::npos; });
  }
  // Neither the secret nor the token, nor any 8-character piece of them, in
  // the setup file, standard error or the logs table.
  void expect_hidden(const std::string& secret = kSecret) const {
    feishu_test::expect_hidden(*db, log_dir, err, {secret, kToken});
  }

  // First, so that it outlives everything handed it.
  core::Services services;
  core::CurrentServices current{services};
  testing_support::TempHome home;
  FeishuPeer peer;
  testing_support::ScopedEnv env;
  testing_support::DebugLogDir debug_log{"feishu-setup-log"};
  // Refers into debug_log, so it has to be declared after it.
  const std::filesystem::path& log_dir = debug_log.dir;
  // Shortens the waits for the browser server, so tests of failing or silent calls do not take the
  // normal time.
  mcptest::ShortLimits limits{{.exchange = 15s, .call_first_wait = 300ms, .call_more_wait = 1200ms, .stop_wait = 300ms}};
  PlaywrightPeer browser{PlaywrightPeer::Kind::stand_in, home.root() / "pw"};
  // Sleeps on this clock return at once, move it forward and are recorded, so pauses of many
  // seconds cost nothing and can be compared exactly.
  core::ManualClock clock{core::ManualClock::Sleeps::pass};
  // A separate clock for the long connection. On the passing clock its 30 s retry would come due
  // during the setup's own pauses, and the connection would come up without the test asking for
  // it.
  core::ManualClock ws_clock;
  std::shared_ptr<feishu::FeishuWSManager> manager =
      std::make_shared<feishu::FeishuWSManager>(feishu::FeishuWSManager::Options{.clock = &ws_clock});
  std::shared_ptr<database::Database> db;
  std::string err;
};

// The complete run, with a review page set: the log rows, the pages opened, the scripts sent, the
// pauses, the stored credentials and the log texts are each compared in order or searched for.
TEST_F(FeishuSetupApp, EveryStepInOrderThenTheCredentials) {
  authorized_account();
  ASSERT_TRUE(db->set_config("feishu_audit_page_url", kAudit));
  play(happy_steps());
  // The connection comes up during the third check: the fixed pauses before
  // it add up to 18 s, and the pass-mode clock runs this on the way.
  auto up = clock.call_after(20500ms, [&] {
    // The connection's first attempt has been refused by then and must be waiting on its own
    // clock. Moving that clock before the timer exists would not wake it.
    ASSERT_TRUE(ws_clock.wait_for_timers(1, 5s));
    // The peer has to accept before the retry is released, or the second attempt would fail too
    // and wait another 30 s.
    peer.fixture().ws_route(FeishuPeer::kWsPath, WsScript());
    ws_clock.advance(feishu::kRetryWait);
    // The socket opens in real time while the setup's clock is held in this callback, so the wait
    // uses the steady clock and gives up after 10 s. When it returns, the third check finds the
    // connection up.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!manager->get_status().ws_connected && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  });
  auto answer = run();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (feishu::FeishuConfig{kAppId, kSecret, std::nullopt, std::nullopt}));

  const std::vector<std::string> expected = {
      "info 🚀 开始一键配置飞书应用...",
      "info 📂 正在打开飞书开放平台...",
      "info 🔑 正在恢复登录态...",
      "info 📝 正在创建企业自建应用...",
      "info ✅ 应用已就绪: " + kAppId,
      "info 🔐 正在获取 App ID 和 App Secret...",
      "info ✅ 已获取凭证 App ID: " + kAppId,
      "info 🤖 正在启用机器人能力...",
      "info 🔄 检查是否有审核中的版本...",
      "info ✅ 已撤回审核中的版本",
      "info 📋 正在通过 API 开通消息权限...",
      "info 🔑 CSRF Token: 已获取",
      "info ✅ 消息权限已通过 API 批量开通",
      "info ✅ 已切换为长连接（WebSocket）模式",
      "info ✅ 已订阅消息接收事件 (im.message.receive_v1)",
      "info 🔌 正在启动本地 WebSocket 长连接...",
      "info ✅ WebSocket 长连接已建立 (3s)",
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
      "info 🎉 飞书应用配置完成！App ID: " + kAppId,
  };
  EXPECT_EQ(rows(), expected);

  const std::string app = kConsole + "/app/" + kAppId;
  // The permission page is opened twice, first for the token and the console calls and again after
  // the event page for the two permission scripts. The review page comes last and is the only
  // address outside the console.
  EXPECT_EQ(navigations(), (std::vector<std::string>{kConsole + "/app", app + "/info", app + "/capability",
                                                     app + "/apprelease/version", app + "/auth", app + "/event",
                                                     app + "/auth", kAudit}));
  const auto sent = codes();
  // Each script is compared in full. The three console scripts and the version script are rebuilt
  // with the token or the App ID, so a wrong value or faulty quoting shows here.
  const std::vector<std::string> want = {
      *feishu::cookie_injection_script(kCredentials),
      std::string(feishu::setup_script(feishu::kLoginCheckScript)),
      std::string(feishu::setup_script(feishu::kCreateAppScript)),
      std::string(feishu::setup_script(feishu::kCredentialsScript)),
      std::string(feishu::setup_script(feishu::kAddBotScript)),
      std::string(feishu::setup_script(feishu::kRevokeVersionScript)),
      std::string(feishu::setup_script(feishu::kCsrfTokenScript)),
      feishu::permission_grant_script(kToken, kAppId),
      feishu::event_mode_script(kToken, kAppId),
      feishu::event_subscription_script(kToken, kAppId),
      std::string(feishu::setup_script(feishu::kEventConfigScript)),
      std::string(feishu::setup_script(feishu::kP2pPermissionScript)),
      std::string(feishu::setup_script(feishu::kSttPermissionScript)),
      feishu::version_release_script(kAppId),
      std::string(feishu::setup_script(feishu::kAdminReviewScript)),
      std::string(feishu::setup_script(feishu::kClosePageScript)),
  };
  ASSERT_EQ(sent.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(sent[i], want[i]) << "script " << i;
  // The first six pauses add up to 18 s. Checks follow after one second each, at 19, 20 and 21 s,
  // and the event at 20.5 s falls into the third, hence "(3s)" in the rows. The last 4 s pause
  // belongs to the review and is missing when no review page is set.
  EXPECT_EQ(clock.sleeps(), (std::vector<ms>{2s, 2s, 3s, 3s, 3s, 5s, 1s, 1s, 1s, 4s, 4s, 4s}));

  EXPECT_EQ(db->get_config_value("feishu_app_id").value(), kAppId);
  EXPECT_EQ(db->get_config_value("feishu_app_secret").value(), kSecret);
  EXPECT_TRUE(manager->get_status().ws_connected);

  const auto lines = file_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "=== 开始飞书一键配置 ===");
  // The token is logged by its length alone, here 21. The printed JSON has its keys sorted, so
  // "msg" comes before "success" although the script gave them the other way round.
  for (const std::string& line : {"CSRF token found: true, len=" + std::to_string(kToken.size()),
                                 std::string("Starting local WebSocket connection before event config"),
                                 std::string("WebSocket connected after 3s"),
                                 std::string("Version revoke result: {\"msg\":\"version_revoked\",\"success\":true}")}) {
    EXPECT_TRUE(has_file_line(line)) << line << "\n" << testing::PrintToString(lines);
  }
  EXPECT_NE(err.find("[Feishu Setup] Login check: {"), std::string::npos) << err;
  // In the stored answer the secret lies between the App ID and the address, so finding these two
  // side by side shows that it was taken out.
  EXPECT_NE(err.find("[Feishu Setup] Credentials result: {\"app_id\":\"" + kAppId + "\",\"url\":"), std::string::npos) << err;
  EXPECT_NE(err.find("[Feishu Setup] Add bot result: ok {\"success\":true}\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[Feishu Setup] Close page result: page_closed\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[Feishu Setup] 成功获取凭证 App ID=" + kAppId + "\n"), std::string::npos) << err;
  expect_hidden();
}

// The steps that must work: each ends the run with its own text, and a run
// that ends before the long connection stores and starts nothing.
enum class Account { none, pending, authorized };
// One way for the run to fail. The replies start from the happy ones with a single step changed,
// or the navigation list ends in a failing page, so the error can be traced to one step.
struct FatalCase {
  const char* what;
  Account account;
  std::vector<Step> steps;
  json navigations;
  std::string error;  // a text ending in ": " is a prefix
  std::string row = {};
  // False where the account check ends the run, which must happen before the browser is touched.
  bool browser_used = true;
  // True for the event page alone: by the time it fails, the credentials have been stored and the
  // long connection started.
  bool stored = false;
};
// googletest finds this by argument lookup and prints the case's name in place of its raw bytes.
void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.what; }

class FatalStep : public FeishuSetupApp, public testing::WithParamInterface<FatalCase> {};

TEST_P(FatalStep, EndsTheRunWithItsText) {
  const auto& c = GetParam();
  if (c.account != Account::none) authorized_account(kCredentials, c.account == Account::pending ? "pending" : "authorized");
  play(c.steps, c.navigations);
  auto answer = run();
  ASSERT_FALSE(answer);
  if (c.error.ends_with(": ")) {
    EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
    EXPECT_GT(answer.error().size(), c.error.size());
  } else {
    EXPECT_EQ(answer.error(), c.error);
  }
  // Both directions are checked: a refused account must cause no browser call, and the other cases
  // must have reached the browser.
  EXPECT_EQ(browser.calls().empty(), !c.browser_used);
  EXPECT_EQ(db->get_config_value("feishu_app_id").value().has_value(), c.stored);
  if (!c.stored) {
    // The long connection asks for its endpoint as soon as it is started, so no request shows that
    // it was not started.
    EXPECT_EQ(peer.request_count(FeishuPeer::Route::endpoint), 0u);
  }
  if (!c.row.empty()) {
    EXPECT_TRUE(has_row(c.row)) << testing::PrintToString(rows());
  }
  const auto lines = file_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "=== 开始飞书一键配置 ===");
  // The opening row and file line are written before the account is looked at, so even the
  // earliest failure leaves them.
  EXPECT_EQ(rows().front(), "info 🚀 开始一键配置飞书应用...");
}

const json kNavOk = text("browser_navigate done");
// A page that does not open still answers as a normal text; the "### Error" heading is what marks
// it. The run's message takes up the text after that heading.
const json kNavBad = text("### Error\nError: net::ERR_NAME_NOT_RESOLVED");

// The nth navigation entry answers the nth page opened: console, credentials, capability, version,
// permission, event. Five entries ending in two failures thus show the version page being passed
// over and the permission page ending the run. Values of the wrong type count as missing, as with
// isLoggedIn "true" or the App ID 12345. An error text is trimmed first and then cut, so 300
// letters between blanks keep their first 200.
INSTANTIATE_TEST_SUITE_P(
    FeishuSetupApp, FatalStep,
    testing::Values(
        FatalCase{"no hosted account", Account::none, happy_steps(), json::array(), "请先在账号托管中授权飞书开放平台", {},
                  false},
        FatalCase{"a pending account", Account::pending, happy_steps(), json::array(),
                  "飞书开放平台账号未授权或已过期，请重新授权", {}, false},
        FatalCase{"the console does not open", Account::authorized, happy_steps(), json::array({kNavBad}),
                  "打开飞书开放平台失败: Error: net::ERR_NAME_NOT_RESOLVED"},
        FatalCase{"the cookies are refused", Account::authorized,
                  with(happy_steps(), "restore", text("### Error\nTypeError: bad cookie")), json::array(),
                  "注入凭证失败: 浏览器操作失败: TypeError: bad cookie"},
        FatalCase{"a log-in address with passport", Account::authorized,
                  with(happy_steps(), "login",
                                       result({{"url", "https://passport.feishu.cn/login"}, {"isLoggedIn", false}})),
                  json::array(), "飞书开放平台登录态已过期，请在账号托管中重新授权"},
        FatalCase{"logged in as a text, not true", Account::authorized,
                  with(happy_steps(), "login", result({{"isLoggedIn", "true"}})), json::array(),
                  "飞书开放平台登录态已过期，请在账号托管中重新授权"},
        FatalCase{"the log-in check fails", Account::authorized,
                  with(happy_steps(), "login", error("page crashed")), json::array(), "检查登录状态失败: "},
        FatalCase{"the create script fails", Account::authorized,
                  with(happy_steps(), "create", text("### Error\nno create button")), json::array(),
                  "创建应用失败: 浏览器操作失败: no create button"},
        FatalCase{"a reply with { and no }", Account::authorized,
                  with(happy_steps(), "create", returned("app {\"app_id\": \"cli_x\"")), json::array(),
                  "创建应用失败: 无法解析浏览器返回结果: app {\"app_id\": \"cli_x\""},
        FatalCase{"a 300-character error keeps 200", Account::authorized,
                  with(happy_steps(), "create", text("### Error\n  " + std::string(300, 'e') + "  \n")),
                  json::array(), "创建应用失败: 浏览器操作失败: " + std::string(200, 'e')},
        FatalCase{"an empty App ID", Account::authorized,
                  with(happy_steps(), "create", result({{"app_id", ""}})), json::array(),
                  "创建应用后未能获取 App ID，请手动配置", "error ❌ 未能获取应用 ID"},
        FatalCase{"an App ID that is not a text", Account::authorized,
                  with(happy_steps(), "create", result({{"app_id", 12345}})), json::array(),
                  "创建应用后未能获取 App ID，请手动配置", "error ❌ 未能获取应用 ID"},
        FatalCase{"the credentials page does not open", Account::authorized, happy_steps(),
                  json::array({kNavOk, kNavBad}), "导航到凭证页面失败: Error: net::ERR_NAME_NOT_RESOLVED"},
        FatalCase{"the credentials script fails", Account::authorized,
                  with(happy_steps(), "credentials", text("### Error\nno secret")), json::array(),
                  "获取凭证失败: 浏览器操作失败: no secret"},
        FatalCase{"the capability page does not open", Account::authorized, happy_steps(),
                  json::array({kNavOk, kNavOk, kNavBad}), "导航到能力页面失败: Error: net::ERR_NAME_NOT_RESOLVED"},
        // The failed version page of the revoke check is passed over; the
        // permission page is not.
        FatalCase{"the permission page does not open", Account::authorized, happy_steps(),
                  json::array({kNavOk, kNavOk, kNavOk, kNavBad, kNavBad}),
                  "导航到权限页面失败: Error: net::ERR_NAME_NOT_RESOLVED"},
        FatalCase{"the event page does not open", Account::authorized, happy_steps(),
                  json::array({kNavOk, kNavOk, kNavOk, kNavOk, kNavOk, kNavBad}),
                  "导航到事件页面失败: Error: net::ERR_NAME_NOT_RESOLVED", {}, true, true}));

// The steps after the app's credentials: each failure leaves its warning
// and the run still answers the credentials.
struct LaterCase {
  const char* what;
  std::vector<Step> steps;
  json navigations;
  std::vector<std::string> rows;   // present among the setup's rows
  std::vector<std::string> lines;  // present in the setup file
  std::vector<std::string> err;    // present in standard error
  std::vector<std::string> absent_rows = {};
  // Unset means the case does not count the calls; 0 is a real expectation, that none was made.
  std::optional<std::size_t> console = std::nullopt;  // console API calls made
  // The App ID the run must answer and store. It differs from the usual one when the credentials
  // page names another app, which then wins over the create step.
  std::string app_id = kAppId;
  // Empty when the console shows no secret: the run still succeeds and stores the empty text.
  std::string secret = kSecret;
};
void PrintTo(const LaterCase& c, std::ostream* os) { *os << c.what; }

class LaterStep : public FeishuSetupApp, public testing::WithParamInterface<LaterCase> {};

// Whatever fails here, the run has to return the credentials, store them and end with the closing
// row. The case adds the rows, file lines and error output its own failure must leave, and rows
// that must not appear, such as a success message for a refused call.
TEST_P(LaterStep, WarnsAndGoesOn) {
  const auto& c = GetParam();
  authorized_account();
  ASSERT_TRUE(db->set_config("feishu_audit_page_url", kAudit));
  play(c.steps, c.navigations);
  auto answer = run();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (feishu::FeishuConfig{c.app_id, c.secret, std::nullopt, std::nullopt}));
  const auto got = rows();
  // Looks for the rows anywhere in the list, because the happy steps around the failing one write
  // theirs too.
  for (const auto& r : c.rows) EXPECT_TRUE(has_row(r)) << r << "\n" << testing::PrintToString(got);
  for (const auto& r : c.absent_rows) EXPECT_FALSE(has_row(r)) << r;
  EXPECT_EQ(got.back(), "info 🎉 飞书应用配置完成！App ID: " + c.app_id);
  for (const auto& l : c.lines) EXPECT_TRUE(has_file_line(l)) << l << "\n" << testing::PrintToString(file_lines());
  for (const auto& e : c.err) EXPECT_NE(err.find("[Feishu Setup] " + e), std::string::npos) << e << "\n" << err;
  if (c.console) {
    EXPECT_EQ(console_calls(), *c.console);
  }
  EXPECT_EQ(db->get_config_value("feishu_app_id").value(), c.app_id);
  EXPECT_EQ(db->get_config_value("feishu_app_secret").value(), c.secret);
  // The run never reaches past its own app.
  for (const auto& url : navigations()) {
    EXPECT_TRUE(url == kAudit || url.starts_with(kConsole + "/app")) << url;
    // The credentials page is opened with the App ID of the create step.
    if (url.starts_with(kConsole + "/app/") && !url.ends_with("/info")) {
      EXPECT_TRUE(url.starts_with(kConsole + "/app/" + c.app_id + "/")) << url;
    }
  }
  // Failed steps quote replies and error texts in their logs, so hiding is checked after every
  // case and not just after a clean run.
  expect_hidden(c.secret);
}

// What the run makes of kBrokeReply: its own prefix, then the text below the error heading. The
// expected rows are built on it.
const std::string kBroke = "浏览器操作失败: it broke";
const json kBrokeReply = text("### Error\nit broke");
// Breaks the named steps but keeps them in the list, because the run still sends those scripts and
// each must use up its reply.
std::vector<Step> broken(std::initializer_list<const char*> names) {
  auto steps = happy_steps();
  for (const char* n : names) steps = with(std::move(steps), n, kBrokeReply);
  return steps;
}

// Navigation lists fail page 4 (version), 7 (permissions, second visit) or 8 (review), and the
// scripts meant for that page are still sent. Without a token the three console calls are skipped,
// so their steps are removed, while a failing console script stays in the list. A refusal by code
// counts despite HTTP 200, and the code is named in the permission row alone. A success of "yes"
// is not a JSON true and gives the unsure warning.
INSTANTIATE_TEST_SUITE_P(
    FeishuSetupApp, LaterStep,
    testing::Values(
        LaterCase{"an object inside other text",
                  with(happy_steps(), "create", returned("ready: {\"app_id\":\"" + kAppId + "\"} (reused)")),
                  json::array(), {"info ✅ 应用已就绪: " + kAppId}, {}, {}},
        LaterCase{"the credentials name another App ID",
                  with(happy_steps(), "credentials",
                                       result({{"app_id", "cli_fromcreds"}, {"app_secret", kSecret}})),
                  json::array(), {"info ✅ 已获取凭证 App ID: cli_fromcreds"}, {}, {}, {}, std::nullopt, "cli_fromcreds"},
        LaterCase{"no App Secret",
                  with(happy_steps(), "credentials", result({{"app_id", kAppId}, {"app_secret", nullptr}})),
                  json::array(), {"warn ⚠️ 未能获取 App Secret，可能需要手动查看凭证页面"}, {}, {}, {}, std::nullopt, kAppId, ""},
        LaterCase{"the bot script fails", broken({"add_bot"}), json::array(), {}, {}, {"Add bot result: error: " + kBroke}},
        LaterCase{"the version page and the revoke check fail", broken({"revoke"}),
                  json::array({kNavOk, kNavOk, kNavOk, kNavBad}), {}, {"Version revoke check failed: " + kBroke},
                  {"Version revoke check failed: " + kBroke}, {"info ✅ 已撤回审核中的版本"}},
        LaterCase{"the token script fails", without(broken({"csrf"}), {"grant", "mode", "subscribe"}), json::array(),
                  {"warn ⚠️ CSRF Token 获取失败: " + kBroke, "warn ⚠️ 无 CSRF Token，跳过 API 方式，将尝试 UI 方式"},
                  {"CSRF token extraction failed: " + kBroke}, {}, {}, 0},
        LaterCase{"no token", without(with(happy_steps(), "csrf", result({{"csrfToken", ""}, {"found", false}})),
                                      {"grant", "mode", "subscribe"}),
                  json::array(), {"info 🔑 CSRF Token: 未找到", "warn ⚠️ 无 CSRF Token，跳过 API 方式，将尝试 UI 方式"},
                  {"CSRF token found: false, len=0"}, {"CSRF token found: false, len=0"}, {}, 0},
        LaterCase{"the three console calls fail", broken({"grant", "mode", "subscribe"}), json::array(),
                  {"warn ⚠️ 权限 API 调用失败: " + kBroke, "warn ⚠️ WebSocket 切换失败: " + kBroke,
                   "warn ⚠️ 事件订阅失败: " + kBroke},
                  {"Permission API failed: " + kBroke, "Event API failed: " + kBroke},
                  {"Permission API failed: " + kBroke, "WebSocket switch failed: " + kBroke, "Event API failed: " + kBroke},
                  {}, 3},
        // HTTP 200 with a code of the console's own is a refusal.
        LaterCase{"the console refuses",
                  with(
                      with(
                          with(happy_steps(), "grant",
                                               result({{"ok", true}, {"status", 200}, {"code", 1}, {"msg", "no scope"}})),
                          "mode", result({{"ok", false}, {"status", 403}})),
                      "subscribe", result({{"ok", true}, {"status", 200}, {"code", 99991}, {"msg", "denied"}})),
                  json::array(),
                  {"warn ⚠️ 权限 API 返回: status=200, code=1, msg=\"no scope\"",
                   "warn ⚠️ WebSocket 切换返回: status=403, msg=\"?\"",
                   "warn ⚠️ 事件订阅 API 返回: status=200, msg=\"denied\""},
                  {}, {}, {"info ✅ 消息权限已通过 API 批量开通", "info ✅ 已订阅消息接收事件 (im.message.receive_v1)"}, 3},
        LaterCase{"the event script fails", broken({"event"}), json::array(), {"warn ⚠️ 事件配置失败: " + kBroke},
                  {"Event config FAILED: " + kBroke}, {"Event config failed: " + kBroke}},
        LaterCase{"the event script did not add the event",
                  with(happy_steps(), "event", result({{"success", false}, {"msg", "no_add_event_btn"}})),
                  json::array(), {"warn ⚠️ 事件订阅可能未完成: no_add_event_btn"}, {}, {},
                  {"info ✅ 事件订阅配置完成: no_add_event_btn"}},
        LaterCase{"an event answer without a message",
                  with(happy_steps(), "event", result({{"success", true}})), json::array(),
                  {"info ✅ 事件订阅配置完成: ?"}, {}, {}},
        LaterCase{"the permission page and both permission scripts fail", broken({"p2p", "stt"}),
                  json::array({kNavOk, kNavOk, kNavOk, kNavOk, kNavOk, kNavOk, kNavBad}),
                  {"warn ⚠️ 单聊消息权限开通失败: " + kBroke, "warn ⚠️ 语音识别权限开通失败: " + kBroke},
                  {"P2P permission failed: " + kBroke, "STT permission failed: " + kBroke}, {}},
        LaterCase{"both permissions unsure",
                  with(with(happy_steps(), "p2p", result({{"success", false}})), "stt",
                                       result({{"success", "yes"}})),
                  json::array(), {"warn ⚠️ 单聊消息权限可能未开通，请手动检查", "warn ⚠️ 语音识别权限可能未开通，请手动检查"}, {}, {}},
        LaterCase{"the version script fails, the review still runs", broken({"version"}), json::array(),
                  {"warn ⚠️ 版本创建失败: " + kBroke + "，可手动创建", "info ✅ 管理后台审核通过，应用已上线！"}, {},
                  {"Version creation failed: " + kBroke}},
        LaterCase{"a version not published",
                  with(happy_steps(), "version", result({{"published", false}})), json::array(),
                  {"warn ⚠️ 版本已创建但可能未发布，请手动检查"}, {"Version result: {\"published\":false}"}, {}},
        LaterCase{"the review page and its script fail", broken({"audit"}),
                  json::array({kNavOk, kNavOk, kNavOk, kNavOk, kNavOk, kNavOk, kNavOk, kNavBad}),
                  {"warn ⚠️ 管理后台审核失败: " + kBroke + "，请手动审核"}, {"Audit FAILED: " + kBroke},
                  {"Audit failed: " + kBroke}},
        LaterCase{"a review not approved",
                  with(happy_steps(), "audit", result({{"approved", false}, {"reason", "no row"}})),
                  json::array(), {"warn ⚠️ 管理后台审核可能未完成，请手动检查"}, {}, {}},
        LaterCase{"the page does not close", with(happy_steps(), "close", error("page gone")),
                  json::array(), {}, {}, {"Close page failed (non-critical): MCP error: "}}));

// Credentials that do not parse give no injection script; the pause and
// the log-in check still come.
TEST_F(FeishuSetupApp, CredentialsThatAreNotJson) {
  // The JSON is cut off, so no cookies can be read from it. The account still counts as
  // authorized, because that depends on its status and not on the content.
  authorized_account("{\"cookiesArray\": [");
  // No injection script is sent, so its reply must go too, or the log-in check would receive
  // "restored".
  play(without(happy_steps(), {"restore"}));
  ASSERT_TRUE(run());
  const auto sent = codes();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], feishu::setup_script(feishu::kLoginCheckScript));
  const auto sleeps = clock.sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], 2s);
  EXPECT_EQ(sleeps[1], 2s);
  const auto calls = browser.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0]["tool"], "browser_navigate");
  // The second call of all is already the log-in check, so nothing was sent to the browser between
  // opening the console and checking it.
  EXPECT_EQ(calls[1]["arguments"]["code"], feishu::setup_script(feishu::kLoginCheckScript));
}

// A connection that never comes up is checked exactly fifteen times, one
// second apart, and the run goes on.
TEST_F(FeishuSetupApp, ALongConnectionThatNeverComesUp) {
  authorized_account();
  // The peer refuses the first attempt and nobody moves ws_clock, so the retry does not come and
  // the connection stays down for the whole run.
  play(happy_steps());
  ASSERT_TRUE(run());
  // Six fixed pauses, fifteen checks of one second, and two pauses of 4 s. The third 4 s pause of
  // the full run is absent because no review page is set here.
  EXPECT_EQ(clock.sleeps(), (std::vector<ms>{2s, 2s, 3s, 3s, 3s, 5s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s,
                                            1s, 1s, 4s, 4s}));
  EXPECT_TRUE(has_file_line("WebSocket connection timeout after 15s, proceeding anyway"));
  EXPECT_TRUE(has_row("warn ⚠️ WebSocket 连接超时，将继续尝试配置事件..."));
  EXPECT_TRUE(has_row("info 🔗 正在配置事件订阅..."));
  EXPECT_FALSE(manager->get_status().ws_connected);
  EXPECT_EQ(peer.request_count(FeishuPeer::Route::endpoint), 1u) << "the run starts the connection once";
}

// The command runs the flow on the clock and manager its services set was
// given, and answers the four keys in order with the secret masked for the
// page; the stored settings then answer the same masked form. An empty
// secret stays empty, so the page sees that none was found.
TEST_F(FeishuSetupApp, TheCommandAnswersTheCredentialsMasked) {
  authorized_account();
  ASSERT_TRUE(db->set_config("feishu_audit_page_url", kAudit));
  // Must come before the command is invoked: the command takes no clock or manager as arguments
  // and would otherwise wait in real time.
  feishu::set_command_setup_options(services, {.clock = &clock, .manager = manager});
  testing_support::TestApp app{home.data_dir()};
  lib::Router router;
  router.set_database(db);
  router.set_app(&app);
  router.set_services(&services);
  const std::string masked = core::mask_key(kSecret);
  // Makes sure the mask really shortens this secret; if it came back unchanged, the comparisons
  // below would pass while showing it in full.
  ASSERT_NE(masked.find("..."), std::string::npos);
  struct Case {
    // A null is the console showing no secret. The command must answer an empty text for it and
    // not a mask, which would look like a stored secret.
    const char* what;
    json secret;
    std::string shown;
  } cases[] = {{"a secret", kSecret, masked}, {"no secret", nullptr, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The clock keeps the sleeps of the first case, so each case counts its own by difference:
    // nine pauses and fifteen checks make 24.
    const auto slept = clock.sleeps().size();
    play(with(happy_steps(), "credentials", result({{"app_id", kAppId}, {"app_secret", c.secret}})));
    testing::internal::CaptureStderr();
    auto answer = testing_support::invoke(router, "setup_feishu_app");
    err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, R"({"app_id":")" + kAppId + R"(","app_secret":")" + c.shown +
                           R"(","verification_token":null,"encrypt_key":null})");
    // The settings command answers two keys, not four. The second case also shows that an empty
    // secret replaces the one stored by the first.
    EXPECT_EQ(testing_support::invoke_json(router, "get_feishu_config").dump(),
              R"({"app_id":")" + kAppId + R"(","app_secret":")" + c.shown + R"("})");
    // The run's pauses were the manual clock's: nine pauses and the fifteen checks.
    EXPECT_EQ(clock.sleeps().size() - slept, 24u);
    EXPECT_EQ(manager->get_status().connected, true) << "the run started the given manager";
    // Without a secret the run has none to hide, though a page echoes ours.
    expect_hidden(c.secret.is_string() ? kSecret : "");
  }
  EXPECT_FALSE(feishu::feishu_manager(services)->get_status().connected) << "not the set's own manager";
}

// Without a review page named (unset or empty) the review is skipped.
TEST_F(FeishuSetupApp, NoReviewPage) {
  authorized_account();
  // The unset case has to run first, since the loop stores the empty setting and does not remove
  // it again.
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty" : "unset");
    if (empty) {
      ASSERT_TRUE(db->set_config("feishu_audit_page_url", ""));
    }
    const auto before = browser.calls().size();
    // The review script is not sent, so its reply is taken out and "close" gets its own.
    play(without(happy_steps(), {"audit"}));
    ASSERT_TRUE(run());
    const auto calls = browser.calls();
    // Seven pages and fifteen scripts, one less of each than in the full run. The browser keeps
    // the calls of the first round, so the count and the loop start at before.
    ASSERT_EQ(calls.size() - before, 7u + 15u);
    for (std::size_t i = before; i < calls.size(); ++i) {
      if (calls[i]["tool"] == "browser_navigate") {
        EXPECT_TRUE(calls[i]["arguments"]["url"].get<std::string>().starts_with(kConsole)) << calls[i];
      } else {
        // Compares with the review script itself, since the number of calls alone would not show
        // which script was left out.
        EXPECT_NE(calls[i]["arguments"]["code"], feishu::setup_script(feishu::kAdminReviewScript));
      }
    }
    EXPECT_TRUE(has_row("warn ⚠️ 未配置管理后台审核页面，请手动审核"));
    EXPECT_TRUE(has_file_line("Audit skipped: no audit page url"));
    EXPECT_EQ(clock.sleeps().back(), 4s);
  }
}

}  // namespace
