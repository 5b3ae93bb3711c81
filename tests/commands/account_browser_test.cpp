// Authorisation, capture and the availability check of hosted accounts,
// through the router with the recording "playwright" stand-in, the stand-in
// opener and a private Chromium on loopback fixture pages.
#include "commands/account_browser.h"

#include <dirent.h>

#include <fstream>
#include <future>

#include "commands/account.h"
#include "fixture.h"
#include "mcp/mcp.h"
#include "support/playwright_peer.h"
#include "support/proc_file.h"
#include "support/stand_in_opener.h"
#include "support/web_fixture.h"

namespace {

using namespace std::chrono_literals;
using cmdtest::Fixture;
using nlohmann::json;
using testing_support::FixtureReply;
using testing_support::PlaywrightPeer;

// The last update sets the status for accounts without credentials too, so the account starts in
// the wanted status either way. The defaults give a pending account that has never been
// authorised.
int64_t add_account(Fixture& f, const std::string& url, const std::optional<std::string>& credentials = std::nullopt,
                    const std::string& status = "pending") {
  auto id = f.db->add_hosted_account({"site", url, std::nullopt, std::nullopt});
  EXPECT_TRUE(id) << id.error();
  if (credentials) EXPECT_TRUE(f.db->update_hosted_account_credentials(*id, *credentials, status));
  EXPECT_TRUE(f.db->update_hosted_account_status(*id, status));
  return *id;
}

// The first value() unwraps the database result and the second the optional row. A failed read or
// an absent account throws and so fails the test at the point of use.
database::HostedAccount account(Fixture& f, int64_t id) { return f.db->get_hosted_account(id).value().value(); }

std::string id_arg(int64_t id) { return R"({"id":)" + std::to_string(id) + "}"; }

// MCP servers are kept for the whole process, so a "playwright" server left running would be used
// by the next test, and the tests of the system browser fallback depend on there being none.
class BrowserAccounts : public testing::Test {
 protected:
  void TearDown() override { mcp::stop_all_mcp_servers(); }
  Fixture f_;
};

TEST_F(BrowserAccounts, AuthorisationOpensTheAutomatedBrowser) {
  PlaywrightPeer peer(PlaywrightPeer::Kind::stand_in, f_.home.root() / "pw");
  ASSERT_TRUE(peer.started()) << peer.started().error();
  const int64_t id = add_account(f_, "https://login.example.com/");
  const auto answer = f_.json("authorize_hosted_account", id_arg(id));
  // The comparison is on the dumped text, so the order of the keys in the answer is pinned as well
  // as their values.
  EXPECT_EQ(answer.dump(),
            R"({"success":true,"message":"浏览器已打开 https://login.example.com/，请在浏览器中完成登录","account_id":)" +
                std::to_string(id) + "}");
  EXPECT_EQ(account(f_, id).status, "authorizing");
  ASSERT_EQ(peer.calls().size(), 1u);
  EXPECT_EQ(peer.calls()[0].dump(), R"({"arguments":{"url":"https://login.example.com/"},"tool":"browser_navigate"})");
}

// No playwright server is started here, so the automated browser fails in both cases and the
// system opener is tried next.
TEST_F(BrowserAccounts, AuthorisationFallsBackToTheSystemBrowser) {
  testing_support::StandInOpener opener;
  // The ampersand, question mark and single quotes would be changed or split by a shell. The
  // opener must receive the address as one unchanged argument.
  const std::string url = "https://login.example.com/?a=1&b='2'";
  const int64_t id = add_account(f_, url);
  // The second case begins with the "authorizing" status left by the first, so "pending"
  // afterwards shows that a failed opening sets the status back and does not merely leave it
  // alone.
  struct Case {
    int opener_exit;
    const char* status;
  } cases[] = {{0, "authorizing"}, {1, "pending"}};
  for (const auto& c : cases) {
    opener.exit_with(c.opener_exit);
    testing::internal::CaptureStderr();
    auto answer = f_.call("authorize_hosted_account", id_arg(id));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[Account] Playwright MCP failed: MCP server 'playwright' not found or not running, "
                       "falling back to system browser\n"),
              std::string::npos)
        << log;
    if (c.opener_exit == 0) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(json::parse(*answer)["message"], "浏览器已打开 " + url + "，请在浏览器中完成登录（使用系统浏览器）");
    } else {
      ASSERT_FALSE(answer);
      // When both ways fail, the error names both causes: the opener's exit code with its output,
      // then the MCP error that led to the fallback.
      EXPECT_EQ(answer.error(),
                "无法打开浏览器: xdg-open failed: exit code 1: no handler for this address. "
                "Playwright MCP 错误: MCP server 'playwright' not found or not running");
    }
    EXPECT_EQ(account(f_, id).status, c.status) << c.opener_exit;
  }
  EXPECT_EQ(opener.opened(), (std::vector<std::string>{url, url}));

  EXPECT_EQ(f_.error("authorize_hosted_account", id_arg(999)), "Account with id 999 not found");
  EXPECT_EQ(opener.opened().size(), 2u) << "an unknown account opens nothing";
}

// Rows stored before addresses were checked: for one that is not a web
// address no browser starts, neither the system's nor an automated one, and
// the status stays.
TEST_F(BrowserAccounts, AStoredAddressThatIsNotAWebAddressOpensNothing) {
  testing_support::StandInOpener opener;
  // The list covers texts that the opener would read as options, a file address and a bare path, a
  // script address, a web scheme without a host, and a host without a scheme.
  const char* const bad[] = {"--help", "-v", "file:///etc/passwd", "/usr/bin/xterm", "javascript:alert(1)",
                             "http://", "example.com/login"};
  std::vector<int64_t> ids;
  for (const char* url : bad) {
    // The stored "{}" counts as credentials. Without any, the availability check would give its
    // "not yet authorised" answer, and the refusal of the address would not be seen.
    const int64_t id = ids.emplace_back(add_account(f_, url, "{}"));
    EXPECT_EQ(f_.error("authorize_hosted_account", id_arg(id)), commands::account::kAddressRefusal) << url;
    EXPECT_EQ(f_.error("check_account_availability", id_arg(id)), commands::account::kAddressRefusal) << url;
    EXPECT_EQ(account(f_, id).status, "pending") << url;
  }
  EXPECT_TRUE(opener.opened().empty());

  // Blanks around a good address are no part of what is opened.
  const int64_t good = add_account(f_, "  https://login.example.com/ \n");
  EXPECT_EQ(f_.json("authorize_hosted_account", id_arg(good))["message"],
            "浏览器已打开 https://login.example.com/，请在浏览器中完成登录（使用系统浏览器）");
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://login.example.com/"});

  // With the automated browser now available, the same address must still be refused, and the
  // peer's empty call list shows that the check comes before the MCP call as well as before the
  // opener.
  PlaywrightPeer peer(PlaywrightPeer::Kind::stand_in, f_.home.root() / "pw");
  ASSERT_TRUE(peer.started()) << peer.started().error();
  EXPECT_EQ(f_.error("authorize_hosted_account", id_arg(ids[0])), commands::account::kAddressRefusal);
  EXPECT_TRUE(peer.calls().empty());
}

// Builds an answer in the form the browser tool gives for a script that returns text: the text
// appears as a JSON string literal under the Result heading. The JSON is therefore encoded twice,
// so {"a":1} becomes "{\"a\":1}", and the reader has to decode it twice.
std::string result_answer(const std::string& script_text) {
  return "### Result\n" + json(script_text).dump() + "\n### Ran Playwright code\n```js\n```";
}

TEST(CapturedCredentials, AnswerFormsAndFallbacks) {
  const std::string full =
      R"({"cookiesArray":[{"name":"a","value":"1"},{"name":"h","value":"2","httpOnly":true}],)"
      R"("localStorage":{"k":"v","k2":"v2"},"sessionStorage":{"s":"1"},"url":"https://x/"})";
  const std::string at = "2026-01-02T03:04:05Z";
  struct Case {
    const char* what;
    std::string answer;
    std::string document;  // after capturedAt
    // Expected counts. Cookies may come as an array or as a text that holds one, so "[{},{},{}]"
    // counts 3 while the document keeps the text as it was. A null counts 0 and is kept, whereas a
    // missing key is filled with its default.
    std::size_t cookies, local;
  } cases[] = {
      {"literal then heading", result_answer(full), full.substr(1), 2, 2},
      {"literal and a line break at the end", "### Result\n" + json(full).dump() + "\n", full.substr(1), 2, 2},
      {"literal, empty line, heading", "### Result\n" + json(full).dump() + "\n\n### Page", full.substr(1), 2, 2},
      {"no heading: the answer itself", full, full.substr(1), 2, 2},
      {"missing keys take their defaults", result_answer(R"({"cookiesArray":[],"localStorage":{}})"),
       R"("cookiesArray":[],"localStorage":{},"sessionStorage":{},"url":""})", 0, 0},
      {"keys come in the document's order", result_answer(R"({"url":"u","sessionStorage":{"a":"b"},"x":1})"),
       R"("cookiesArray":[],"localStorage":{},"sessionStorage":{"a":"b"},"url":"u"})", 0, 0},
      {"cookies as a text holding three", result_answer(R"({"cookiesArray":"[{},{},{}]"})"),
       R"("cookiesArray":"[{},{},{}]","localStorage":{},"sessionStorage":{},"url":""})", 3, 0},
      {"present nulls stay null", result_answer(R"({"cookiesArray":null,"localStorage":null,"url":null})"),
       R"("cookiesArray":null,"localStorage":null,"sessionStorage":{},"url":null})", 0, 0},
      {"an object without a literal: the braces of the answer",
       "### Result\n{\"localStorage\":{\"a\":\"1\"}}\n### Ran", R"("cookiesArray":[],"localStorage":{"a":"1"},"sessionStorage":{},"url":""})",
       0, 1},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto got = commands::account::read_captured_credentials(c.answer, at);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    // The expected document starts with capturedAt, so the cases leave out their own opening
    // brace; that is what full.substr(1) is for. Keys the document does not know, like "x", are
    // dropped.
    EXPECT_EQ(got->document, R"({"capturedAt":")" + at + "\"," + c.document) << c.what;
    EXPECT_EQ(got->cookies, c.cookies) << c.what;
    EXPECT_EQ(got->local_storage, c.local) << c.what;
    EXPECT_NE(log.find("[Capture] Found " + std::to_string(c.cookies) + " cookies, " + std::to_string(c.local) +
                       " localStorage items\n"),
              std::string::npos)
        << c.what << log;
    // Counts and key names only: no value and no piece of the answer.
    for (const char* value : {"\"v2\"", "https://x/", "\"1\""}) EXPECT_EQ(log.find(value), std::string::npos) << log;
  }
  // Four answers with nothing to read: a literal whose text is not JSON, an error heading, a
  // literal with an invalid escape, and a closing brace that comes before the opening one, so that
  // first and last brace enclose no object.
  for (const std::string& unusable : {std::string("### Result\n\"not json\"\n### Ran"), std::string("### Error\nboom"),
                                      std::string("### Result\n\"\\q\"\n### Ran"), std::string("} {")}) {
    testing::internal::CaptureStderr();
    auto got = commands::account::read_captured_credentials(unusable, at);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(got) << unusable;
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // reason after it open.
    EXPECT_EQ(got.error().rfind("无法获取浏览器凭证: ", 0), 0u) << got.error();
  }
}

TEST_F(BrowserAccounts, CaptureStoresTheDocumentOrKeepsTheOldOne) {
  PlaywrightPeer peer(PlaywrightPeer::Kind::stand_in, f_.home.root() / "pw");
  ASSERT_TRUE(peer.started()) << peer.started().error();
  // The account starts with older credentials and an "expired" status, so the test can see both
  // being replaced by a successful capture.
  const int64_t id = add_account(f_, "https://x.example/", std::string("{\"cookiesArray\":[1]}"), "expired");
  peer.answer_run_code(result_answer(R"({"cookiesArray":[{"name":"a"}],"localStorage":{"k":"v"}})"));
  const auto answer = f_.json("capture_browser_credentials", id_arg(id));
  EXPECT_EQ(answer.dump(), R"({"success":true,"message":"凭证已保存","credentials_preview":"Cookies: 1 个, localStorage: 1 项"})");
  ASSERT_EQ(peer.calls().size(), 1u);
  EXPECT_EQ(peer.calls()[0]["arguments"]["code"], commands::account::kCaptureScript);
  auto stored = account(f_, id);
  EXPECT_EQ(stored.status, "authorized");
  const std::string doc = stored.credentials.value();
  // The search leaves out the start of the document because capturedAt depends on when the test
  // runs. The answer had neither sessionStorage nor an address, so both appear with their
  // defaults.
  EXPECT_NE(doc.find(R"("cookiesArray":[{"name":"a"}],"localStorage":{"k":"v"},"sessionStorage":{},"url":""})"),
            std::string::npos)
      << doc;

  // An answer without usable JSON, and an unknown account: rejected, nothing stored.
  peer.answer_run_code("### Result\n\"oops\"\n### Ran");
  EXPECT_EQ(f_.error("capture_browser_credentials", id_arg(id)).rfind("无法获取浏览器凭证: ", 0), 0u);
  // The answer is usable this time, so the error for account 777 can only be about the missing
  // account.
  peer.answer_run_code(result_answer("{}"));
  EXPECT_EQ(f_.error("capture_browser_credentials", id_arg(777)), "Account with id 777 not found");
  stored = account(f_, id);
  EXPECT_EQ(stored.credentials, doc);
  EXPECT_EQ(stored.status, "authorized");
  // The capture for the unknown id must not create a row.
  EXPECT_EQ(f_.db->get_hosted_accounts()->size(), 1u);

  mcp::stop_all_mcp_servers();
  EXPECT_EQ(f_.error("capture_browser_credentials", id_arg(id)),
            "无法获取浏览器凭证: MCP server 'playwright' not found or not running");
}

// The pinned server's browser after a log-in page: every cookie, HTTP-only
// ones included, and both storages, in the document's key order.
TEST_F(BrowserAccounts, CaptureReadsTheRealBrowser) {
  testing_support::WebFixture site;
  // The page sets a cookie and both storages by script when it loads, so they exist only after the
  // browser has really visited it.
  auto login = FixtureReply::html(
      "<title>in</title><script>document.cookie = 'pref=dark; path=/';"
      "localStorage.setItem('token', 't1'); sessionStorage.setItem('tab', '2');</script>");
  // Page scripts cannot see an HttpOnly cookie in document.cookie. Finding this one in the
  // document shows that the cookies are read from the browser itself.
  login.headers.emplace_back("Set-Cookie", "sid=s3cret; Path=/; HttpOnly");
  site.route("/login/", login);
  PlaywrightPeer peer(PlaywrightPeer::Kind::real, f_.home.root() / "pw");
  ASSERT_TRUE(peer.started()) << peer.started().error();
  const std::string url = "http://login.shop.localhost:" + std::to_string(site.port()) + "/login/";
  const int64_t id = add_account(f_, url);
  // Authorisation takes the browser to the page and the capture reads whatever page is open, so
  // the two calls must come in this order and use the same running server.
  ASSERT_EQ(f_.json("authorize_hosted_account", id_arg(id))["message"], "浏览器已打开 " + url + "，请在浏览器中完成登录");
  testing::internal::CaptureStderr();
  const auto answer = f_.json("capture_browser_credentials", id_arg(id));
  const std::string log = testing::internal::GetCapturedStderr();
  // The two cookies are pref, set by the script, and sid, set by the response header; the storage
  // item is token.
  EXPECT_EQ(answer["credentials_preview"], "Cookies: 2 个, localStorage: 1 项") << log;
  for (const char* value : {"s3cret", "t1"}) EXPECT_EQ(log.find(value), std::string::npos) << log;
  const auto stored = account(f_, id);
  EXPECT_EQ(stored.status, "authorized");
  // ordered_json keeps the keys as they were written. The plain json type sorts them, and since
  // the expected order is also alphabetical, it would hide a wrong one.
  const auto doc = nlohmann::ordered_json::parse(stored.credentials.value());
  std::vector<std::string> keys;
  for (const auto& [key, _] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"capturedAt", "cookiesArray", "localStorage", "sessionStorage", "url"}));
  bool http_only = false;
  for (const auto& c : doc["cookiesArray"]) http_only = http_only || (c["name"] == "sid" && c["httpOnly"] == true);
  EXPECT_TRUE(http_only) << doc.dump();
  EXPECT_EQ(doc["localStorage"], nlohmann::ordered_json({{"token", "t1"}}));
  EXPECT_EQ(doc["sessionStorage"], nlohmann::ordered_json({{"tab", "2"}}));
  EXPECT_EQ(doc["url"], url);
}

// ---------------------------------------------------------------------------
// Availability check

TEST(LoginRules, FirstMatchingAddressDecides) {
  // The two lengths sit on either side of the limit: 2 + 49 = 51 bytes count as having cookies, 2
  // + 48 = 50 do not.
  const std::string long_cookies = "x=" + std::string(49, 'c');  // 51 bytes
  const std::string fifty = "x=" + std::string(48, 'c');         // 50 bytes
  struct Case {
    const char* url;
    // The probe may lack keys, and a missing one counts as empty or false. A wrong type counts as
    // false too: in the last case hasUserInfo is the text "true" and loginPromptVisible is the
    // number 1, and neither is taken as set.
    json probe;
    // For 12306 a visible login button overrules cookie and user info. For Taobao and Feishu a
    // login title refuses in spite of matching cookies. In the generic rule user info outweighs a
    // login prompt, and the page title is not considered.
    bool logged_in;
    // Names the rule that was applied. The first address contains both feishu.cn and 12306 and is
    // judged as 12306, so that rule comes earlier and matches anywhere in the address, not just in
    // the host.
    const char* detail;
  } cases[] = {
      {"https://feishu.cn/12306/", {{"cookies", "tk=1"}, {"railway12306UserInfo", true}}, true,
       "12306: cookie=true, user_info=true, login_btn=false"},
      {"https://www.12306.cn/", {{"cookies", long_cookies}, {"railway12306UserInfo", true}, {"pageTitle", "Login"}},
       true, "12306: cookie=false, user_info=true, login_btn=false"},
      {"https://www.12306.cn/",
       {{"cookies", "uamtk=1"}, {"railway12306UserInfo", true}, {"railway12306LoginBtn", true}}, false,
       "12306: cookie=true, user_info=true, login_btn=true"},
      {"https://www.12306.cn/", {{"cookies", fifty}, {"railway12306UserInfo", true}}, false,
       "12306: cookie=false, user_info=true, login_btn=false"},
      {"https://taobao.com/", {{"cookies", "_tb_token_=1; " + long_cookies}}, true,
       "Taobao: taobao_login=true, has_cookies=true"},
      {"https://tmall.com/", {{"cookies", "dnk=1; " + long_cookies}, {"loginPromptVisible", true}}, false,
       "Taobao: taobao_login=true, has_cookies=true"},
      {"https://taobao.com/", {{"cookies", "tracknick=1; " + long_cookies}, {"pageTitle", "Login - shop"}}, false,
       "Taobao: taobao_login=true, has_cookies=true"},
      {"https://x.feishu.cn/", {{"cookies", "session=1; " + long_cookies}}, true,
       "Feishu: session_cookie=true, has_cookies=true, is_login_page=false"},
      {"https://x.feishu.cn/", {{"cookies", "_sso_ts=1; " + long_cookies}, {"pageTitle", "飞书登录"}}, false,
       "Feishu: session_cookie=true, has_cookies=true, is_login_page=true"},
      {"https://x.example/", {{"cookies", long_cookies}}, true,
       "Generic: has_cookies=true, has_user_info=false, login_prompt=false"},
      {"https://x.example/", {{"cookies", fifty}}, false,
       "Generic: has_cookies=false, has_user_info=false, login_prompt=false"},
      {"https://x.example/", {{"cookies", long_cookies}, {"loginPromptVisible", true}, {"hasUserInfo", true}}, true,
       "Generic: has_cookies=true, has_user_info=true, login_prompt=true"},
      {"https://x.example/", {{"cookies", long_cookies}, {"loginPromptVisible", true}}, false,
       "Generic: has_cookies=true, has_user_info=false, login_prompt=true"},
      {"https://x.example/", {{"cookies", long_cookies}, {"pageTitle", "Please login"}}, true,
       "Generic: has_cookies=true, has_user_info=false, login_prompt=false"},
      {"https://x.example/", {{"cookies", long_cookies}, {"hasUserInfo", "true"}, {"loginPromptVisible", 1}}, true,
       "Generic: has_cookies=true, has_user_info=false, login_prompt=false"},
  };
  for (const auto& c : cases) {
    auto d = commands::account::decide_login(c.url, c.probe);
    EXPECT_EQ(d.logged_in, c.logged_in) << c.url << " " << c.probe;
    // The detail holds the inputs of the rule, not its whole reasoning: the Taobao cases give the
    // same text for a login and for two refusals, because prompt and title are not shown in it.
    EXPECT_EQ(d.detail, c.detail) << c.url << " " << c.probe;
  }
}

TEST(LoginRules, CookieStatementsKeepEveryValueInsideItsString) {
  EXPECT_EQ(commands::account::cookie_statement("n'a", "it's\\", "/p'", "d';alert(1);'"),
            R"(document.cookie = 'n\'a=it\'s\\; path=/p\'; domain=d\';alert(1);\'';)");
  // A raw line break is not allowed inside a quoted JavaScript string, so the newline and the
  // carriage return must become the two-character escapes \n and \r.
  EXPECT_EQ(commands::account::cookie_statement("a", "x\ny\r", "/", "h"),
            R"(document.cookie = 'a=x\ny\r; path=/; domain=h';)");
}

// How many processes run a browser with a profile under `dir` (each test
// gives its browsers a temporary folder of its own, so parallel tests do
// not count each other's).
int chromium_processes(const std::string& dir) {
  int n = 0;
  DIR* proc = ::opendir("/proc");
  while (auto* e = proc ? ::readdir(proc) : nullptr) {
    // Entries of /proc that are not processes are tried as well; they do not contribute a matching
    // command line.
    std::string cmd = testing_support::read_proc_file(std::string("/proc/") + e->d_name + "/cmdline");
    // The arguments in cmdline are separated by zero bytes, which std::string::find passes over.
    // The text matches as a prefix, so a profile folder anywhere below dir is counted.
    if (cmd.find("--user-data-dir=" + dir) != std::string::npos) ++n;
  }
  if (proc) ::closedir(proc);
  return n;
}

// Gives every test its own temporary folder and short waits, then puts the process-wide settings
// back. The folder is also what ties a browser process to its test, so that TearDown can tell
// whether one is still running.
class AvailabilityCheck : public testing::Test {
 protected:
  void SetUp() override {
    tmp_ = (f_.home.root() / "tmp").string();
    std::filesystem::create_directories(tmp_);
    const char* old_tmp = std::getenv("TMPDIR");
    // The text is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    old_tmp_ = old_tmp ? std::optional<std::string>(old_tmp) : std::nullopt;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    // Saved before the changes, since the options are shared by the whole process. Tests may alter
    // them further, as the one with the missing browser does; TearDown returns to this copy.
    saved_ = commands::account::availability_check_options();
    auto options = saved_;
    options.settle = 100ms;
    // The probe must see the reloaded page whole, also on a busy machine.
    options.after_reload = 1500ms;
    options.launch.request_timeout = 20s;
    commands::account::set_availability_check_options(options);
    // This page shows a user and a login form at once, so the generic rule sees both user info and
    // a prompt, and its answer depends on the order in which it weighs them.
    const std::string generic =
        "<title>Home</title><div class=\"user-avatar\">me</div><form class=\"login-form\"></form>";
    site_.route("/generic/", FixtureReply::html(generic));
    site_.route("/login/", FixtureReply::html("<title>Login</title><form class=\"login-form\"></form>"));
  }
  void TearDown() override {
    commands::account::set_availability_check_options(saved_);
    // A check must have ended its browser by the time it returns, whether it succeeded or failed;
    // there is no waiting here for a late exit.
    EXPECT_EQ(chromium_processes(tmp_), 0) << "a browser was left running";
    // An unset variable and an empty one are different states, so a variable that did not exist is
    // removed again and not set to an empty text.
    if (old_tmp_) {
      ::setenv("TMPDIR", old_tmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  std::string url(const std::string& path) { return site_.url(path); }
  // The second cookie has a number as its value and cannot be injected. It shows that one unusable
  // entry is passed over without losing the others.
  std::string cookies(const std::string& value) {
    return json{{"cookiesArray",
                 {{{"name", "sid"}, {"value", value}, {"domain", "127.0.0.1"}},
                  {{"name", "skipped"}, {"value", 5}, {"domain", "127.0.0.1"}}}}}
        .dump();
  }

  Fixture f_;
  testing_support::WebFixture site_;
  commands::account::AvailabilityCheckOptions saved_;
  std::string tmp_;
  std::optional<std::string> old_tmp_;
};

TEST_F(AvailabilityCheck, StoredCookiesGoInAndTheRulesDecide) {
  // A value with a single quote, long enough to count as cookies.
  const std::string value = "it's-" + std::string(60, 'v');
  // The account starts as "authorizing", so the "authorized" status checked later must come from
  // the check itself.
  const int64_t id = add_account(f_, url("/generic/"), cookies(value), "authorizing");
  testing::internal::CaptureStderr();
  const auto answer = f_.json("check_account_availability", id_arg(id));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer.dump(), R"({"success":true,"available":true,"message":"账号可用，登录状态有效"})") << log;
  // The count is taken from the stored array before unusable entries are passed over, so it says 2
  // although one cookie reaches the site.
  EXPECT_NE(log.find("[Account Check] Injecting 2 cookies...\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[Account Check] Generic: has_cookies=true, has_user_info=true, login_prompt=true - "
                     "logged_in=true\n"),
            std::string::npos)
      << log;
  // The first load, then the reload with the cookie set exactly as stored.
  const auto loads = site_.requests("/generic/");
  // Cookies are set from within the page, so the site has to be loaded once without them and then
  // again for them to be sent.
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(loads[1].header("Cookie"), "sid=" + value);
  auto stored = account(f_, id);
  EXPECT_EQ(stored.status, "authorized");
  EXPECT_EQ(stored.last_check_result, "账号可用，登录状态有效");
  EXPECT_TRUE(stored.last_check_at);

  // A login page is logged out however many cookies it has.
  const int64_t login = add_account(f_, url("/login/"), cookies(value), "authorized");
  // This page has a login form and no user element, so the generic rule sees cookies, a prompt and
  // no user info, and refuses.
  EXPECT_EQ(f_.json("check_account_availability", id_arg(login))["available"], false);
  EXPECT_EQ(account(f_, login).status, "expired");
}

TEST_F(AvailabilityCheck, WhatIsNotCheckedAndWhatFails) {
  // No credentials: nothing starts and nothing is stored.
  const int64_t none = add_account(f_, url("/generic/"));
  EXPECT_EQ(f_.json("check_account_availability", id_arg(none)).dump(),
            R"({"success":false,"available":false,"message":"账号尚未授权，请先进行授权"})");
  EXPECT_EQ(account(f_, none).status, "pending");
  // An account that was not checked keeps no time of a last check, which sets it apart from one
  // that was checked and found logged out.
  EXPECT_FALSE(account(f_, none).last_check_at);
  EXPECT_EQ(site_.request_count("/generic/"), 0u);

  // Credentials that are no JSON: one load, no injection, no reload.
  const int64_t text = add_account(f_, url("/generic/"), std::string("sid=1"), "authorized");
  testing::internal::CaptureStderr();
  const auto answer = f_.json("check_account_availability", id_arg(text));
  const std::string log = testing::internal::GetCapturedStderr();
  // success tells that the check ran, available tells its outcome. The page shows a user element,
  // yet without cookies the generic rule still answers that the login has expired.
  EXPECT_EQ(answer.dump(), R"({"success":true,"available":false,"message":"登录已过期，请重新授权"})");
  EXPECT_EQ(log.find("Injecting"), std::string::npos) << log;
  EXPECT_EQ(site_.request_count("/generic/"), 1u);
  EXPECT_EQ(account(f_, text).status, "expired");

  EXPECT_EQ(f_.error("check_account_availability", id_arg(4242)), "Account with id 4242 not found");

  // A domain with a quote stays inside its string: the cookie is refused,
  // nothing else runs.
  const int64_t quoted = add_account(
      f_, url("/generic/"),
      json{{"cookiesArray", {{{"name", "sid"}, {"value", std::string(60, 'v')},
                              {"domain", "127.0.0.1';document.title='Home2';'"}}}}}
          .dump(),
      "authorized");
  EXPECT_EQ(f_.json("check_account_availability", id_arg(quoted))["available"], false);
  // back() is the latest load, the one for this account, and it carries no cookie at all.
  EXPECT_EQ(site_.requests("/generic/").back().header("Cookie"), std::nullopt);

  // No browser to start.
  auto options = commands::account::availability_check_options();
  // A path that does not exist makes the launch fail before any page is loaded.
  options.launch.executable = (f_.home.root() / "no-such-chromium").string();
  commands::account::set_availability_check_options(options);
  const auto before = account(f_, quoted);
  const std::string missing = f_.error("check_account_availability", id_arg(quoted));
  EXPECT_EQ(missing.rfind("无法启动后台浏览器: ", 0), 0u) << missing;
  // The whole row is compared, so a changed status, result text or check time would show: a
  // browser that does not start says nothing about the login.
  EXPECT_EQ(account(f_, quoted), before) << "a rejected check stores nothing";
}

TEST_F(AvailabilityCheck, UnreachableSitesAndTwoChecksAtOnce) {
  const int64_t a = add_account(f_, url("/generic/"), cookies(std::string(60, 'a')), "authorized");
  const int64_t b = add_account(f_, url("/login/"), cookies(std::string(60, 'b')), "authorized");
  // launch::async puts each check on a thread of its own. With the default policy they might be
  // deferred and run one after the other inside get().
  auto first = std::async(std::launch::async, [&] { return f_.call("check_account_availability", id_arg(a)); });
  auto second = std::async(std::launch::async, [&] { return f_.call("check_account_availability", id_arg(b)); });
  auto ra = first.get(), rb = second.get();
  ASSERT_TRUE(ra && rb) << (ra ? rb.error() : ra.error());
  // The two accounts have different pages and opposite expected answers, so a page or cookie mixed
  // up between the browsers would turn one of them around.
  EXPECT_EQ(json::parse(*ra)["available"], true);
  EXPECT_EQ(json::parse(*rb)["available"], false);

  // The address is taken while the site is up. After the stop nothing listens on its port, and the
  // browser gets a refused connection.
  const std::string dead = url("/generic/");
  site_.stop();
  const int64_t c = add_account(f_, dead, cookies("x"), "authorized");
  const std::string error = f_.error("check_account_availability", id_arg(c));
  EXPECT_EQ(error.rfind("无法访问网站: net::ERR_CONNECTION_REFUSED", 0), 0u) << error;
  // An unreachable site does not prove an expired login, so the account stays authorized.
  EXPECT_EQ(account(f_, c).status, "authorized");
}

}  // namespace
