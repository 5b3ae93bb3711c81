// The app setup's seven page scripts in a real browser: the pinned
// "playwright" server against the fixture console's log-in, challenge,
// dashboard, app list and credentials pages. The in-page waits are real, so
// each test runs a group of cases in its own browser and the groups run
// side by side.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/endpoints.h"
#include "dingtalk/setup_app.h"
#include "dingtalk/setup_bridge.h"
#include "dingtalk_env.h"
#include "mcp/fake_channel.h"
#include "mcp/mcp.h"
#include "support/dingtalk_console.h"
#include "support/playwright_peer.h"
#include "support/setup_pauses.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::DingTalkConsole;
using testing_support::PlaywrightPeer;
using Org = DingTalkConsole::Org;
using OrgList = DingTalkConsole::OrgList;
using KeyShown = DingTalkConsole::KeyShown;
using SecretShown = DingTalkConsole::SecretShown;

// Both expected values come from default-constructed Options, so a case that leaves app_key and
// app_secret unset can be compared with what the console then serves.
const std::string kKey = DingTalkConsole::Options{}.app_key;
const std::string kConsoleSecret = DingTalkConsole::Options{}.app_secret;
// A mark after the eighth character and another further on: a reader that stopped at the first
// character other than a letter or digit would return only "Q7fK2mX9".
const std::string kMarkedSecret = "Q7fK2mX9-pL4sT8vB_1nR6wY3zC5hJ0dG";
// Holds a double quote and a backslash, so the name has to survive being put into the script's
// source and into the page's organisation data, in text form as well as object form.
const std::string kQuoted = "甲\"公司\\分部";
// The order matters: with no name given the first entry wins, so 乙公司 (dingcorpb) is the fallback,
// and dingcorpa can only be reached by matching a name.
const std::vector<Org> kTwo = {{"乙公司", "dingcorpb"}, {kQuoted, "dingcorpa"}};

// Each test gets its own console and browser as members. They outlive TearDown, so the servers are
// stopped while the browser's files and the console still exist.
class SetupPages : public dingtalk_test::DingTalkEnv {
 protected:
  void SetUp() override {
    // The scripts' addresses have to lead to the fixture's three hosts, so this comes before a
    // test opens a page or builds a script. The expected steps and helpUrl are built from the same
    // origins.
    env.endpoint(core::kDingtalkConsole, console.origin())
        .endpoint(core::kDingtalkLogin, console.login_origin())
        .endpoint(core::kDingtalkDocs, console.docs_origin());
    testing_support::shorten_setup_pauses(services, testing_support::kPageStepPauseScale);
    // A fatal failure in SetUp makes gtest skip the test body but still run TearDown, so the stops
    // there must also work when the browser did not start.
    ASSERT_TRUE(browser.started()) << browser.started().error();
  }
  void TearDown() override {
    mcp::stop_all_mcp_servers();
    services.stop();
  }

  // The console is reset before the navigation so that the page loads with the case's options. The
  // ASSERT returns from this helper only: after a failed navigation the calling test goes on and
  // reports its later mismatches too.
  void open(const DingTalkConsole::Options& options, const std::string& url) {
    console.reset(options);
    auto opened = dingtalk::mcp_navigate(url);
    ASSERT_TRUE(opened) << opened.error();
  }
  // Failures are recorded here and a null comes back, so the caller's comparison with the expected
  // object fails as well instead of the test ending in an exception.
  json run(const Result<std::string>& script) {
    EXPECT_TRUE(script) << script.error();
    // EXPECT_TRUE does not return, so without this line the code below would read the value of a
    // failed Result.
    if (!script) return nullptr;
    auto value = dingtalk::mcp_run_code_json({{"code", *script}});
    EXPECT_TRUE(value) << value.error();
    return value ? *value : json(nullptr);
  }
  // A string literal picks this overload because it needs no user-defined conversion; what
  // org_select_script returns goes to the one above.
  json run(const char* file) { return run(dingtalk::setup_script(file)); }
  std::string page_url() {
    // The address is wrapped in JSON.stringify because the helper expects JSON from the script. A
    // failure gives an empty string, which no expected address equals.
    auto url = dingtalk::mcp_run_code_json({{"code", "async (page) => JSON.stringify(page.url())"}});
    return url && url->is_string() ? url->get<std::string>() : "";
  }
  // The answer without its page text, which the test looks at on its own.
  static json without_preview(json answer, std::string* preview = nullptr) {
    // A null answer passes through untouched. When bodyPreview is absent the caller's string stays
    // empty, so its later search for the page's words fails and the gap is noticed.
    if (answer.is_object() && answer.contains("bodyPreview")) {
      if (preview) *preview = answer["bodyPreview"].get<std::string>();
      answer.erase("bodyPreview");
    }
    return answer;
  }

  // Used both to open the page and inside the expected steps, so it must be spelled exactly as the
  // browser reports it, query included.
  std::string challenge() const { return console.login_origin() + "/oauth2/challenge?client_id=dingtalk-console"; }
  std::string apps(const std::string& corp) const { return console.origin() + "/fe/app?corpId=" + corp; }

  // The two call waits add up to the whole exchange, 5 s + 105 s = 110 s, which leaves room for
  // scripts that really wait in the page.
  mcptest::ShortLimits limits{{.exchange = 110s, .call_first_wait = 5s, .call_more_wait = 105s, .stop_wait = 300ms}};
  // No stream is started in these tests, so the console's connection question is answered with a
  // constant no.
  DingTalkConsole console{[] { return false; }};
  PlaywrightPeer browser{PlaywrightPeer::Kind::real, home.root() / "pw"};
};

TEST_F(SetupPages, LogInCheckAndTheOrganisationList) {
  struct Page {
    const char* what;
    std::string url;
    // The challenge page expects login false although its text contains 扫码登录, so those words alone
    // must not make a page count as the log-in page.
    bool login, logged_in, challenge;
    const char* shows;
  } pages[] = {
      {"the log-in page", console.login_origin() + "/login", true, false, false, "扫码登录"},
      // It links back to the log-in with "扫码登录" in its text.
      {"the challenge page", challenge(), false, false, true, "扫码登录"},
      {"the dashboard", console.origin() + "/#/index", false, true, false, "所属组织"},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.what);
    open({.orgs = kTwo}, p.url);
    std::string preview;
    // The whole object is compared, so an added or missing key fails too. The call also fills
    // preview, which the next check reads.
    EXPECT_EQ(without_preview(run("login_check.js"), &preview),
              json({{"url", p.url}, {"isLoginPage", p.login}, {"isLoggedIn", p.logged_in}, {"isChallenge", p.challenge}}));
    EXPECT_NE(preview.find(p.shows), std::string::npos) << preview;
  }

  // Each place of the list, found by name or by the first; each click opens
  // the console in the chosen organisation.
  struct Place {
    OrgList list;
    const char* source;
    // Part of a name is enough: "乙" finds 乙公司, and "公司\\", which is 公司 and one backslash, fits
    // only kQuoted, since 乙公司 has no backslash. An empty string asks for the first entry.
    std::string wanted;
    std::vector<std::string> picked;  // the steps between target and click
    std::string corp;
  } places[] = {
      {OrgList::root_text, "root_oauthLoginResult", kQuoted, {"found_target_match: " + kQuoted}, "dingcorpa"},
      {OrgList::root_object, "root_oauthLoginResult", "", {"fallback_first_org: 乙公司 (dingcorpb)"}, "dingcorpb"},
      {OrgList::nested_text, "loginAuthInfo_oauthLoginResult", "乙", {"found_target_match: 乙公司"}, "dingcorpb"},
      {OrgList::nested_object, "loginAuthInfo_oauthLoginResult", "公司\\", {"found_target_match: " + kQuoted},
       "dingcorpa"},
      {OrgList::direct, "direct", "", {"fallback_first_org: 乙公司 (dingcorpb)"}, "dingcorpb"},
  };
  for (const auto& p : places) {
    SCOPED_TRACE(p.source + (" " + p.wanted));
    // Another organisation current before, so the click shows.
    open({.orgs = kTwo, .current_corp = p.corp == "dingcorpa" ? "dingcorpb" : "dingcorpa", .org_list = p.list},
         challenge());
    // The item to be clicked is worked out from the expected organisation, so the click step is
    // checked separately from the match step in picked.
    const std::string name = p.corp == "dingcorpa" ? kQuoted : "乙公司";
    // The list's length, 2, is the size of kTwo, and the suffix names the place in the page's data
    // where the list was found.
    json steps = {"start_corp_redirect_v2", "url: " + challenge(), "on_challenge_page",
                  std::string("org_list_found_len_2_via_") + p.source};
    for (const auto& s : p.picked) steps.push_back(s);
    for (const std::string& s : {"target_corp_id: " + p.corp, std::string("dom_items_count: 2"),
                                "found_item_clicking: " + name, "after_click_url: " + console.origin() + "/#/index",
                                std::string("click_successful_navigated")}) {
      steps.push_back(s);
    }
    EXPECT_EQ(run(dingtalk::org_select_script(p.wanted)),
              json({{"selected", true}, {"steps", steps}, {"method", "playwright_click"}}));
    // Asks the console itself, not the script's report. As the other organisation was current at
    // the start, this holds only if the click reached the right item.
    EXPECT_EQ(console.site()["current"], p.corp);
  }
}

TEST_F(SetupPages, OrganisationFallbacksAndTheDashboard) {
  // The click keeps the challenge address: the script opens the app page.
  open({.orgs = kTwo, .current_corp = "dingcorpa", .click_leaves = false}, challenge());
  EXPECT_EQ(run(dingtalk::org_select_script("")),
            json({{"selected", true},
                  {"steps",
                   {"start_corp_redirect_v2", "url: " + challenge(), "on_challenge_page",
                    "org_list_found_len_2_via_root_oauthLoginResult", "fallback_first_org: 乙公司 (dingcorpb)",
                    "target_corp_id: dingcorpb", "dom_items_count: 2", "found_item_clicking: 乙公司",
                    "after_click_url: " + challenge(), "click_failed_forcing_goto: " + challenge()}},
                  {"method", "page_goto_redirect"}}));
  // The last step names the address the page was stuck on, the challenge page; that the redirect
  // really arrived at the organisation's app page shows only here.
  EXPECT_EQ(page_url(), apps("dingcorpb"));
  EXPECT_EQ(console.site()["current"], "dingcorpb");

  // No list in the page global: the first item, blind.
  open({.orgs = kTwo, .current_corp = "dingcorpa", .org_list = OrgList::none}, challenge());
  // With no list to search, the wanted name has no effect: kQuoted belongs to dingcorpa, yet the
  // first item is clicked and dingcorpb becomes current.
  EXPECT_EQ(run(dingtalk::org_select_script(kQuoted)),
            json({{"selected", true},
                  {"steps",
                   {"start_corp_redirect_v2", "url: " + challenge(), "on_challenge_page",
                    "global_vars_missing_orgList", "fallback_clicking_first_visible_item"}},
                  {"method", "blind_click_first"}}));
  EXPECT_EQ(console.site()["current"], "dingcorpb");

  open({.orgs = kTwo}, console.origin() + "/");
  // Being on the dashboard ends the script before a list is looked for, so the name passed adds no
  // step.
  EXPECT_EQ(run(dingtalk::org_select_script("乙")),
            json({{"selected", true},
                  {"steps", {"start_corp_redirect_v2", "url: " + console.origin() + "/", "already_on_dashboard"}},
                  {"method", "already_there"}}));

  // Nowhere known: the page as it is.
  open({}, console.docs_origin() + "/document/orgapp/permission-application");
  EXPECT_EQ(run(dingtalk::org_select_script("")),
            json({{"selected", false},
                  {"steps",
                   {"start_corp_redirect_v2",
                    "url: " + console.docs_origin() + "/document/orgapp/permission-application",
                    "fallthrough_no_match"}},
                  {"method", "redirect_attempt"}}));
}

TEST_F(SetupPages, PermissionSwitchAndNavigation) {
  // Inside this test the name hides the fixture's home, whose root() holds the browser's files.
  const std::string home = console.origin() + "/";
  // From an app page home, where the organisation has rights.
  open({.orgs = {{"甲公司", "dingcorpa", true}}}, apps("dingcorpa"));
  // The start is an app page, hence the navigated_to_home step; the later cases start on the home
  // page and expect none.
  EXPECT_EQ(run("permission_check.js"),
            json({{"hasPermission", true},
                  {"currentOrg", "甲公司"},
                  {"steps",
                   {"navigated_to_home", "currentOrg: 甲公司", "needPermission: false", "hasObtained: true",
                    "url: " + home}}}));
  EXPECT_EQ(run("navigate_app_dev.js"), json({{"navigated", true}, {"url", apps("dingcorpa")}}));
  // Depends on the run just before: the browser is already on the app page, so the same script now
  // reports navigated false with the same address.
  EXPECT_EQ(run("navigate_app_dev.js"), json({{"navigated", false}, {"url", apps("dingcorpa")}}));

  const json asked = {"currentOrg: 甲公司", "needPermission: true", "hasObtained: false", "url: " + home,
                      "trying_switch_orgs", "clicked_avatar", "clicked_switch"};
  // Works on a copy of asked, so both cases below start from the same seven steps.
  auto steps = [&](std::initializer_list<std::string> more) {
    json all = asked;
    for (const auto& s : more) all.push_back(s);
    return all;
  };
  // The current one is skipped, the next has none, the third has them.
  open({.orgs = {{"甲公司", "dingcorpa", false}, {"乙公司", "dingcorpb", false}, {"丙公司", "dingcorpc", true}}}, home);
  EXPECT_EQ(run("permission_check.js"),
            json({{"hasPermission", true},
                  {"currentOrg", "丙公司"},
                  {"switchedOrg", true},
                  {"steps", steps({"org_item_count: 3", "trying_org: 乙公司", "no_permission: 乙公司",
                                   "trying_org: 丙公司", "found_org_with_permission: 丙公司"})}}));
  EXPECT_EQ(console.site()["current"], "dingcorpc");

  open({.orgs = {{"甲公司", "dingcorpa", false}, {"乙公司", "dingcorpb", false}}}, home);
  // The current organisation is listed in triedOrgs without a trying_org step, because its lack of
  // rights was already seen on the home page. After the failed search currentOrg is again 甲公司.
  EXPECT_EQ(run("permission_check.js"),
            json({{"hasPermission", false},
                  {"currentOrg", "甲公司"},
                  {"triedOrgs", {"甲公司", "乙公司"}},
                  {"steps", steps({"org_item_count: 2", "trying_org: 乙公司", "no_permission: 乙公司",
                                   "all_orgs_no_permission"})},
                  {"helpUrl", console.docs_origin() + "/document/orgapp/permission-application"}}));
}

// The app found in the list: the AppKey by element, by input and by the
// page's text; the secret from the component data at the deepest node the
// search reaches, but not one deeper, and from pendingProps.
TEST_F(SetupPages, TheAppFoundAndItsCredentials) {
  const json opened = {"app_exists", "clicked_app", "navigated_to_credentials"};
  // Depths 15 and 16 mark the two sides of the search's limit. At 16 the run still succeeds, but
  // appSecret is empty and the found_secret_fiber step is missing.
  struct Case {
    const char* what;
    DingTalkConsole::Options options;
    json key_steps;
    json secret_steps;
    std::string secret;
  } cases[] = {
      {"element and depth 15",
       {.key_shown = KeyShown::typography, .fiber_depth = 15},
       {"dtd_typography_count: 2", "found_appkey_typography: " + kKey},
       {"clicked_eye_icon", "found_secret_fiber: ...(len=32)"},
       kConsoleSecret},
      {"input and depth 16",
       {.key_shown = KeyShown::input, .fiber_depth = 16},
       {"dtd_typography_count: 1", "found_appkey_input: " + kKey},
       {"clicked_eye_icon"},
       ""},
      {"text and pendingProps",
       {.key_shown = KeyShown::text, .fiber_depth = 1, .fiber_pending = true},
       {"dtd_typography_count: 1", "extracted_appkey_regex: " + kKey},
       {"clicked_eye_icon", "found_secret_fiber: ...(len=32)"},
       kConsoleSecret},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(c.options, apps("dingcorp0example1"));
    // A fresh copy for each case; the key's steps go before the secret's because the script reads
    // them in that order.
    json steps = opened;
    for (const auto& s : c.key_steps) steps.push_back(s);
    for (const auto& s : c.secret_steps) steps.push_back(s);
    std::string preview;
    EXPECT_EQ(without_preview(run("create_app.js"), &preview),
              json({{"success", true},
                    {"appKey", kKey},
                    {"appSecret", c.secret},
                    {"isExisting", true},
                    {"steps", steps}}));
    EXPECT_NE(preview.find("凭证与基础信息"), std::string::npos) << preview;
    // An app that is already in the list must be opened, not made a second time.
    EXPECT_TRUE(console.site()["created"].empty());
  }
}

TEST_F(SetupPages, TheAppCreated) {
  const std::string list = apps("dingcorp0example1");
  for (const bool ids : {true, false}) {
    SCOPED_TRACE(ids ? "with ids" : "the fallback fields");
    open({.app_exists = false, .drawer_ids = ids, .secret_shown = SecretShown::line}, list);
    // Without ids the same two fields are filled another way, and the steps say so: "filled_name"
    // becomes "filled_name_fallback".
    const std::string suffix = ids ? "" : "_fallback";
    std::string preview;
    // Creating the app yields the key only. The empty appSecret is expected here, and
    // read_secret.js gets the secret from the page this script leaves open, so the two must run in
    // this order.
    EXPECT_EQ(without_preview(run("create_app.js"), &preview),
              json({{"success", true},
                    {"appKey", kKey},
                    {"appSecret", ""},
                    {"isExisting", false},
                    {"steps", {"clicked_create", "filled_name" + suffix, "filled_desc" + suffix, "clicked_save",
                               "got_appkey: " + kKey}}}));
    EXPECT_NE(preview.find("AppKey"), std::string::npos) << preview;
    // The outer braces make an array with one object in it, so a form saved twice would fail here,
    // as would a wrong name or description.
    EXPECT_EQ(console.site()["created"], json({{{"name", "SorvaneBot"}, {"description", "AI 智能助手机器人"}}}));
    // The new app's page shows the secret on its line once asked.
    EXPECT_EQ(run("read_secret.js"), json({{"secret", kConsoleSecret}, {"steps", {"clicked_show", "found_secret"}}}));
  }
  // A secret holding "-" and "_" is read whole from its line.
  open({.app_exists = false, .app_secret = kMarkedSecret, .secret_shown = SecretShown::line}, list);
  (void)run("create_app.js");
  EXPECT_EQ(run("read_secret.js"), json({{"secret", kMarkedSecret}, {"steps", {"clicked_show", "found_secret"}}}));

  open({.app_exists = false, .create_button = false}, list);
  std::string preview;
  // json::array() is spelled out because empty braces would not give an empty array, and the
  // comparison tells the types apart.
  EXPECT_EQ(without_preview(run("create_app.js"), &preview),
            json({{"success", false}, {"msg", "no_create_btn"}, {"steps", json::array()}}));
  EXPECT_NE(preview.find("应用列表"), std::string::npos) << preview;
  EXPECT_TRUE(console.site()["created"].empty());
}

// The secret as the element's text once the eye is clicked, and the
// credentials page read through the component data or the copy button.
TEST_F(SetupPages, TheSecretShownAndCopied) {
  open({.key_shown = KeyShown::typography, .secret_shown = SecretShown::text}, apps("dingcorp0example1"));
  // The step for a secret found as text ends in "..." with no length, unlike the component data's
  // "...(len=32)"; neither puts the secret itself into the steps.
  EXPECT_EQ(without_preview(run("create_app.js")),
            json({{"success", true},
                  {"appKey", kKey},
                  {"appSecret", kConsoleSecret},
                  {"isExisting", true},
                  {"steps",
                   {"app_exists", "clicked_app", "navigated_to_credentials", "dtd_typography_count: 2",
                    "found_appkey_typography: " + kKey, "clicked_eye_icon", "found_secret_typography: ..."}}}));
  // The element's text holding "-" and "_" is taken whole, as the component data would be.
  open({.app_secret = kMarkedSecret, .key_shown = KeyShown::typography, .secret_shown = SecretShown::text},
       apps("dingcorp0example1"));
  // If the run failed, indexing the null answer gives another null, so this reports a mismatch and
  // does not throw.
  EXPECT_EQ(without_preview(run("create_app.js"))["appSecret"], kMarkedSecret);

  struct Case {
    const char* what;
    DingTalkConsole::Options options;
    // In the copied case the interceptor step must come before the click on the copy button, since
    // a copy made earlier would not be caught.
    json steps;
  } cases[] = {
      {"copied",
       {.key_shown = KeyShown::typography, .secret_shown = SecretShown::clipboard},
       {"navigated_to_cred_page", "typography_appkey: " + kKey, "clipboard_interceptor_installed",
        "clicked_secret_copy_btn", "clipboard_intercept_secret: ...(len=32)"}},
      {"component data",
       {.key_shown = KeyShown::text, .secret_shown = SecretShown::fiber, .fiber_depth = 15},
       {"navigated_to_cred_page", "regex_appkey: " + kKey, "react_fiber_secret: ...(len=32)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from the console's own address, not an app page, so the script has to find its way to
    // the credentials page, its first step in both cases.
    open(c.options, console.url());
    std::string preview;
    EXPECT_EQ(without_preview(run("credentials.js"), &preview),
              json({{"appKey", kKey}, {"appSecret", kConsoleSecret}, {"steps", c.steps}}));
    // Looks for the label, not the value, to show that the text came from the credentials page.
    EXPECT_NE(preview.find("AppSecret"), std::string::npos) << preview;
  }
}

}  // namespace
