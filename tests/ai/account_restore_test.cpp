// The hosted-account cookie restore after a browser_navigate, through the
// dispatcher: the scripts the recording stand-in receives, which account
// matches, and against the pinned real server with Debian's chromium.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/account_restore.h"
#include "ai/client.h"
#include "ai/dispatcher.h"
#include "database/database.h"
#include "mcp/browser.h"
#include "mcp/mcp.h"
#include "support/playwright_peer.h"
#include "support/temp_home.h"
#include "support/web_fixture.h"

namespace {

using ai::AiClient;
using nlohmann::json;
using testing_support::PlaywrightPeer;

// Builds a model reply that asks for browser_navigate in a fenced tool_call block. The JSON dump
// escapes the address, so one holding quotes, backslashes or a line break still reaches the tool
// as a single string argument instead of breaking the block.
std::string navigate_reply(const std::string& url) {
  return "```tool_call\n" +
         json{{"server", "playwright"}, {"tool", "browser_navigate"}, {"arguments", {{"url", url}}}}.dump() +
         "\n```";
}

// One row for Restore::add. Without credentials the account is stored with its address and status
// alone.
struct Account {
  std::string url;
  std::string status = "authorized";
  std::optional<std::string> credentials;
};

// Shared fixture. home_ is declared first, so the temporary home exists before SetUp opens the
// database and is removed after client_ and db_ have let go of their shared pointers.
class Restore : public testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body, so the tests can use db_ without
  // checking it again.
  void SetUp() override {
    auto db = database::Database::open();
    ASSERT_TRUE(db) << db.error();
    db_ = *db;
    client_.db = db_;
  }
  // The peer is a local of each test body and is therefore already destroyed when this stops the
  // servers.
  void TearDown() override { mcp::stop_all_mcp_servers(); }

  // Added oldest first; the restore sees them newest first.
  void add(const std::vector<Account>& accounts) {
    // The ASSERT macros leave add() and not the calling test, so a failed insert is reported while
    // the test carries on with fewer accounts.
    for (const auto& a : accounts) {
      auto id = db_->add_hosted_account({"acct " + a.url, a.url, std::nullopt, std::nullopt});
      ASSERT_TRUE(id) << id.error();
      if (a.credentials) ASSERT_TRUE(db_->update_hosted_account_credentials(*id, *a.credentials, a.status));
      // Writes the status separately because the credentials update above is skipped for an
      // account without credentials, which still needs the status of its row.
      ASSERT_TRUE(db_->update_hosted_account_status(*id, a.status));
    }
  }
  // Runs the navigation; answers what was written to standard error.
  std::string navigate(const std::string& url) {
    // gtest allows one standard-error capture at a time, so this helper must not be called while a
    // test has its own capture open. The dispatcher's answer goes to result_, since the return
    // value is the log.
    testing::internal::CaptureStderr();
    result_ = ai::make_default_tool_dispatcher()->dispatch(client_, navigate_reply(url), std::nullopt);
    return testing::internal::GetCapturedStderr();
  }

  testing_support::TempHome home_;
  std::shared_ptr<database::Database> db_;
  AiClient client_{ai::AiConfig{}};
  std::optional<std::string> result_;
};

// A credentials document with one cookie; the extra brace level makes cookiesArray a list holding
// one object. nlohmann::json sorts object keys, which is why the scripts show domain, name, path,
// value in that order.
std::string cookies_doc(const std::string& name) {
  return json{{"cookiesArray", {{{"name", name}, {"value", "v"}, {"domain", ".x.y"}, {"path", "/"}}}}}.dump();
}

// The root is the public suffix plus one label. Taking the last two labels would turn both
// a.example.co.uk and b.other.co.uk into co.uk and let unrelated sites share cookies. Hosts
// without such a label, and IP addresses, come back as they are.
TEST(RootDomain, ComesFromThePublicSuffixList) {
  const std::pair<const char*, const char*> cases[] = {
      {"shop.x.y", "x.y"},
      {"login.x.y", "x.y"},
      {"a.example.co.uk", "example.co.uk"},
      {"b.other.co.uk", "other.co.uk"},
      {"www.shop.com.cn", "shop.com.cn"},
      {"shop.acme.localhost", "acme.localhost"},
      {"localhost", "localhost"},
      {"co.uk", "co.uk"},
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"", ""},
  };
  for (const auto& [host, root] : cases) EXPECT_EQ(AiClient::extract_root_domain(host), root) << host;
}

// The account is on login.x.y and the page on Shop.X.Y; both have the root x.y, so the account's
// cookies apply. The mixed case shows that hosts are compared in lower case while the script keeps
// the address as it was given.
TEST_F(Restore, FullFormAddsTheCookiesThenOpensThePage) {
  PlaywrightPeer peer(PlaywrightPeer::Kind::stand_in, home_.root() / "pw");
  ASSERT_TRUE(peer.started()) << peer.started().error();
  add({{"https://login.x.y/", "authorized", cookies_doc("sid")}});
  const std::string url = "https://Shop.X.Y/cart";
  const std::string log = navigate(url);
  EXPECT_EQ(result_, "browser_navigate done") << "the navigation's own answer goes back unchanged";
  const auto calls = peer.calls();
  // Call 0 is the navigation itself and call 1 is the restore that follows it.
  ASSERT_EQ(calls.size(), 2u) << log;
  EXPECT_EQ(calls[1]["tool"], "browser_run_code");
  const std::string code = calls[1]["arguments"]["code"];
  // This proves that the dispatcher passes the generated script on unchanged. The fragments below
  // pin the script's own text, which a comparison of the generator with itself could not do.
  EXPECT_EQ(code, ai::account_restore::full_script(url, json::parse(cookies_doc("sid"))["cookiesArray"]));
  // The order the browser must see: cookies, the page, then the settle wait.
  const char* steps[] = {"const targetUrl = \"https://Shop.X.Y/cart\";",
                         R"(const cookies = [{"domain":".x.y","name":"sid","path":"/","value":"v"}];)",
                         "await context.addCookies(cookies);",
                         "await page.goto(targetUrl, { waitUntil: 'domcontentloaded', timeout: 15000 });",
                         "await page.waitForLoadState('networkidle', { timeout: 5000 });",
                         "await page.waitForTimeout(1000);",
                         "return 'cookies restored and navigated to: ' + targetUrl;"};
  // Each search starts where the previous fragment was found, so a fragment that is present but
  // out of order fails too.
  std::size_t at = 0;
  for (const char* step : steps) {
    auto found = code.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << "\n" << code;
    at = found;
  }
  EXPECT_NE(log.find("[ACCOUNT_RESTORE] Comparing domains: target='shop.x.y' (root: 'x.y'), "
                     "account='login.x.y' (root: 'x.y')\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[ACCOUNT_RESTORE] Restoring 1 cookies via context.addCookies()...\n"), std::string::npos);
  EXPECT_NE(log.find("[ACCOUNT_RESTORE] Cookie restore result: ### Result\n\"ran "), std::string::npos) << log;
}

// An empty cookiesArray falls back to the older "cookies" text. An account with neither form still
// counts as a match but runs no script.
TEST_F(Restore, LegacyFormAndTheCasesThatRunNothing) {
  PlaywrightPeer peer(PlaywrightPeer::Kind::stand_in, home_.root() / "pw");
  ASSERT_TRUE(peer.started()) << peer.started().error();
  add({{"https://legacy.example.co.uk/", "authorized",
        json{{"cookiesArray", json::array()}, {"cookies", "a=1;\nb=\"2\""}}.dump()},
       {"https://bare.example.org/", "authorized", json{{"cookiesArray", json::array()}}.dump()}});
  navigate("https://www.example.co.uk/");
  auto calls = peer.calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string code = calls[1]["arguments"]["code"];
  EXPECT_EQ(code, ai::account_restore::legacy_script("a=1;\nb=\"2\""));
  // The stored text is a=1; then a line break, then b="2". The script's literal drops the line
  // break and escapes the quotes.
  EXPECT_NE(code.find(R"(const cookies = "a=1;b=\"2\"";)"), std::string::npos) << code;
  EXPECT_EQ(code.find("goto"), std::string::npos) << "the older form neither navigates nor reloads";

  // A match whose credentials hold neither form, and no match at all.
  const std::string matched = navigate("https://bare.example.org/x");
  EXPECT_NE(matched.find("[ACCOUNT_RESTORE] Found matching account: acct https://bare.example.org/ "
                         "(https://bare.example.org/)\n"),
            std::string::npos);
  const std::string none = navigate("https://unrelated.example.net/");
  EXPECT_NE(none.find("[ACCOUNT_RESTORE] No matching hosted account found for URL: https://unrelated.example.net/\n"),
            std::string::npos);
  // The peer's record adds up over the test: navigation and restore for the first address, then
  // one navigation for each of the other two, which makes four.
  EXPECT_EQ(peer.calls().size(), 4u) << "only the two navigations ran";
}

TEST_F(Restore, WhichAccountMatches) {
  PlaywrightPeer peer(PlaywrightPeer::Kind::stand_in, home_.root() / "pw");
  ASSERT_TRUE(peer.started()) << peer.started().error();
  // Newest first: bad-newer, then good-older on the same site.
  add({{"https://old.shop.test/", "authorized", cookies_doc("older")},
       {"https://new.shop.test/", "authorized", "not json"},
       {"https://pending.other.test/", "pending", cookies_doc("pending")},
       {"https://expired.other.test/", "expired", cookies_doc("expired")},
       {"https://a.example.co.uk/", "authorized", cookies_doc("couk")},
       {"http://intranet/", "authorized", cookies_doc("single")},
       {"http://127.0.0.1:9/", "authorized", cookies_doc("ip")}});
  // Ports play no part in the match, so intranet:8080 finds the account on plain intranet.
  // INTRANET.corp does not, because its root is intranet.corp. An address that parses but has no
  // host ends in "no match", while an unparsable one gets its own line.
  struct Case {
    const char* url;
    const char* injected;  // the cookie name in the script, or null
    const char* line;      // a line the log must hold
  } cases[] = {
      {"https://www.shop.test/", nullptr, "Found matching account: acct https://new.shop.test/"},
      {"https://x.other.test/", nullptr, "No matching hosted account found"},
      {"https://b.other.co.uk/", nullptr, "No matching hosted account found"},
      {"https://www.example.co.uk/", "couk", "Found matching account: acct https://a.example.co.uk/"},
      {"http://intranet:8080/x", "single", "Found matching account: acct http://intranet/"},
      {"http://INTRANET.corp/", nullptr, "No matching hosted account found"},
      {"http://127.0.0.1:5000/", "ip", "(root: '127.0.0.1')"},
      {"file:///tmp/page.html", nullptr, "No matching hosted account found for URL: file:///tmp/page.html"},
      {"not a url", nullptr, "[ACCOUNT_RESTORE] Failed to parse URL: not a url"},
  };
  for (const auto& c : cases) {
    // Calls from earlier cases stay in the record, so each case counts from its own starting
    // point.
    const auto before = peer.calls().size();
    const std::string log = navigate(c.url);
    EXPECT_NE(log.find(c.line), std::string::npos) << c.url << "\n" << log;
    // This matters most for x.other.test, whose root equals that of both the pending and the
    // expired account: the status filter has to come before the domain comparison.
    EXPECT_EQ(log.find("pending.other.test"), std::string::npos) << "pending accounts are never compared";
    EXPECT_EQ(log.find("expired.other.test"), std::string::npos) << "expired accounts are never compared";
    const auto calls = peer.calls();
    if (!c.injected) {
      EXPECT_EQ(calls.size(), before + 1) << c.url;
      continue;
    }
    ASSERT_EQ(calls.size(), before + 2) << c.url;
    // The pattern leaves out the closing quote, so it tests how the cookie name begins; the names
    // used here all differ from the first letter.
    EXPECT_NE(calls.back()["arguments"]["code"].get<std::string>().find(std::string("\"name\":\"") + c.injected),
              std::string::npos)
        << c.url;
  }
}

// The result is shortened to at most 100 bytes for the log. With 99 letters before a three-byte
// character, a plain cut would keep one byte of it and write broken UTF-8, so the cut moves back
// to 99.
TEST_F(Restore, TheResultIsLoggedCutOnACharacterBoundary) {
  PlaywrightPeer peer(PlaywrightPeer::Kind::stand_in, home_.root() / "pw");
  ASSERT_TRUE(peer.started()) << peer.started().error();
  add({{"https://login.x.y/", "authorized", cookies_doc("sid")}});
  // Byte 100 falls inside the three-byte character.
  peer.answer_run_code(std::string(99, 'a') + "登录" + std::string(40, 'b'));
  const std::string log = navigate("https://x.y/");
  // The line break directly after the letters shows that no ellipsis is added.
  EXPECT_NE(log.find("[ACCOUNT_RESTORE] Cookie restore result: " + std::string(99, 'a') + "\n"), std::string::npos)
      << log;
}

// No peer is started here, so the playwright server is missing although a matching account exists.
TEST_F(Restore, WithoutTheServerOrTheDatabaseOnlyALineIsWritten) {
  add({{"https://login.x.y/", "authorized", cookies_doc("sid")}});
  const std::string log = navigate("https://x.y/");
  // rfind with position 0 tests the beginning of the text only.
  EXPECT_EQ(result_->rfind("工具调用失败: ", 0), 0u) << *result_;
  testing::internal::CaptureStderr();
  // The first call finds the account and fails at the server; the second has no database and stops
  // before any lookup. Neither throws or returns an error, so the log is the one place to see the
  // outcome.
  AiClient::try_restore_hosted_account_cookies(db_, "https://x.y/");
  AiClient::try_restore_hosted_account_cookies(nullptr, "https://x.y/");
  const std::string direct = testing::internal::GetCapturedStderr();
  EXPECT_NE(direct.find("[ACCOUNT_RESTORE] Failed to restore cookies: MCP server 'playwright' not found or not running\n"),
            std::string::npos)
      << direct;
  EXPECT_NE(direct.find("[ACCOUNT_RESTORE] No database access, skipping cookie restoration\n"), std::string::npos);
}

// The generated scripts run in a real browser and set exactly the stored
// values, whatever the address and the cookie text hold.
class RealRestore : public Restore {
 protected:
  // Belongs to the fixture and not to the test body, so the site is still being served while
  // TearDown stops the browser's server.
  testing_support::WebFixture site_;
  // Runs a script in the peer's browser and answers its text, or an empty text after a recorded
  // failure. It uses EXPECT because gtest's ASSERT macros need a function returning void.
  std::string run_code(const std::string& code) {
    auto r = mcp::call_mcp_tool("playwright", "browser_run_code", {{"code", code}});
    EXPECT_TRUE(r) << r.error();
    if (!r) return "";
    // There are two layers to check before the double dereference: whether the result could be
    // read, and whether it holds a text.
    auto value = mcp::browser::run_code_result(*r);
    EXPECT_TRUE(value && *value) << *r;
    return value && *value ? **value : "";
  }
};

// The account lives on login.acme.localhost while its cookie names shop.acme.localhost. The shared
// root acme.localhost selects the account, and the cookie's own domain decides where the browser
// sends it.
TEST_F(RealRestore, TheOpenedPageHasTheAccountsCookies) {
  PlaywrightPeer peer(PlaywrightPeer::Kind::real, home_.root() / "pw");
  ASSERT_TRUE(peer.started()) << peer.started().error();
  site_.route("/", testing_support::FixtureReply::html("<title>shop</title>ok"));
  site_.route("/p", testing_support::FixtureReply::html("<title>p</title>ok"));
  const std::string port = std::to_string(site_.port());
  add({{"http://login.acme.localhost:" + port + "/", "authorized",
        json{{"cookiesArray",
              {{{"name", "sid"}, {"value", "s3cr\"t\\v"}, {"domain", "shop.acme.localhost"}, {"path", "/"}}}}}
            .dump()}});
  // A quote, a backslash and a line break in the address never end its literal.
  const std::string url = "http://shop.acme.localhost:" + port + "/p?q=\\\"x\n;globalThis.pwned=1;//";
  const std::string log = navigate(url);
  ASSERT_NE(log.find("[ACCOUNT_RESTORE] Cookie restore result: "), std::string::npos) << log;
  EXPECT_NE(log.find("cookies restored and navigated to: http://shop.acme.localhost:"), std::string::npos) << log;
  // String() turns a missing global into the text "undefined", which run_code can return. Any
  // other answer would mean that part of the address ran as code.
  EXPECT_EQ(run_code("async (page) => String(await page.evaluate(() => globalThis.pwned))"), "undefined");
  const auto cookies = json::parse(run_code("async (page) => JSON.stringify(await page.context().cookies())"));
  ASSERT_EQ(cookies.size(), 1u) << cookies;
  EXPECT_EQ(cookies[0]["value"], "s3cr\"t\\v");
  bool sent = false;
  // One matching request is enough: the first navigation loads /p before the cookies exist, and
  // the script's own goto loads it again with them.
  for (const auto& r : site_.requests("/p")) sent = sent || r.header("Cookie") == "sid=s3cr\"t\\v";
  EXPECT_TRUE(sent) << "the page was loaded with the account's cookie";
}

// These credentials have no cookiesArray key at all, another way into the older form. The script
// sets the cookies in the page that is already open, so they can be read back there.
TEST_F(RealRestore, LegacyCookieTextSetsExactlyItsPairs) {
  PlaywrightPeer peer(PlaywrightPeer::Kind::real, home_.root() / "pw");
  ASSERT_TRUE(peer.started()) << peer.started().error();
  site_.route("/", testing_support::FixtureReply::html("<title>legacy</title>ok"));
  const std::string port = std::to_string(site_.port());
  const std::string text = "a=1\"; b=x\\\"y\n; c='z'";
  add({{"http://old.legacy.localhost:" + port + "/", "authorized", json{{"cookies", text}}.dump()}});
  const std::string log = navigate("http://www.legacy.localhost:" + port + "/");
  ASSERT_NE(log.find("[ACCOUNT_RESTORE] Cookie restore result: "), std::string::npos) << log;
  EXPECT_NE(log.find("cookies restored (legacy)"), std::string::npos) << log;
  EXPECT_EQ(run_code("async (page) => String(await page.evaluate(() => globalThis.pwned))"), "undefined");
  // Quotes and the backslash stay part of the values; the one change is the line break after b's
  // value, which is dropped.
  EXPECT_EQ(run_code("async (page) => await page.evaluate(() => document.cookie)"),
            "a=1\"; b=x\\\"y; c='z'");
}

}  // namespace
