// The app setup flow with the recording "playwright" stand-in answering each
// page script as scripted, and the manual clock for the pauses and the QR
// wait. Scripts left unanswered (those of finish_setup) get the stand-in's
// default text, which finish_setup passes over.
#include "dingtalk/setup_app.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "core/page_scripts.h"
#include "database/database.h"
#include "dingtalk/stream.h"
#include "dingtalk_env.h"
#include "mcp/fake_channel.h"
#include "mcp/mcp.h"
#include "support/playwright_peer.h"
#include "support/eventually.h"

namespace {

using testing_support::eventually;

using namespace std::chrono_literals;
using nlohmann::json;
using std::chrono::milliseconds;
using testing_support::DingTalkPeer;
using testing_support::PlaywrightPeer;
using testing_support::WsScript;

// Runs the whole browser setup with scripted page answers, then checks the returned configuration,
// the scripts sent, the log rows, the setup log file, stderr and the recorded pauses. The answers
// are used up one per script, so each list follows the flow's order: cookies if they are restored,
// login check, organisation, rights, navigation, application, and then credentials or secret if
// still needed. One answer too many or too few shifts all later ones to the wrong script. Runs in
// the same test share the database and the file of recorded calls, which have to be cleared in
// between.
json ok(const json& value) {
  // The value is dumped twice, because the tool reports a script's returned text as a quoted
  // string: {"a":1} arrives as "{\"a\":1}". The flow has to undo both layers to get at the fields.
  return {{"text", "### Result\n" + json(value.dump()).dump() + "\n### Ran Playwright code\n```js\n```"}};
}
// The text after the heading is what the flow gives as its error, so "page crashed" comes back
// without the heading.
json page_error(const std::string& text) { return {{"text", "### Error\n" + text}}; }
// Takes any JSON value and not just a bool, so that a test can send the text "false" as well.
json login(const json& is_login_page) { return ok({{"url", "https://x/"}, {"isLoginPage", is_login_page}}); }

// Loads the same script text that the flow sends, so a recorded call can be recognised by
// comparing its whole code.
std::string script(const char* file) { return dingtalk::setup_script(file).value(); }

const std::string kSecret = "Sx9_peerSecretValue-0123456789abcdef";

// Holds what a run needs and the readers for what it left behind. The members are public because
// the checks in the case table are lambdas that reach them through a SetupApp reference.
class SetupApp : public dingtalk_test::DingTalkEnv {
 public:
  void SetUp() override {
    // The different ports show in the expected texts which endpoint an address was built from: 9
    // for the console, 8 for the login page and 7 for the documentation.
    env.endpoint(core::kDingtalkIpProbe, "udp://127.0.0.1:9")
        .endpoint(core::kDingtalkConsole, "http://127.0.0.1:9/")
        .endpoint(core::kDingtalkLogin, "http://127.0.0.1:8")
        .endpoint(core::kDingtalkDocs, "http://127.0.0.1:7");
    // Gives a stream client started at the end of a successful run a websocket route on the peer
    // to connect to.
    peer.fixture().ws_route(std::string(DingTalkPeer::kStreamPath), WsScript{});
    auto opened = database::Database::open();
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
    ASSERT_TRUE(browser.started()) << browser.started().error();
    work = home.root() / "work";
    std::filesystem::create_directories(work);
  }
  void TearDown() override {
    manager->shutdown();
    EXPECT_TRUE(manager->wait_for_tasks(std::chrono::seconds(10)));
    mcp::stop_all_mcp_servers();
    services.stop();
  }

  // Adds one hosted account for the platform. With credentials, they and the status are written
  // together; without them, only the status is set.
  void account(const std::string& status, const std::optional<std::string>& credentials) {
    auto id = db->add_hosted_account({.name = "钉钉", .website_url = "https://x", .account_type = "internal", .platform = "dingtalk"});
    ASSERT_TRUE(id) << id.error();
    if (credentials) ASSERT_TRUE(db->update_hosted_account_credentials(*id, *credentials, status));
    else ASSERT_TRUE(db->update_hosted_account_status(*id, status));
  }
  Result<dingtalk::DingTalkConfig> run(const json& run_code, const json& navigate = json::array()) {
    // Sets the answers for each tool separately, so a scripted navigation doesn't use up an answer
    // meant for a page script. An empty list scripts nothing for that tool.
    browser.script({{"browser_run_code", run_code}, {"browser_navigate", navigate}});
    testing::internal::CaptureStderr();
    // The clock is passed as a plain pointer and stays owned by the fixture, so it has to outlive
    // the run; the manager is shared.
    auto answer = dingtalk::setup_dingtalk_app_via_browser(
        db, {.finish = {.clock = clock.get(), .manager = manager, .work_dir = work}});
    err = testing::internal::GetCapturedStderr();
    return answer;
  }
  // Gives each row as its level, a space and the message, which is the form has_row() expects.
  // Rows from other sources are left out, so they can't satisfy a check by chance.
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    const auto all = db->get_logs(100000, std::nullopt, 0).value();
    for (const auto& r : all) {
      if (r.source == "dingtalk") out.push_back(r.level + " " + r.message);
    }
    std::reverse(out.begin(), out.end());
    return out;
  }
  bool has_row(const std::string& row) const {
    const auto all = rows();
    return std::find(all.begin(), all.end(), row) != all.end();
  }
  std::string setup_file() const { return dingtalk_test::read_file(log_dir / "dingtalk_setup.log"); }
  // Returns the code of the page scripts in call order. Navigations and other tool calls are
  // skipped, so index 0 is the first script and not the first call.
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const auto& c : browser.calls()) {
      if (c["tool"] == "browser_run_code") out.push_back(c["arguments"]["code"].get<std::string>());
    }
    return out;
  }
  std::size_t count_of(const std::string& code) const {
    const auto all = codes();
    return std::count(all.begin(), all.end(), code);
  }
  // The robot script belongs to the finishing step, so one call of it shows that the flow got that
  // far. The count must be exactly 1, which needs the recorded calls of an earlier run to be
  // cleared.
  bool finished() const { return count_of(dingtalk::completion_script("robot_capability.js").value()) == 1; }
  // Looks for every run of 8 bytes from the secret and not only for the whole, so a log that
  // shortens or splits it is caught too. A secret of 16 bytes gives 9 such pieces, from offset 0
  // to 8; one shorter than 8 bytes would give none, and the check would pass without looking at
  // anything.
  void expect_secret_hidden(const std::string& secret) const {
    std::string logs;
    for (const auto& r : rows()) logs += r + "\n";
    const std::string file = setup_file();
    for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
      const std::string piece = secret.substr(i, 8);
      EXPECT_EQ(file.find(piece), std::string::npos) << piece << "\n" << file;
      EXPECT_EQ(err.find(piece), std::string::npos) << piece;
      EXPECT_EQ(logs.find(piece), std::string::npos) << piece;
    }
  }

  // Shortens the waits for tool calls and for stopping, which run in real time and aren't covered
  // by the manual clock.
  mcptest::ShortLimits limits{{.exchange = 15s, .call_first_wait = 300ms, .call_more_wait = 1200ms, .stop_wait = 300ms}};
  PlaywrightPeer browser{PlaywrightPeer::Kind::stand_in, home.root() / "pw"};
  // In this mode a pause returns at once and is recorded, so the two-minute login wait takes
  // hardly any real time and its steps can be compared.
  std::unique_ptr<core::ManualClock> clock = std::make_unique<core::ManualClock>(core::ManualClock::Sleeps::pass);
  std::shared_ptr<dingtalk::DingTalkWSManager> manager = std::make_shared<dingtalk::DingTalkWSManager>();
  std::shared_ptr<database::Database> db;
  std::filesystem::path work;
  std::string err;
};

// Plain successful answers for the steps that a case doesn't test; they only carry the flow on to
// the next script.
const json kOrgDone = ok({{"selected", true}, {"method", "already_there"}, {"steps", json::array()}});
const json kRights = ok({{"hasPermission", true}, {"currentOrg", "甲"}, {"steps", json::array()}});
const json kNav = ok({{"navigated", true}, {"url", "u"}});

// The flow's edge cases and end points, each a scripted run.
TEST_F(SetupApp, EdgeCasesAndEndPoints) {
  const std::string key = config().client_id;
  // Carries key and secret together, so the flow has no need to run the credentials or the secret
  // script afterwards.
  const json existing =
      ok({{"success", true}, {"appKey", key}, {"appSecret", config().client_secret}, {"isExisting", true}});
  struct Case {
    const char* name;
    // The outer optional decides whether there is an account row at all, the inner one whether
    // that row has credentials.
    std::optional<std::pair<std::string, std::optional<std::string>>> account;  // status, credentials
    json run_code;
    std::string error;  // empty: the run succeeds
    std::function<void(SetupApp&)> check;
    json navigate = json::array();
  };
  const std::string cookies = R"({"cookiesArray":[{"name":"s","value":"v","domain":"127.0.0.1","path":"/"}]})";
  // The lists show which failures end the run: a failed first navigation, login check or
  // application script, no organisation with rights, or no AppKey. Trouble with cookies, the
  // organisation, the rights script or the later navigation is noted and the flow goes on.
  const std::vector<Case> cases = {
      {"authorised account with cookies: no QR wait",
       std::pair{"authorized", std::optional{cookies}},
       {ok("https://x/#/index"), login(false), kOrgDone, kRights, kNav, existing},
       "",
       [&](SetupApp& t) {
         const auto sent = t.codes();
         ASSERT_GE(sent.size(), 1u);
         // Cookies have to be in place before the login check, so their script comes first.
         EXPECT_EQ(sent[0], dingtalk::cookie_script(cookies));
         // The stored text is parsed and dumped again before it goes into the script as a literal,
         // so the script never holds the raw database text.
         EXPECT_NE(sent[0].find(core::script_literal(json::parse(cookies).dump())), std::string::npos) << sent[0];
         // The first check already reports a login, so there is no second one from the waiting
         // loop.
         EXPECT_EQ(t.count_of(script("login_check.js")), 1u);
         EXPECT_FALSE(t.has_row("info ⏳ 请在浏览器中使用钉钉扫码登录..."));
         EXPECT_TRUE(t.has_row("info 🔑 正在恢复登录态..."));
         EXPECT_NE(t.setup_file().find("] cookies 注入完成\n"), std::string::npos);
         const auto sleeps = t.clock->sleeps();
         // Only the first five pauses are compared, so pauses of the later steps don't affect this
         // case.
         ASSERT_GE(sleeps.size(), 5u);
         EXPECT_EQ(std::vector<milliseconds>(sleeps.begin(), sleeps.begin() + 5),
                   (std::vector<milliseconds>{2s, 3s, 3s, 2s, 1s}));
       }},
      {"pending account: no cookie script",
       std::pair{"pending", std::optional{cookies}},
       {login(false), kOrgDone, kRights, kNav, existing},
       "",
       [&](SetupApp& t) {
         // Having cookies stored isn't enough: with the status "pending" they are left alone and
         // the first script is the login check.
         EXPECT_EQ(t.codes().at(0), script("login_check.js"));
         EXPECT_FALSE(t.has_row("info 🔑 正在恢复登录态..."));
       }},
      {"credentials that are not JSON: no injection",
       std::pair{"authorized", std::optional<std::string>{"{\"cookiesArray\": [bro"}},
       {login(false), kOrgDone, kRights, kNav, existing},
       "",
       [&](SetupApp& t) {
         // The row about restoring the login is written before the cookies are parsed. Since the
         // text can't be parsed, no script is sent and the setup log has no line about an
         // injection.
         EXPECT_EQ(t.codes().at(0), script("login_check.js"));
         EXPECT_TRUE(t.has_row("info 🔑 正在恢复登录态..."));
         EXPECT_EQ(t.setup_file().find("cookies 注入完成"), std::string::npos);
       }},
      {"first check without isLoginPage counts as logged in",
       std::nullopt,
       {ok({{"url", "u"}}), kOrgDone, kRights, kNav, existing},
       "",
       [&](SetupApp& t) { EXPECT_EQ(t.count_of(script("login_check.js")), 1u); }},
      {"a failing first check ends the run",
       std::nullopt,
       {page_error("page crashed")},
       "page crashed",
       [&](SetupApp& t) { EXPECT_FALSE(t.finished()); }},
      {"organisation script timing out: the run goes on",
       std::nullopt,
       {login(false), page_error("MCP工具调用超时 (120秒)，请重试或检查浏览器状态"), kRights, kNav, existing},
       "",
       [&](SetupApp& t) {
         // A timeout here is reported on stderr and in the setup log, and the rights check still
         // follows, as the row below shows.
         EXPECT_NE(t.err.find("[DingTalk Setup] Org selection failed: MCP工具调用超时 (120秒)，请重试或检查浏览器状态\n"),
                   std::string::npos)
             << t.err;
         EXPECT_NE(t.setup_file().find("] 组织选择失败: MCP工具调用超时"), std::string::npos);
         EXPECT_TRUE(t.has_row("info 🔑 检查开发权限..."));
       }},
      {"selected false: only the text steps in the warning",
       std::nullopt,
       {login(false), ok({{"selected", false}, {"steps", json::array({"fallthrough_no_match", 7})}}), kRights, kNav,
        existing},
       "",
       [&](SetupApp& t) {
         // The number 7 in the steps is dropped, because only texts are joined.
         EXPECT_TRUE(t.has_row("warn ⚠️ 组织选择可能未完成: fallthrough_no_match")) << testing::PrintToString(t.rows());
         EXPECT_NE(t.setup_file().find("] 组织选择未完成: fallthrough_no_match\n"), std::string::npos);
       }},
      {"selected with a method that is not text",
       std::nullopt,
       {login(false), ok({{"selected", true}, {"method", 3}}), kRights, kNav, existing},
       "",
       [&](SetupApp& t) { EXPECT_TRUE(t.has_row("info 🏢 已进入组织 (方式: unknown)")); }},
      {"no organisation with rights",
       std::nullopt,
       {login(false), kOrgDone,
        ok({{"hasPermission", false}, {"triedOrgs", json::array({"甲公司", 5, "乙公司"})}, {"steps", json::array()}})},
       "所有组织均无开发权限。已尝试: 甲公司、乙公司。请联系管理员获取权限，详见: "
       "http://127.0.0.1:7/document/orgapp/permission-application",
       [&](SetupApp& t) {
         // Names the organisations that were tried, without the 5 that isn't a text. The link
         // comes from the documentation endpoint, while the last step shows the console's host
         // without scheme or path.
         EXPECT_TRUE(t.has_row(
             "error ❌ 所有组织均无开发权限，无法继续配置。\n\n已尝试的组织: 甲公司、乙公司\n\n"
             "请联系组织管理员获取「应用开发」权限，或前往以下页面了解如何获取权限:\n"
             "http://127.0.0.1:7/document/orgapp/permission-application\n\n操作步骤:\n"
             "1. 联系企业管理员，在钉钉管理后台 → 安全中心 → 权限管理 中授予您「应用管理」权限\n"
             "2. 或者在 127.0.0.1:9 首页点击「获取权限」按照指引申请"))
             << testing::PrintToString(t.rows());
         EXPECT_NE(t.setup_file().find("] 所有组织均无开发权限: 甲公司、乙公司\n"), std::string::npos);
         // The flow has to stop before it tries to create an application without the right to do
         // so.
         EXPECT_EQ(t.count_of(script("create_app.js")), 0u);
       }},
      {"no hasPermission field: rights assumed",
       std::nullopt,
       {login(false), kOrgDone, ok({{"steps", json::array()}}), kNav, existing},
       "",
       [&](SetupApp& t) { EXPECT_TRUE(t.has_row("info ✅ 当前组织已有开发权限")); }},
      {"switched to an organisation without a name",
       std::nullopt,
       {login(false), kOrgDone, ok({{"hasPermission", true}, {"switchedOrg", true}}), kNav, existing},
       "",
       [&](SetupApp& t) { EXPECT_TRUE(t.has_row("info 🏢 已切换到有权限的组织: 未知")); }},
      {"a failing permission script: the run goes on",
       std::nullopt,
       {login(false), kOrgDone, page_error("no body"), page_error("nav failed"), existing},
       "",
       [&](SetupApp& t) {
         // A rights check that fails is not the same as an answer saying there are no rights: the
         // first only warns, the second ends the run.
         EXPECT_TRUE(t.has_row("warn ⚠️ 权限检测失败: no body，继续尝试..."));
         // The navigation to the application page fails in this case too, and is only recorded in
         // the setup log before the flow goes on.
         EXPECT_NE(t.setup_file().find("] 导航到应用开发: Err(nav failed)\n"), std::string::npos);
       }},
      {"existing app with its secret: no credentials or secret script",
       std::nullopt,
       {login(false), kOrgDone, kRights, kNav, existing},
       "",
       [&](SetupApp& t) {
         EXPECT_EQ(t.count_of(script("credentials.js")), 0u);
         EXPECT_EQ(t.count_of(script("read_secret.js")), 0u);
         EXPECT_TRUE(t.finished());
       }},
      {"new app: the secret script runs, finish_setup even without a secret",
       std::nullopt,
       {login(false), kOrgDone, kRights, kNav,
        ok({{"success", true}, {"appKey", key}, {"appSecret", ""}, {"isExisting", false}}),
        ok({{"secret", ""}, {"steps", json::array()}})},
       "",
       [&](SetupApp& t) {
         // The application answer has no secret, so the secret script is run once. When that finds
         // none either, the finishing step still runs and only the stream client isn't started.
         EXPECT_EQ(t.count_of(script("read_secret.js")), 1u);
         EXPECT_TRUE(t.finished());
         EXPECT_TRUE(t.has_row("warn ⚠️ AppSecret 为空，无法启动 Stream 客户端"));
       }},
      {"no AppKey anywhere",
       std::nullopt,
       {login(false), kOrgDone, kRights, kNav, ok({{"success", false}, {"appKey", ""}}),
        ok({{"appKey", ""}, {"appSecret", "x"}})},
       "未能获取到 AppKey，请检查浏览器页面",
       [&](SetupApp& t) {
         // The credentials script is the second and last place where the key is looked for. The
         // secret it finds here is of no use without a key, so the run ends.
         EXPECT_EQ(t.count_of(script("credentials.js")), 1u);
         EXPECT_FALSE(t.finished());
       }},
      {"a failing credentials script",
       std::nullopt,
       {login(false), kOrgDone, kRights, kNav, ok({{"msg", "no_create_btn"}}), page_error("gone")},
       "未能获取到 AppKey，请检查浏览器页面",
       [&](SetupApp& t) { EXPECT_FALSE(t.finished()); }},
      {"a failing application script ends the run",
       std::nullopt,
       {login(false), kOrgDone, kRights, kNav, page_error("drawer missing")},
       "drawer missing",
       [&](SetupApp& t) { EXPECT_FALSE(t.finished()); }},
      {"a failed navigation",
       std::nullopt,
       json::array(),
       "导航到钉钉开放平台失败: ",
       [&](SetupApp& t) {
         // The very first navigation fails, so there is neither a page script nor a pause; this is
         // why the case needs no script answers.
         EXPECT_TRUE(t.codes().empty());
         EXPECT_TRUE(t.clock->sleeps().empty());
       },
       {page_error("net::ERR_CONNECTION_REFUSED")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one database, so accounts and log rows of the previous case would otherwise
    // decide this one or satisfy its checks.
    ASSERT_TRUE(db->execute_raw("DELETE FROM hosted_accounts"));
    ASSERT_TRUE(db->execute_raw("DELETE FROM logs"));
    if (c.account) account(c.account->first, c.account->second);
    // A new clock starts with an empty list of pauses, which the cases compare from the beginning.
    clock = std::make_unique<core::ManualClock>(core::ManualClock::Sleeps::pass);
    // Opening with trunc empties the file of recorded calls, so codes() and the counts see this
    // case only.
    std::ofstream(home.root() / "pw" / "calls.jsonl", std::ios::trunc);
    auto answer = run(c.run_code, c.navigate);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->client_id, key);
    } else {
      ASSERT_FALSE(answer);
      // Compared as a prefix, because some errors go on with text from the tool, such as the
      // reason for a failed navigation.
      EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
    }
    c.check(*this);
    manager->shutdown();
  }
}

// The QR wait: 5 s per attempt on the clock, 24 attempts, the loop's own
// reading of isLoginPage.
TEST_F(SetupApp, QrLogInWait) {
  // Neither "success" nor "isExisting" is given here, so key and secret alone are enough for a
  // successful run.
  const json existing = ok({{"appKey", config().client_id}, {"appSecret", config().client_secret}});
  {
    SCOPED_TRACE("seen at attempt 7");
    // Errors, true and a missing field all count as not yet logged in.
    json replies = {login(true), login(true), page_error("busy"), ok({{"url", "u"}}), login("false")};
    while (replies.size() < 8) replies.push_back(login(true));
    for (const auto& r : {login(false), kOrgDone, kRights, kNav, existing}) replies.push_back(r);
    auto answer = run(replies);
    ASSERT_TRUE(answer) << answer.error();
    // Attempts 0 to 7 are eight waits of 5 s each, which makes 40 s.
    EXPECT_NE(err.find("[DingTalk Setup] 登录成功 (等待了 40s)\n"), std::string::npos) << err;
    // One check before the wait and eight within it.
    EXPECT_EQ(count_of(script("login_check.js")), 9u);
    EXPECT_TRUE(has_row("info ⏳ 请在浏览器中使用钉钉扫码登录..."));
    const auto sleeps = clock->sleeps();
    // The pauses in order: two before the first check, eight in the loop, then the three that
    // follow a login, 13 in all.
    std::vector<milliseconds> expected = {2s, 3s};
    expected.insert(expected.end(), 8, 5s);
    for (auto s : {3s, 2s, 1s}) expected.push_back(s);
    ASSERT_GE(sleeps.size(), expected.size());
    EXPECT_EQ(std::vector<milliseconds>(sleeps.begin(), sleeps.begin() + expected.size()), expected);
  }
  manager->shutdown();
  {
    SCOPED_TRACE("never");
    clock = std::make_unique<core::ManualClock>(core::ManualClock::Sleeps::pass);
    std::ofstream(home.root() / "pw" / "calls.jsonl", std::ios::trunc);
    // Sets a standing answer for all page scripts, so the empty list passed to run() doesn't end
    // the wait early.
    browser.answer_run_code(login(true)["text"].get<std::string>());
    auto answer = run(json::array());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "等待登录超时（120秒）");
    // The first check and 24 attempts. No other script may follow, so the flow doesn't go on after
    // the timeout.
    EXPECT_EQ(codes().size(), 25u);
    std::vector<milliseconds> expected = {2s, 3s};
    expected.insert(expected.end(), 24, 5s);
    // Compares the complete list: 24 pauses of 5 s make the 120 s named in the error, and nothing
    // is slept after them.
    EXPECT_EQ(clock->sleeps(), expected);
  }
}

// The configured organisation name reaches the script as a literal, and
// the secret never reaches a log, however the page echoes it.
TEST_F(SetupApp, OrganisationNameAndSecretMasking) {
  // A quote, a backslash, a line break and a closing script tag would each risk breaking the
  // script if the name were pasted in without escaping.
  const std::string name = "甲\"公司\\\n</script>";
  ASSERT_TRUE(db->set_config("dingtalk_org_name", name));
  const std::string key = config().client_id, secret = config().client_secret;
  // Leaves the secret out, so it has to come from the secret script, and repeats the key in the
  // steps and the page preview.
  const json created = ok({{"success", true}, {"appKey", key}, {"appSecret", ""}, {"isExisting", false},
                           {"steps", json::array({"got_appkey: " + key})}, {"bodyPreview", "AppKey " + key}});
  // The page repeats the secret inside a step, so masking the "secret" field alone would still
  // leave it in the log.
  const json found = ok({{"secret", secret}, {"steps", json::array({"found_secret", "echo " + secret})}});
  auto answer = run({login(false), kOrgDone, kRights, kNav, created, found});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, config());

  const auto sent = codes();
  ASSERT_GE(sent.size(), 2u);
  // No account was added, so index 0 is the login check and index 1 the organisation script.
  EXPECT_EQ(sent[1], dingtalk::org_select_script(name).value());
  EXPECT_NE(sent[1].find("const orgName = " + core::script_literal(name) + ";"), std::string::npos) << sent[1];
  // The script gets the host and port without the scheme, whereas the page address below keeps the
  // whole console endpoint.
  EXPECT_NE(sent[1].find("const loginHost = \"127.0.0.1:8\";"), std::string::npos);
  EXPECT_NE(sent[1].find("const appPage = \"http://127.0.0.1:9/fe/app?corpId=\";"), std::string::npos);

  const std::string file = setup_file();
  EXPECT_TRUE(file.starts_with("[")) << file;
  EXPECT_NE(file.find("] === 钉钉应用配置开始 ===\n"), std::string::npos);
  // Only the secret itself is replaced; the word "echo" in front of it stays, so the log can still
  // be used to follow the steps.
  EXPECT_NE(file.find("] Secret result: {\"secret\":\"******\",\"steps\":[\"found_secret\",\"echo ******\"]}\n"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("\"appSecret\":\"\""), std::string::npos) << file;
  expect_secret_hidden(secret);
  // Masking applies to the logs only: the database must hold the real value, or later connections
  // couldn't use it.
  EXPECT_EQ(db->get_config_value("dingtalk_client_secret").value(), secret);
}

TEST_F(SetupApp, ADatabaseErrorEndsBeforeTheBrowser) {
  // The flow looks up the account before it touches the browser, so a missing table has to end it
  // with no call recorded.
  ASSERT_TRUE(db->execute_raw("DROP TABLE hosted_accounts"));
  auto answer = run(json::array());
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("hosted_accounts"), std::string::npos) << answer.error();
  EXPECT_TRUE(browser.calls().empty());
  // The log table is still there, so the row written before the failing lookup can be found.
  EXPECT_TRUE(has_row("info 🔑 检查账号托管授权状态..."));
}

TEST(SetupAppHelpers, JoinAndMask) {
  // Entries that aren't texts are skipped without leaving an extra separator, and a nested list
  // isn't opened, so "c" doesn't appear.
  EXPECT_EQ(dingtalk::join_strings(json::array({"a", 1, nullptr, "b", json::array({"c"})}), "、"), "a、b");
  // A value that isn't a list gives an empty text and no error, so an answer without steps can be
  // passed in as it is.
  EXPECT_EQ(dingtalk::join_strings(json::object(), ", "), "");
  EXPECT_EQ(dingtalk::join_strings(json(), ", "), "");
  const json found = {{"appKey", "dingk"}, {"appSecret", "abcdefghijklmnop"},
                      {"steps", json::array({"found_secret_fiber: ...(len=16)", "x abcdefghijklmnop y"})}};
  // The value to hide is taken from the result's own appSecret field, and its copy inside the
  // second step is replaced as well. The first step contains only the length, so it stays as it
  // is.
  EXPECT_EQ(dingtalk::masked_result(found, ""),
            R"x({"appKey":"dingk","appSecret":"******","steps":["found_secret_fiber: ...(len=16)","x ****** y"]})x");
  // Masked inside each text and name, so the writer's escapes hide nothing.
  EXPECT_EQ(dingtalk::masked_result(json{{"steps", json::array({"x a\"b\\c y"})}, {"a\"b\\c", 1}}, "a\"b\\c"),
            R"({"******":1,"steps":["x ****** y"]})");
  // Text that does not parse injects nothing; parsed text is re-serialised.
  EXPECT_EQ(dingtalk::cookie_script("{\"cookiesArray\": [bro"), "");
  const std::string filled = dingtalk::cookie_script("{ \"cookiesArray\" : [] }");
  EXPECT_NE(filled.find("JSON.parse(" + core::script_literal(R"({"cookiesArray":[]})") + ")"), std::string::npos)
      << filled;
}

}  // namespace
