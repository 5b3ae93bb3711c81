// The setup's page scripts in the real browser of the pinned "playwright"
// server, against the fixture console and review page. Each test starts
// its own browser and runs a group of cases in it, so the groups can run
// side by side.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/account.h"
#include "commands/account_browser.h"
#include "core/text.h"
#include "database/database.h"
#include "feishu/setup_scripts.h"
#include "mcp/browser.h"
#include "mcp/mcp.h"
#include "support/feishu_console.h"
#include "support/playwright_peer.h"
#include "support/scoped_env.h"
#include "support/setup_pauses.h"
#include "support/temp_home.h"

namespace {

using nlohmann::json;
using testing_support::AuditRow;
using testing_support::ConsoleApp;
using testing_support::ConsoleVersion;
using testing_support::FeishuConsoleState;
using testing_support::PlaywrightPeer;

// kOurs bears the name "SorvaneBot" that the create script reuses; kOther does not, so a list
// holding just kOther leads to a new app. Expected answers are built from these fields, which
// keeps ids and secret in step with the fixture state.
const ConsoleApp kOther{"cli_other9", "Inventory Sync", "OtherAppSecretValue0000001"};
const ConsoleApp kOurs{"cli_ours7", "SorvaneBot", "OurAppSecretValue000000001"};

// Fixture for one browser and one fixture console per test. A case first puts the console into a
// state with set(), then loads a page with open(), then runs a script through answer_of(),
// answer() or run(). That order matters: a page loaded before set() would still show the previous
// state.
class SetupPages : public testing::Test {
 protected:
  // The endpoint variable comes first because addresses such as feishu::version_page_url() are
  // built from it and must lead to the fixture. The pauses are shortened before a script can run,
  // since run() puts them into the code it sends.
  void SetUp() override {
    env_.set("SORVANEBOT_ENDPOINT_FEISHU_CONSOLE", console_.origin());
    testing_support::shorten_setup_pauses(services_, testing_support::kPageStepPauseScale);
    start_browser();
  }
  // The peer goes before the servers, in the same order as in start_browser(), and the services
  // stop last, while the members that use them still exist.
  void TearDown() override {
    peer_.reset();
    mcp::stop_all_mcp_servers();
    services_.stop();
  }
  // Also called in the middle of a test to get a browser without the earlier one's cookies. A
  // failed start ends this helper with a fatal failure; called from SetUp() that makes gtest skip
  // the test body, but a test body calling it directly carries on.
  void start_browser() {
    peer_.reset();
    mcp::stop_all_mcp_servers();
    // The counter gives each start its own directory, pw1, then pw2, so a second browser in the
    // same test finds nothing the first one stored.
    peer_.emplace(PlaywrightPeer::Kind::real, home_.root() / ("pw" + std::to_string(++browsers_)));
    ASSERT_TRUE(peer_->started()) << peer_->started().error();
  }

  // Two layers can fail: joining the job, and the navigation inside a job that was joined. The
  // message takes the error from whichever layer has it. The ASSERT leaves just this helper, not
  // the calling test.
  void open(const std::string& url) {
    auto job = mcp::browser::navigate(url);
    auto done = mcp::browser::join_checked(job);
    ASSERT_TRUE(done && *done) << url << ": " << (done ? done->error() : done.error());
  }
  // The script's return value, or why there is none ("thrown: " and the
  // server's error text for a script that threw).
  Result<std::string> run(const std::string& code) {
    // With the pauses the setup puts into the scripts it runs.
    auto job = mcp::browser::run_code(mcp::browser::with_setup_pauses({{"code", code}})["code"].get<std::string>());
    // The checks go from the outside in: the job gave no answer, the answer is an error, the
    // answer's text reports a thrown script, the text holds no result. The thrown check has to
    // come before the result is extracted, or such a script would end as "no result in" without
    // its own error.
    auto joined = mcp::browser::join(job);
    if (!joined) return fail(joined.error());
    if (!*joined) return fail(joined->error());
    if (auto thrown = mcp::browser::error_answer(**joined)) return fail("thrown: " + *thrown);
    auto value = mcp::browser::run_code_result(**joined);
    if (!value) return fail("no result in: " + **joined);
    return *value;
  }
  // For scripts that return JSON text. A failed run or unreadable text is recorded as a non-fatal
  // failure and the caller still gets a json value, null when the script gave no text, so the
  // comparison that follows fails as well.
  json answer(const std::string& code) {
    auto text = run(code);
    EXPECT_TRUE(text) << text.error();
    if (!text) return nullptr;
    // With exceptions switched off, bad text yields a discarded value instead of a throw, which
    // lets the next check print the text itself.
    auto value = json::parse(*text, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << *text;
    return value;
  }
  // For the scripts that are fixed text looked up by name. Those built for an app id or a token
  // are passed to answer() as they are.
  json answer_of(std::string_view name) { return answer(std::string(feishu::setup_script(name))); }
  // String() turns whatever the expression gives into text, so a global that was never set can be
  // compared as the word "undefined". The expression is pasted into the function unquoted and has
  // to be a single JavaScript expression.
  std::string page_eval(const std::string& expression) {
    auto r = run("async (page) => String(await page.evaluate(() => " + expression + "))");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : "";
  }
  // Replaces the whole console state, so fields a case leaves out return to their defaults, and
  // resets the site so that request counts start again for the case.
  void set(FeishuConsoleState state) {
    console_.set(std::move(state));
    console_.site().reset();
  }

  // First, so that it outlives everything handed it.
  core::Services services_;
  core::CurrentServices current_{services_};
  testing_support::TempHome home_;
  testing_support::EnvGuard env_;
  testing_support::FeishuConsole console_;
  // Optional, so that start_browser() can destroy the old peer before the next one is built.
  std::optional<PlaywrightPeer> peer_;
  int browsers_ = 0;
};

// Gives the path alone, such as /app/cli_ours7/bot. console_.url() puts the origin in front for
// opening it, while request counts are looked up by the bare path.
std::string app_url(const std::string& id, const std::string& page) { return "/app/" + id + "/" + page; }

// ---------------------------------------------------------------------------

TEST_F(SetupPages, SessionRestoreLoginCheckAndTheApp) {
  // A log-in in the automated browser, captured into the hosted account.
  set({.apps = {kOurs}, .session = "s3ssion-0ne"});
  auto db = database::Database::open();
  ASSERT_TRUE(db) << db.error();
  auto id = commands::account::add_internal_platform_account(*db, "feishu", std::nullopt, std::nullopt);
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(commands::account::authorize_hosted_account(*db, *id));
  // The script returns only once the address ends in /app, which means the log-in is through.
  // Without that wait the capture below could read the cookies before the session is among them.
  auto logged_in = run(
      "async (page) => { await page.click('#login'); await page.waitForURL(/\\/app$/); return page.url(); }");
  ASSERT_TRUE(logged_in) << logged_in.error();
  auto captured = commands::account::capture_browser_credentials(*db, *id);
  ASSERT_TRUE(captured && captured->success) << (captured ? captured->message : captured.error());
  auto account = (*db)->get_account_by_platform("feishu");
  ASSERT_TRUE(account && *account && (*account)->credentials);
  EXPECT_EQ((*account)->status, "authorized");

  // A fresh browser has no session: the console sends it to log in.
  start_browser();
  open(console_.url("/app"));
  auto before = answer_of(feishu::kLoginCheckScript);
  EXPECT_EQ(before["isLoggedIn"], false) << before;
  EXPECT_NE(before["url"].get<std::string>().find("/passport/login"), std::string::npos);

  auto script = feishu::cookie_injection_script(*(*account)->credentials);
  ASSERT_TRUE(script);
  auto restored = run(*script);
  ASSERT_TRUE(restored) << restored.error();
  // The script answers with the address it ended on: /app itself, not the log-in page that the
  // same browser was sent to a moment ago.
  EXPECT_EQ(*restored, console_.url("/app"));
  bool sent = false;
  for (const auto& r : console_.site().requests("/app"))
    sent = sent || r.header("Cookie").value_or("").find("session=s3ssion-0ne") != std::string::npos;
  EXPECT_TRUE(sent) << "the reload carried the stored session";
  auto after = answer_of(feishu::kLoginCheckScript);
  EXPECT_EQ(after, json({{"url", console_.url("/app")}, {"title", "开发者后台"}, {"isLoggedIn", true}}));

  // Damaged or hostile credentials: no script at all, or one whose values
  // stay values.
  EXPECT_FALSE(feishu::cookie_injection_script(R"({"cookiesArray": []}; globalThis.pwned = 1; ({)"));
  // The cookie value closes a double-quoted string and adds an assignment. Pasted without escaping
  // it would run and set globalThis.pwned; the checks below want that global undefined and the
  // same text in document.cookie.
  auto hostile = feishu::cookie_injection_script(
      json{{"cookiesArray", {{{"name", "x"}, {"value", "\"+(globalThis.pwned=1)+\""}, {"url", console_.origin()}}}}}
          .dump());
  ASSERT_TRUE(hostile);
  ASSERT_TRUE(run(*hostile));
  EXPECT_EQ(page_eval("globalThis.pwned"), "undefined");
  EXPECT_NE(page_eval("document.cookie").find("globalThis.pwned=1"), std::string::npos) << "the value is the cookie's";

  // Create or reuse, against lists with and without our app.
  struct Case {
    const char* what;
    FeishuConsoleState state;
    std::string page;
    json expected;  // app_id and message
  } cases[] = {
      {"a page already on an app", {.apps = {kOther}}, app_url(kOther.id, "baseinfo"),
       {{"app_id", kOther.id}, {"message", "已有应用，跳过创建"}}},
      {"our app below another", {.apps = {kOther, kOurs}}, "/app",
       {{"app_id", kOurs.id}, {"message", "已有 SorvaneBot 应用，复用"}}},
      {"only another app", {.apps = {kOther}}, "/app", {{"app_id", "cli_fixture1"}, {"message", "应用创建完成"}}},
      {"no app and no create button", {.create_button = false}, "/app", {{"message", "未找到创建按钮也未找到已有应用"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    set(c.state);
    open(console_.url(c.page));
    // Counted just before the script runs, so the comparison below covers only what the script
    // itself did and not what earlier cases left in the log.
    const auto before_actions = console_.actions().size();
    auto got = answer_of(feishu::kCreateAppScript);
    // An expected value without app_id marks the case that fails, whose answer is compared whole.
    // A success also carries a url, so it is checked field by field, and the url has to name the
    // same app.
    if (c.expected.contains("app_id")) {
      EXPECT_EQ(got["success"], true) << got;
      EXPECT_EQ(got["app_id"], c.expected["app_id"]) << got;
      EXPECT_NE(got["url"].get<std::string>().find(c.expected["app_id"].get<std::string>()), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, json({{"success", false}, {"message", c.expected["message"]}}));
    }
    EXPECT_EQ(got["message"], c.expected["message"]) << got;
    const auto actions = console_.actions();
    // The one case that creates an app: the list holds only kOther, so the log must grow by
    // exactly one entry, the create call with our name and description. In the others the script
    // settles for an app already there or gives up, and the log must not grow.
    if (std::string(c.what) == "only another app") {
      ASSERT_EQ(actions.size(), before_actions + 1);
      EXPECT_EQ(actions.back(), json({{"action", "create"},
                                      {"name", "SorvaneBot"},
                                      {"description", "SorvaneBot AI 智能助手 - 自动消息回复机器人"}}));
      EXPECT_TRUE(console_.requests_naming(kOther.id).empty()) << "the other app is never opened";
    } else {
      EXPECT_EQ(actions.size(), before_actions) << "nothing is created";
    }
  }
}

TEST_F(SetupPages, CredentialsBotRevokeAndToken) {
  const std::string info = console_.url(app_url(kOurs.id, "info"));
  set({.apps = {kOurs}});
  open(info);
  EXPECT_EQ(answer_of(feishu::kCredentialsScript),
            json({{"app_id", kOurs.id}, {"app_secret", kOurs.secret}, {"url", info}}));
  set({.apps = {kOurs}, .secret_revealable = false});
  open(info);
  // A secret the page will not reveal comes back as null under its usual key. The answer keeps its
  // three keys, so a reader has to test the value and not whether the key is there.
  EXPECT_EQ(answer_of(feishu::kCredentialsScript), json({{"app_id", kOurs.id}, {"app_secret", nullptr}, {"url", info}}));

  open(console_.url(app_url(kOurs.id, "capability")));
  EXPECT_EQ(answer_of(feishu::kAddBotScript), json({{"success", true}, {"steps", {"add_bot_clicked", "bot_page_loaded"}}}));
  // Shows that the script really reached the bot page and did not just report the step. It has to
  // stand before the next open(), which loads that same page and would make the count 2.
  EXPECT_EQ(console_.site().request_count(app_url(kOurs.id, "bot")), 1u);
  open(console_.url(app_url(kOurs.id, "bot")));
  EXPECT_EQ(answer_of(feishu::kAddBotScript), json({{"success", true}, {"steps", {"bot_already_configured"}}}));

  struct Revoke {
    const char* what;
    FeishuConsoleState state;
    json expected;
    const char* status_after;
  } revokes[] = {
      {"under review", {.apps = {kOurs}, .versions = {{"1.0.0", "审核中"}}},
       {{"revoked", true}, {"msg", "version_revoked"}}, "待申请"},
      {"no confirmation dialog", {.apps = {kOurs}, .versions = {{"1.0.0", "审核中"}}, .revoke_dialog = false},
       {{"revoked", false}, {"msg", "confirm_dialog_not_found"}}, "审核中"},
      {"nothing under review", {.apps = {kOurs}, .versions = {{"1.0.0", "已发布"}}},
       {{"revoked", false}, {"msg", "no_pending_review"}}, "已发布"},
  };
  // Each case has exactly one version, which is what makes versions[0] valid below. The answer is
  // what the script claims; the status read back from the console shows what happened, for
  // instance still 审核中 when no confirmation dialog came up.
  for (auto& c : revokes) {
    SCOPED_TRACE(c.what);
    set(c.state);
    open(console_.url(app_url(kOurs.id, "apprelease/version")));
    EXPECT_EQ(answer_of(feishu::kRevokeVersionScript), c.expected);
    EXPECT_EQ(console_.state().versions[0].status, c.status_after);
  }

  set({.apps = {kOurs}, .csrf_token = "tok-123"});
  open(console_.url(app_url(kOurs.id, "auth")));
  EXPECT_EQ(answer_of(feishu::kCsrfTokenScript), json({{"csrfToken", "tok-123"}, {"found", true}}));
  set({.apps = {kOurs}, .csrf_token = std::nullopt});
  open(console_.url(app_url(kOurs.id, "auth")));
  // A page without a token is an answer and not an error: the token is an empty string and "found"
  // is false.
  EXPECT_EQ(answer_of(feishu::kCsrfTokenScript), json({{"csrfToken", ""}, {"found", false}}));
}

// Logs in first because each call below is checked for the session cookie, then stays on the app's
// auth page while the scripts send their requests from it.
TEST_F(SetupPages, ConsoleApiCalls) {
  set({.apps = {kOurs}, .session = "api-session"});
  open(console_.url("/passport/login"));
  // Only the wait matters here. The empty string is still a value, so run() reports success.
  ASSERT_TRUE(run("async (page) => { await page.click('#login'); await page.waitForURL(/\\/app$/); return ''; }"));
  open(console_.url(app_url(kOurs.id, "auth")));

  // Each call's body byte for byte, with the token and the session.
  const std::string token = "to'k\"en\\x";
  // The token holds a single quote, a double quote and a backslash, the characters that would end
  // or change a JavaScript string. The header check below passes only if the scripts escape them
  // and the page gets the token unchanged.
  const struct {
    std::string script;
    const feishu::ConsoleCall& call;
  } calls[] = {
      {feishu::permission_grant_script(token, kOurs.id), feishu::kPermissionGrantCall},
      {feishu::event_mode_script(token, kOurs.id), feishu::kEventModeCall},
      {feishu::event_subscription_script(token, kOurs.id), feishu::kEventSubscriptionCall},
  };
  for (const auto& c : calls) {
    // The app id is the last part of the path, so the constant has to end where the id begins.
    const std::string path = std::string(c.call.path) + kOurs.id;
    SCOPED_TRACE(path);
    EXPECT_EQ(answer(c.script), json({{"ok", true}, {"status", 200}, {"code", 0}, {"msg", "success"}}));
    auto got = console_.site().requests(path);
    // Fatal, because got[0] is read next. Exactly one request also rules out a script that sends
    // its call twice.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].body, c.call.body);
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    EXPECT_EQ(got[0].header("X-CSRF-Token"), token);
    EXPECT_NE(got[0].header("Cookie").value_or("").find("session=api-session"), std::string::npos);
  }
  // The loop compares the sent body with the same constant the script is built from, so a changed
  // constant would pass there. This literal pins the list of scope ids and the flags themselves.
  EXPECT_EQ(console_.site().requests(std::string(feishu::kPermissionGrantCall.path) + kOurs.id)[0].body,
            R"({"appScopeIDs":["20001","20008","20006","20004","20011","20012","20013","20014","20015","1000","3001"],)"
            R"("userScopeIDs":[],"scopeIds":[],"operation":"add","isDeveloperPanel":true})");

  // What the console answers, and "ok" from the HTTP status alone.
  const std::string grant = std::string(feishu::kPermissionGrantCall.path) + kOurs.id;
  // Starts from a plain text reply and replaces its whole header list, leaving JSON as the only
  // content type.
  auto json_answer = [](int status, const std::string& body) {
    auto r = testing_support::FixtureReply::text(body, status);
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  };
  struct Case {
    const char* what;
    testing_support::FixtureReply reply;
    json expected;  // null: an {error} answer
  } cases[] = {
      {"a refusal inside a 200", json_answer(200, R"({"code":1,"msg":"no permission"})"),
       {{"ok", true}, {"status", 200}, {"code", 1}, {"msg", "no permission"}}},
      {"a 500 with JSON", json_answer(500, R"({"code":500,"msg":"internal"})"),
       {{"ok", false}, {"status", 500}, {"code", 500}, {"msg", "internal"}}},
      {"a 500 page", testing_support::FixtureReply::html("<h1>500</h1>"), nullptr},
      {"an HTML answer", testing_support::FixtureReply::html("<html>log in</html>"), nullptr},
  };
  // The html() replies above are given no status, so this one gets its 500 here. The index points
  // at "a 500 page" and has to move with it if the cases are reordered.
  cases[2].reply.status = 500;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Queued for this path right before the call that is to receive it, so that each case meets
    // its own reply.
    console_.site().enqueue(grant, c.reply);
    auto got = answer(feishu::permission_grant_script(token, kOurs.id));
    // A body that is not JSON gives an object holding only "error", whatever the HTTP status; its
    // wording is left open. A JSON body gives the four fields, and there "ok" alone is not enough:
    // status 200 with code 1 is ok true, yet a refusal.
    if (c.expected.is_null()) {
      ASSERT_TRUE(got.is_object() && got.contains("error")) << got;
      EXPECT_EQ(got.size(), 1u) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }

  // A token the browser cannot send as a header (a line feed inside) still
  // reaches the page whole, and the page answers the refusal as {error}.
  const std::string broken = "a'b\nc";
  // The browser must turn the header down before anything is sent, so the console's count for this
  // path has to be the same after the call.
  const auto before = console_.site().request_count(grant);
  auto refused = answer(feishu::permission_grant_script(broken, kOurs.id));
  ASSERT_TRUE(refused.contains("error")) << refused;
  EXPECT_EQ(console_.site().request_count(grant), before);
}

TEST_F(SetupPages, EventPageAndPermissions) {
  const std::string event = console_.url(app_url(kOurs.id, "event"));
  struct EventCase {
    const char* what;
    FeishuConsoleState state;
    json expected;
    // What the console itself recorded during the case. An empty list means the script must have
    // changed nothing there, whatever steps it reports.
    std::vector<json> actions;
  } events[] = {
      {"already subscribed", {.apps = {kOurs}, .long_connection = true, .events = {"im.message.receive_v1"}},
       {{"success", true}, {"msg", "event_already_exists"}, {"steps", json::array()}}, {}},
      {"mode and event from scratch", {.apps = {kOurs}},
       {{"success", true},
        {"msg", "event_added_via_ui"},
        {"steps",
         {"edit_icon_clicked", "long_conn_selected", "websocket_saved", "page_reloaded", "add_btn_clicked",
          "event_dialog_appeared", "search_filled", "checkbox_clicked", "confirm_clicked",
          "permission_dialog_confirmed"}}},
       {{{"action", "event_mode"}, {"mode", "4"}}, {{"action", "events"}, {"events", {"im.message.receive_v1"}}}}},
      {"the add button stays disabled", {.apps = {kOurs}, .long_connection = true, .add_event_disabled = true},
       {{"success", false},
        {"msg", "event_add_uncertain"},
        {"steps",
         {"websocket_already_enabled", "btn_still_disabled", "force_clicked_disabled_btn", "no_event_dialog",
          "no_checkbox_found", "no_search_result"}}},
       {}},
  };
  for (auto& c : events) {
    SCOPED_TRACE(c.what);
    set(c.state);
    const auto before = console_.actions().size();
    open(event);
    EXPECT_EQ(answer_of(feishu::kEventConfigScript), c.expected);
    const auto actions = console_.actions();
    // Compares only the entries added since "before": none when the event is already subscribed,
    // two when both the mode and the event have to be set, in that order.
    EXPECT_EQ(std::vector<json>(actions.begin() + before, actions.end()), c.actions);
  }

  const std::string auth = console_.url(app_url(kOurs.id, "auth"));
  // The scopes the dialog offers in the last case, without speech recognition, so the search finds
  // no label to tick.
  const std::vector<std::string> no_speech = {"im:message.p2p_msg:readonly", "im:message:send_as_bot"};
  struct PermissionCase {
    const char* what;
    std::string_view script;
    FeishuConsoleState state;
    json expected;
  } permissions[] = {
      {"direct messages granted", feishu::kP2pPermissionScript, {.apps = {kOurs}},
       {{"success", true},
        {"msg", "p2p_enabled"},
        {"steps", {"open_btn_clicked", "search_filled", "checkbox_clicked", "confirm_clicked"}}}},
      {"direct messages already on", feishu::kP2pPermissionScript,
       {.apps = {kOurs}, .granted = {"im:message.p2p_msg:readonly"}},
       {{"success", true}, {"msg", "p2p_already_enabled"}, {"steps", {"p2p_already_enabled"}}}},
      {"no open button", feishu::kP2pPermissionScript, {.apps = {kOurs}, .open_scope_button = false},
       {{"success", false}, {"msg", "no_open_btn"}, {"steps", json::array()}}},
      {"speech recognition granted", feishu::kSttPermissionScript, {.apps = {kOurs}},
       {{"success", true},
        {"msg", "stt_enabled"},
        {"steps", {"open_btn_clicked", "search_filled", "checkbox_clicked", "confirm_clicked"}}}},
      {"speech recognition not offered", feishu::kSttPermissionScript,
       {.apps = {kOurs}, .scope_choices = no_speech},
       {{"success", false},
        {"msg", "stt_enable_uncertain"},
        {"steps", {"open_btn_clicked", "search_filled", "stt_label_not_found", "confirm_clicked"}}}},
  };
  // The answers are compared whole, steps and their order included. In the last case the dialog is
  // confirmed with nothing ticked, and the script must answer "uncertain" and not success.
  for (auto& c : permissions) {
    SCOPED_TRACE(c.what);
    set(c.state);
    open(auth);
    EXPECT_EQ(answer_of(c.script), c.expected);
  }
  // Reads the state left by the last case of the loop, so the case without the speech scope has to
  // stay last.
  EXPECT_EQ(console_.state().granted, std::set<std::string>{}) << "the last case granted nothing";
}

// Script 14 in each case of the version page; two groups, two browsers.
struct VersionCase {
  const char* what;
  FeishuConsoleState state;
  json expected;  // without "url"
  // False where the script may end on another page, such as the version's detail page; the address
  // is then dropped without a check.
  bool url_is_version_page;
  std::vector<std::string> published;  // versions under review afterwards
};

// A free function cannot reach the fixture's protected members, so the tests hand in the console
// and a callback that runs the script. A fatal failure ends the remaining cases of the group but
// not the calling test.
void run_version_cases(testing_support::FeishuConsole& console, std::vector<VersionCase>& cases,
                       const std::function<json()>& run) {
  const std::string version_page = console.url(app_url(kOurs.id, "apprelease/version"));
  EXPECT_EQ(feishu::version_page_url(kOurs.id), version_page) << "built from FEISHU_CONSOLE";
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    console.set(c.state);
    console.site().reset();
    // No page is opened beforehand: the script goes to the version page by itself, which the
    // request count at the end of the loop confirms.
    auto got = run();
    ASSERT_TRUE(got.is_object()) << got;
    if (got.contains("url")) {
      if (c.url_is_version_page) EXPECT_EQ(got["url"], version_page);
      got.erase("url");
    }
    // The text length depends on the page; check its form only.
    if (got.contains("steps") && got["steps"].size() > 2) {
      // The third step holds a number that changes with the page text. Its prefix is checked and
      // the step is then replaced by the fixed word the expected lists use, so the rest can be
      // compared whole.
      const std::string length = got["steps"][2];
      EXPECT_EQ(length.rfind("body_text_len: ", 0), 0u) << length;
      got["steps"][2] = "body_text_len";
    }
    EXPECT_EQ(got, c.expected);
    std::vector<std::string> under_review;
    for (const auto& v : console.state().versions)
      if (v.status == "审核中") under_review.push_back(v.version);
    // Only versions with the status 审核中 are collected. A released 1.0.0 is therefore left out, and
    // that case expects an empty list although the version exists.
    EXPECT_EQ(under_review, c.published);
    EXPECT_GE(console.site().request_count(app_url(kOurs.id, "apprelease/version")), 1u);
  }
}

// Starts from an explicit array, so an empty list gives [] and not null.
json steps_of(std::initializer_list<const char*> steps) {
  json out = json::array();
  for (const char* s : steps) out.push_back(s);
  return out;
}

TEST_F(SetupPages, VersionReleaseCreatesAndApplies) {
  using CV = FeishuConsoleState::CreateVersion;
  // The same app without versions, met with the create button working, disabled and absent. The
  // first four steps are the same in each, and the button decides how the script goes on.
  std::vector<VersionCase> cases = {
      {"no version yet",
       {.apps = {kOurs}},
       {{"success", true},
        {"published", true},
        {"steps", steps_of({"navigated_to_version_page", "table_loaded", "body_text_len",
                            "has_version: false, has_pending: false", "create_version_clicked", "version_filled",
                            "desc_filled", "save_clicked", "dialog_appeared",
                            "dialog_confirm: [role=\"dialog\"] button:has-text(\"申请线上发布\")"})}},
       true,
       {"1.0.0"}},
      {"the create button disabled",
       {.apps = {kOurs}, .create_version = CV::disabled},
       {{"success", false},
        {"msg", "create_btn_disabled_version_exists"},
        {"steps", steps_of({"navigated_to_version_page", "table_loaded", "body_text_len",
                            "has_version: false, has_pending: false", "create_version_btn_disabled"})}},
       true,
       {}},
      {"no create button",
       {.apps = {kOurs}, .create_version = CV::absent},
       {{"success", false},
        {"msg", "no_create_btn_and_no_version"},
        {"steps", steps_of({"navigated_to_version_page", "table_loaded", "body_text_len",
                            "has_version: false, has_pending: false", "no_create_version_btn"})}},
       true,
       {}},
  };
  run_version_cases(console_, cases, [&] { return answer(feishu::version_release_script(kOurs.id)); });
  // Only the first case publishes, and the two after it must add no action of their own, so its
  // publish entry has to be the last one in the log still.
  EXPECT_EQ(console_.actions().back(), json({{"action", "publish"}, {"version", "1.0.0"}}));
}

TEST_F(SetupPages, VersionReleaseOfAnExistingVersion) {
  // Three ways past the usual save dialog. Version 待申请 counts as pending and is applied for from
  // its detail page; 已发布 has no publish button there, so the script falls through to the create
  // button and finds none; and when saving brings up no dialog, it publishes in a separate step.
  std::vector<VersionCase> cases = {
      {"1.0.0 waiting to be applied for",
       {.apps = {kOurs}, .versions = {{"1.0.0", "待申请"}}},
       {{"success", true},
        {"published", true},
        {"steps", steps_of({"navigated_to_version_page", "table_loaded", "body_text_len",
                            "has_version: true, has_pending: true", "found_existing_version", "clicked_version_link",
                            "publish_btn_clicked", "confirm_dialog_clicked"})}},
       false,
       {"1.0.0"}},
      {"1.0.0 already released",
       {.apps = {kOurs}, .versions = {{"1.0.0", "已发布"}}},
       {{"success", false},
        {"msg", "no_create_btn_and_no_version"},
        {"steps", steps_of({"navigated_to_version_page", "table_loaded", "body_text_len",
                            "has_version: true, has_pending: false", "found_existing_version", "clicked_version_link",
                            "publish_btn_not_found_on_detail", "no_create_version_btn"})}},
       false,
       {}},
      {"saving shows no dialog",
       {.apps = {kOurs}, .save_dialog = false},
       {{"success", true},
        {"published", true},
        {"steps", steps_of({"navigated_to_version_page", "table_loaded", "body_text_len",
                            "has_version: false, has_pending: false", "create_version_clicked", "version_filled",
                            "desc_filled", "save_clicked", "no_save_dialog", "publish_after_save",
                            "publish_confirmed"})}},
       false,
       {"1.0.0"}},
  };
  run_version_cases(console_, cases, [&] { return answer(feishu::version_release_script(kOurs.id)); });
}

// ---------------------------------------------------------------------------

TEST_F(SetupPages, AdminReviewApprovesOnlyOurApp) {
  testing_support::FeishuAuditPage audit;
  // Listed first in each case, so a script that simply took the top row would open the wrong app.
  const AuditRow other{"Expense Helper", "另一家公司"};
  struct Case {
    const char* what;
    std::vector<AuditRow> rows;
    json expected;  // steps and page_preview checked apart
    std::vector<std::string> approved;
  } cases[] = {
      {"another organisation's app above ours",
       {other, {"SorvaneBot", "本组织"}},
       {{"success", true}, {"approved", true}, {"clicked", true}},
       {"SorvaneBot"}},
      {"our row has no review button", {other, {"SorvaneBot", "本组织", false}},
       {{"success", false}, {"msg", "no_audit_btn"}}, {}},
      {"our app is not listed", {other}, {{"success", false}, {"msg", "no_sorvanebot_in_audit"}}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows have to be in place before open() loads the page, and the reset limits the request
    // check below to this case.
    audit.set_rows(c.rows);
    audit.site().reset();
    open(audit.url());
    auto got = answer_of(feishu::kAdminReviewScript);
    ASSERT_TRUE(got.is_object()) << got;
    // Copied out before the key is erased, because the steps are checked one by one while the rest
    // of the answer is compared whole.
    json steps = got["steps"];
    got.erase("steps");
    if (got.contains("page_preview")) {
      const std::string preview = got["page_preview"];
      // Counts characters, not bytes: the preview is cut at 300 characters, and a Chinese one
      // takes three bytes in UTF-8.
      EXPECT_EQ(core::utf8_length(preview), 300u) << preview;
      EXPECT_EQ(preview.rfind("应用审核\n", 0), 0u) << preview;
      got.erase("page_preview");
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(audit.approved(), c.approved);
    for (const auto& r : audit.site().requests())
      EXPECT_EQ(r.target.find("Expense"), std::string::npos) << "the other app is never opened: " << r.target;
    if (c.approved.empty()) {
      // The last step tells how far the script got. With one row our app is missing and it stops
      // after the table; with two our row was found, but it has no review button to count.
      EXPECT_EQ(steps.back(), c.rows.size() == 1 ? "table_loaded" : "audit_btns_count: 0") << steps;
      continue;
    }
    // Fatal, because the steps are read by index up to 7 below.
    ASSERT_EQ(steps.size(), 8u) << steps;
    EXPECT_EQ(steps[0], "table_loaded");
    EXPECT_EQ(steps[1], "found_sorvanebot");
    EXPECT_EQ(steps[2], "audit_btns_count: 1");
    EXPECT_EQ(steps[3], "audit_btn_clicked");
    EXPECT_EQ(steps[4].get<std::string>().rfind("detail_preview: 应用详情 | SorvaneBot | 待审核", 0), 0u) << steps[4];
    // Both buttons are on the detail page, reject (拒绝) before approve (通过), so the next step shows
    // that the choice goes by the label and not by position.
    EXPECT_EQ(steps[5], "page_buttons: [拒绝, 通过]");
    EXPECT_EQ(steps[6], "approve_clicked: 通过");
    EXPECT_EQ(steps[7], "confirm_dialog: 确定");
  }

  // Comes last because it closes the page the cases work in. The script returns plain text and not
  // JSON, hence run() and not answer().
  auto closed = run(std::string(feishu::setup_script(feishu::kClosePageScript)));
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(*closed, "page_closed");
}

}  // namespace
