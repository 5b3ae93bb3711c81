/*
 * Drives a browser for stored accounts in stages that share one database row: opening the login
 * page, storing the browser's login state as a JSON document, and later replaying that document's
 * cookies in a separate headless browser to see whether the login still holds. The row's status
 * carries the progress: "authorizing" when a login begins, "authorized" after a capture or a
 * passing check, "expired" after a failing one. Capture writes the document and the check reads
 * its cookiesArray back, so the key names on both sides must stay in step. Parsing an answer and
 * deciding on a login are separate functions that work on plain values.
 */
#include "commands/account_browser.h"

#include <nlohmann/json.hpp>

#include <thread>

#include "commands/account.h"
#include "core/diag.h"
#include "core/time.h"
#include "core/tunable.h"
#include "database/database.h"
#include "mcp/browser.h"
#include "mcp/mcp.h"
#include "platform/open_url.h"

namespace commands::account {

namespace {

using core::diag;

std::string not_found(int64_t id) { return "Account with id " + std::to_string(id) + " not found"; }

// Folds two outcomes into one error: a failed query passes its own text on, while a query that
// succeeds without a row becomes the not-found text. Callers hold a real account once the result
// tests true.
Result<database::HostedAccount> read_account(const DbHandle& db, int64_t id) {
  auto account = db->get_hosted_account(id);
  if (!account) return fail(account.error());
  if (!*account) return fail(not_found(id));
  return std::move(**account);
}

// Shared by the setter and getter below. The check takes one copy at its start, so a later change
// does not reach a run in progress.
const core::Tunable<AvailabilityCheckOptions> check_options;

// Serves the log line about captured cookies. A null pointer means the key was absent, which is
// kept apart from a JSON null.
template <class J>
const char* describe_kind(const J* v) {
  if (!v) return "missing";
  if (v->is_array()) return "an array";
  if (v->is_string()) return "a text";
  if (v->is_null()) return "null";
  return "another value";
}

// Counts array elements, and also accepts a string that itself holds a JSON array: the text
// "[{},{}]" gives 2. An absent key, unparsable text or another type counts as 0 rather than as an
// error.
template <class J>
std::size_t cookie_count(const J* v) {
  if (!v) return 0;
  if (v->is_array()) return v->size();
  if (v->is_string()) {
    auto inner = core::parse_json_value(v->template get_ref<const std::string&>());
    if (inner && inner->is_array()) return inner->size();
  }
  return 0;
}

// Captured values are stored as the browser wrote them, key order included.
Result<core::OrderedJson> parse_ordered(std::string_view text) { return core::parse_ordered_json(text); }

// The JSON between the answer's first "{" and its last "}".
Result<core::OrderedJson> parse_braced(const std::string& answer) {
  // For the answer `note {"a":1} end` the slice is `{"a":1}`. The last test rejects text such as
  // "} {", where the closing brace comes first and the unsigned length below would wrap around.
  auto open = answer.find('{');
  auto close = answer.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return fail("Invalid JSON response");
  return parse_ordered(std::string_view(answer).substr(open, close - open + 1));
}

// Escapes text for the inside of a single-quoted JavaScript literal; the caller adds the quotes.
// One pass handles each character once, so an added backslash is not escaped again: it's becomes
// it\'s. A raw line break would be a syntax error in the literal, so it turns into its escape.
std::string single_quoted(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// An absent key or a value that is not a boolean reads as false, so get<bool> is not reached with
// the wrong type.
bool is_true(const core::Json& probe, const char* key) {
  auto it = probe.find(key);
  return it != probe.end() && it->is_boolean() && it->get<bool>();
}

// Gives an empty string for an absent key or a value that is not text, which then fails the length
// and substring tests in decide_login.
std::string text_of(const core::Json& probe, const char* key) {
  auto it = probe.find(key);
  return it != probe.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a pointer into value, usable only while that document lives unchanged. Null means either
// no such key or not an object; describe_kind and cookie_count both accept it.
template <class J>
const J* detail_member(const J& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() ? &*it : nullptr;
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

const char* show(bool b) { return b ? "true" : "false"; }

}  // namespace

// The assignment in to_answer_value reaches this overload, so the keys set here are the ones the
// page receives.
void to_json(core::OrderedJson& j, const AuthorizeAccountResult& r) {
  j = core::OrderedJson::object();
  j["success"] = r.success;
  j["message"] = r.message;
  j["account_id"] = r.account_id;
}

void to_json(core::OrderedJson& j, const CaptureCredentialsResult& r) {
  j = core::OrderedJson::object();
  j["success"] = r.success;
  j["message"] = r.message;
  j["credentials_preview"] = r.credentials_preview;
}

void to_json(core::OrderedJson& j, const AccountAvailabilityResult& r) {
  j = core::OrderedJson::object();
  j["success"] = r.success;
  j["available"] = r.available;
  j["message"] = r.message;
}

// ---------------------------------------------------------------------------
// Authorisation and capture

Result<AuthorizeAccountResult> authorize_hosted_account(const DbHandle& db, int64_t id) {
  auto account = read_account(db, id);
  if (!account) return fail(account.error());
  // A row stored before addresses were checked may hold anything.
  auto address = account_address(account->website_url);
  if (!address) return fail(address.error());
  // On success the row stays "authorizing" until a capture or a check writes the next status. When
  // neither browser opens, it is set to "pending" below.
  if (auto ok = db->update_hosted_account_status(id, "authorizing"); !ok) return fail(ok.error());
  const std::string& url = *address;
  std::string message = "浏览器已打开 " + url + "，请在浏览器中完成登录";
  auto navigated = ::mcp::call_mcp_tool(::mcp::browser::kPlaywrightServer, "browser_navigate", {{"url", url}});
  // A failed tool call is not final: the same address goes to the system browser, and success then
  // carries a note saying so. Only when that fails too does the call fail, with both error texts
  // joined. The capture still asks the Playwright server, not the system browser.
  if (!navigated) {
    diag("[Account] Playwright MCP failed: " + navigated.error() + ", falling back to system browser");
    if (auto opened = platform::open_url(url); !opened) {
      (void)db->update_hosted_account_status(id, "pending");
      return fail("无法打开浏览器: " + opened.error() + ". Playwright MCP 错误: " + navigated.error());
    }
    message += "（使用系统浏览器）";
  }
  return AuthorizeAccountResult{true, message, id};
}

// Cookies come from the browser context, which includes HttpOnly ones that document.cookie hides
// from page script. The two stores are read inside the page; one that throws yields whatever was
// copied up to then. The returned keys are those read_captured_credentials looks up, and the
// object is stringified here so that it arrives as text.
const char* const kCaptureScript = R"JS(async (page) => {
  const cookiesArray = await page.context().cookies();
  const copy = (which) => {
    const out = {};
    try {
      const store = window[which];
      for (let i = 0; i < store.length; i++) {
        const key = store.key(i);
        out[key] = store.getItem(key);
      }
    } catch (e) {}
    return out;
  };
  const localStorage = await page.evaluate(copy, 'localStorage');
  const sessionStorage = await page.evaluate(copy, 'sessionStorage');
  const url = page.url();
  return JSON.stringify({ cookiesArray, localStorage, sessionStorage, url });
})JS";

Result<CapturedCredentials> read_captured_credentials(const std::string& answer, const std::string& captured_at) {
  std::string script_text;
  // Three cases: a result was found and decoded; one was found but could not be decoded, so
  // script_text stays empty and the brace search below gets its turn; or none was found, and the
  // whole answer is tried as JSON.
  if (auto extracted = ::mcp::browser::run_code_result(answer)) {
    if (*extracted) {
      script_text = std::move(**extracted);
    } else {
      diag("[Capture] Failed to parse JSON string: " + extracted->error());
    }
  } else {
    script_text = answer;
  }
  diag("[Capture] Script text length: " + std::to_string(script_text.size()));

  core::OrderedJson data = core::OrderedJson::object();
  auto parsed = parse_ordered(script_text);
  // The second attempt searches the whole answer rather than script_text, so words around the
  // object do no harm. If it fails too, its error is the one reported.
  if (!parsed) parsed = parse_braced(answer);
  if (!parsed) {
    diag("[Capture] JSON parse error: " + parsed.error());
    return fail("无法获取浏览器凭证: " + parsed.error());
  }
  // JSON of another kind, such as an array or a number, leaves data an empty object. The call then
  // still succeeds, with both counts 0 and default fields in the document.
  if (parsed->is_object()) data = std::move(*parsed);
  std::string keys;
  for (const auto& [key, _] : data.items()) keys += (keys.empty() ? "" : ", ") + key;
  diag("[Capture] Parsed keys: " + keys);

  const auto* cookies = detail_member(data, "cookiesArray");
  const auto* local = detail_member(data, "localStorage");
  CapturedCredentials out;
  out.cookies = cookie_count(cookies);
  out.local_storage = local && local->is_object() ? local->size() : 0;
  diag(std::string("[Capture] cookiesArray is ") + describe_kind(cookies) + " with " + std::to_string(out.cookies) +
       " items");
  diag("[Capture] Found " + std::to_string(out.cookies) + " cookies, " + std::to_string(out.local_storage) +
       " localStorage items");

  core::OrderedJson doc = core::OrderedJson::object();
  doc["capturedAt"] = captured_at;
  // Copies a captured value whatever its type and uses the fallback only when the key is absent,
  // so a null under "url" stays null. Keys not taken below are left out of the document.
  auto take = [&](const char* key, core::OrderedJson fallback) {
    auto it = data.find(key);
    doc[key] = it != data.end() ? *it : std::move(fallback);
  };
  take("cookiesArray", core::OrderedJson::array());
  take("localStorage", core::OrderedJson::object());
  take("sessionStorage", core::OrderedJson::object());
  take("url", "");
  out.document = core::dump_compact(doc);
  return out;
}

// Nothing is written until the answer has been parsed, so a failed tool call or an unreadable
// answer leaves the stored credentials and status as they were. The document and "authorized" go
// into the row in one database call. The preview holds counts only, not cookie values.
Result<CaptureCredentialsResult> capture_browser_credentials(const DbHandle& db, int64_t id) {
  auto answer = ::mcp::call_mcp_tool(::mcp::browser::kPlaywrightServer, "browser_run_code", {{"code", kCaptureScript}});
  if (!answer) return fail("无法获取浏览器凭证: " + answer.error());
  // Read only now: the log-in happened before, but the account must exist to
  // take the document.
  if (auto account = read_account(db, id); !account) return fail(account.error());
  auto captured = read_captured_credentials(*answer, core::now_rfc3339());
  if (!captured) return fail(captured.error());
  if (auto ok = db->update_hosted_account_credentials(id, captured->document, "authorized"); !ok) {
    return fail(ok.error());
  }
  return CaptureCredentialsResult{true, "凭证已保存",
                                  "Cookies: " + std::to_string(captured->cookies) + " 个, localStorage: " +
                                      std::to_string(captured->local_storage) + " 项"};
}

// ---------------------------------------------------------------------------
// Availability check

const char* const kProbeScript = R"JS((() => {
  const all = Array.from(document.querySelectorAll('*'));
  const classOf = (el) => el.getAttribute('class') || '';
  const hasUserInfo = all.some((el) => ['user', 'avatar', 'nickname', 'member'].some((w) => classOf(el).includes(w)));
  const railway12306UserInfo = !!document.querySelector('.welcome-name, .login-user, #J-header-login b');
  const loginBox = document.getElementById('J-header-login');
  const railway12306LoginBtn = !!loginBox &&
    Array.from(loginBox.querySelectorAll('a')).some((a) => (a.getAttribute('href') || '').includes('login'));
  const loginPromptVisible =
    Array.from(document.querySelectorAll('.login-dialog, .login-modal'))
      .some((el) => !(el.getAttribute('style') || '').includes('display: none')) ||
    all.some((el) => classOf(el).includes('login-form'));
  return JSON.stringify({
    cookies: document.cookie,
    pageTitle: document.title,
    hasUserInfo,
    railway12306UserInfo,
    railway12306LoginBtn,
    loginPromptVisible,
  });
})())JS";

// Name n, value a'b, path / and domain d give document.cookie = 'n=a\'b; path=/; domain=d';.
// Expiry is not carried over, so the cookie lasts for the browser session. Nor is HttpOnly, so the
// probe can read a replayed cookie through document.cookie even if it was hidden when captured.
std::string cookie_statement(const std::string& name, const std::string& value, const std::string& path,
                             const std::string& domain) {
  return "document.cookie = '" + single_quoted(name) + "=" + single_quoted(value) + "; path=" + single_quoted(path) +
         "; domain=" + single_quoted(domain) + "';";
}

// The first matching substring of the address picks the rule, in the order written, and the last
// branch takes every other site. Each rule weighs cookie text against signs seen on the page and
// leaves its inputs in detail for the log.
LoginDecision decide_login(const std::string& website_url, const core::Json& probe) {
  const std::string cookies = text_of(probe, "cookies");
  // Measures the whole cookie text in bytes, names and separators included: 50 bytes are not
  // enough, 51 are.
  const bool has_cookies = cookies.size() > 50;
  const std::string title = text_of(probe, "pageTitle");
  const bool login_page = contains(title, "登录") || contains(title, "Login");
  const bool prompt = is_true(probe, "loginPromptVisible");
  const bool user = is_true(probe, "hasUserInfo");
  LoginDecision d;
  if (contains(website_url, "12306")) {
    const bool flag = contains(cookies, "tk=") || contains(cookies, "uamtk=");
    const bool info = is_true(probe, "railway12306UserInfo");
    const bool button = is_true(probe, "railway12306LoginBtn");
    // Enough cookie text can stand in for the named cookie, so detail may show cookie=false on a
    // passing result. The page must agree as well: user info present and no login link, so tk=
    // with a login link still gives false.
    d.logged_in = (flag || has_cookies) && info && !button;
    d.detail = std::string("12306: cookie=") + show(flag) + ", user_info=" + show(info) + ", login_btn=" + show(button);
  } else if (contains(website_url, "taobao") || contains(website_url, "tmall")) {
    const bool flag = contains(cookies, "tracknick=") || contains(cookies, "dnk=") || contains(cookies, "_tb_token_");
    // A known cookie name and the length are both required here, and either a visible prompt or a
    // login title overrules them.
    d.logged_in = flag && has_cookies && !prompt && !login_page;
    d.detail = std::string("Taobao: taobao_login=") + show(flag) + ", has_cookies=" + show(has_cookies);
  } else if (contains(website_url, "feishu")) {
    const bool flag = contains(cookies, "session=") || contains(cookies, "_sso_ts=");
    // The login prompt plays no part in this rule; of the page signs, only the title counts.
    d.logged_in = flag && has_cookies && !login_page;
    d.detail = std::string("Feishu: session_cookie=") + show(flag) + ", has_cookies=" + show(has_cookies) +
               ", is_login_page=" + show(login_page);
  } else {
    // No cookie names are known for other sites. A user element outweighs a visible prompt, and
    // without either the length decides: 60 bytes of cookies, no prompt and a title without the
    // login words give true.
    d.logged_in = has_cookies && (user || !prompt) && !login_page;
    d.detail = std::string("Generic: has_cookies=") + show(has_cookies) + ", has_user_info=" + show(user) +
               ", login_prompt=" + show(prompt);
  }
  return d;
}

void set_availability_check_options(const AvailabilityCheckOptions& options) { check_options.set(options); }

AvailabilityCheckOptions availability_check_options() { return check_options.get(); }

// Errors from the database or the browser fail the call, an account without credentials answers
// success=false, and a finished check answers success=true with the login state in available. Only
// a finished check writes to the row, so a browser that does not start leaves the account's status
// alone.
Result<AccountAvailabilityResult> check_account_availability(const DbHandle& db, int64_t id) {
  constexpr const char* kAvailable = "账号可用，登录状态有效";
  constexpr const char* kExpired = "登录已过期，请重新授权";
  auto account = read_account(db, id);
  if (!account) return fail(account.error());
  auto address = account_address(account->website_url);
  if (!address) return fail(address.error());
  if (!account->credentials) return AccountAvailabilityResult{false, false, "账号尚未授权，请先进行授权"};
  auto parsed = core::parse_json_value(*account->credentials);
  // Credentials that do not parse become an empty object: no cookies are injected and the site is
  // judged as a fresh visitor sees it.
  const core::Json credentials = parsed ? std::move(*parsed) : core::Json::object();
  const AvailabilityCheckOptions options = availability_check_options();

  diag("[Account Check] Starting headless browser check for: " + *address);
  auto browser = platform::devtools::Browser::launch(options.launch);
  if (!browser) return fail("无法启动后台浏览器: " + browser.error());
  // Declared after the browser, so it is closed first on every path.
  auto tab = (*browser)->new_tab();
  if (!tab) return fail("Failed to create tab: " + tab.error());
  auto& page = **tab;
  // The site has to be open before cookies are set, because document.cookie accepts only cookies
  // that fit the current page's domain.
  if (auto ok = page.navigate(*address); !ok) return fail("无法访问网站: " + ok.error());
  if (auto ok = page.wait_for_navigation(); !ok) return fail("Failed to wait for navigation: " + ok.error());
  // Without cookies to inject, this is the only pause before the probe, so pages that build their
  // user area by script depend on it.
  std::this_thread::sleep_for(options.settle);

  const core::Json* cookies = credentials.is_object() ? detail_member(credentials, "cookiesArray") : nullptr;
  if (cookies && cookies->is_array() && !cookies->empty()) {
    diag("[Account Check] Injecting " + std::to_string(cookies->size()) + " cookies...");
    for (const auto& c : *cookies) {
      if (!c.is_object()) continue;
      // Points into the stored document instead of copying. Null covers both an absent key and a
      // value that is not text.
      auto text = [&](const char* key) -> const std::string* {
        auto it = c.find(key);
        return it != c.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
      };
      const std::string *domain = text("domain"), *name = text("name"), *value = text("value");
      // An entry without domain, name or value is skipped, though the count logged above includes
      // it. A missing path is no obstacle and becomes "/".
      if (!domain || !name || !value) continue;
      const std::string* path = text("path");
      (void)page.evaluate(cookie_statement(*name, *value, path ? *path : "/", *domain));
    }
    // The server sees the injected cookies only with a new request, hence the reload. If it fails,
    // that is just logged and the probe runs on the page as it stands.
    if (auto ok = page.reload(true); !ok) diag("[Account Check] Failed to reload: " + ok.error());
    std::this_thread::sleep_for(options.after_reload);
  }

  // The script answers with JSON text, which is parsed again below. An answer that is not text or
  // does not parse leaves logged_in false, and the account is recorded as expired.
  auto probe = page.evaluate(kProbeScript);
  if (!probe) return fail("Failed to check login status: " + probe.error());
  bool logged_in = false;
  if (probe->is_string()) {
    if (auto answer = core::parse_json_value(probe->get_ref<const std::string&>())) {
      auto d = decide_login(*address, *answer);
      logged_in = d.logged_in;
      diag("[Account Check] " + d.detail + " - logged_in=" + show(logged_in));
    }
  }
  // Closes the tab and then its browser before the database write. page refers to the tab and must
  // not be used after this.
  tab->reset();
  browser->reset();

  const char* message = logged_in ? kAvailable : kExpired;
  // The row and the caller get the same message. If this write fails the whole call fails,
  // although the check itself was completed.
  if (auto ok = db->update_hosted_account_check_result(id, message, logged_in ? "authorized" : "expired"); !ok) {
    return fail(ok.error());
  }
  return AccountAvailabilityResult{true, logged_in, message};
}

// db is the adaptor's parameter tag, not a handle; the handle is fetched from the context on each
// call. A call without "id" is rejected before the function runs.
void register_browser_account_commands(CommandTable& table) {
  table.add("authorize_hosted_account", Kind::async, handler(&authorize_hosted_account, db, arg<int64_t>("id")));
  table.add("capture_browser_credentials", Kind::async,
            handler(&capture_browser_credentials, db, arg<int64_t>("id")));
  table.add("check_account_availability", Kind::async,
            handler(&check_account_availability, db, arg<int64_t>("id")));
}

}  // namespace commands::account
