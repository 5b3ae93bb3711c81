/*
 * Runs one headless Chrome session per account, from showing the login code to closing the
 * browser. Calls on WechatManager reach the sessions through locked, while stop_all takes the
 * mutex itself. A start launches the browser, loads the page and hands tab and browser to the
 * session; later calls evaluate small scripts in that tab and turn the answers into the session's
 * status. The checks begin with a connection probe that may release the tab, so the tab has to be
 * tested after it. The message reading shares last_msg_count and sent_texts, which a start or stop
 * clears.
 */
#include "wechat/say.h"
#include "wechat/wechat.h"

#include <nlohmann/json.hpp>

#include <thread>
#include <utility>

#include "core/diag.h"
#include "core/endpoints.h"

namespace wechat {

namespace devtools = platform::devtools;

core::ServiceSlot<WechatManager> WECHAT_MANAGER;

// ---- records and answers ----

WechatStatus WechatStatus::fresh(std::string account_id) {
  WechatStatus s;
  s.account_id = std::move(account_id);
  return s;
}

void to_json(core::OrderedJson& j, const WechatStatus& s) {
  j = core::OrderedJson::object();
  j["account_id"] = s.account_id;
  j["nickname"] = s.nickname;
  j["running"] = s.running;
  j["logged_in"] = s.logged_in;
  j["qr_code"] = s.qr_code;
  j["error"] = s.error;
}

// The script gives null when it finds no code; that and an empty string both count as none. A text
// may be a data URL or an image's address.
std::optional<std::string> read_qr_answer(const core::Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

// Text that does not parse gives nullopt, and the caller then leaves the status alone. JSON that
// parses but lacks the fields gives an answer with default values, which does overwrite the
// status.
std::optional<LoginAnswer> read_login_answer(const core::Json& value) {
  if (!value.is_string()) return std::nullopt;
  auto parsed = core::parse_json_value(value.get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  LoginAnswer answer;
  if (parsed->is_object()) {
    if (auto it = parsed->find("logged_in"); it != parsed->end() && it->is_boolean()) answer.logged_in = it->get<bool>();
    if (auto it = parsed->find("nickname"); it != parsed->end() && it->is_string()) answer.nickname = it->get<std::string>();
  }
  return answer;
}

// The first canvas as a PNG; else the first image that looks like the code
// by its alt text or class; else the first square image of a QR code's size.
const char* const kQrScript = R"JS((() => {
  const canvas = document.querySelector('canvas');
  if (canvas) return canvas.toDataURL('image/png');
  const marked = document.querySelector('img[alt*="二维码"], img[alt*="qr"], img.qrcode, .qrcode img');
  if (marked && marked.src) return marked.src;
  for (const img of document.querySelectorAll('img')) {
    if (img.width > 100 && img.width < 500 && img.width === img.height) return img.src;
  }
  return null;
})())JS";

// An input box alone is enough to count as logged in. Without one, the page text must contain both
// chat phrases and neither scan phrase, so a login page that also names the file assistant is not
// taken for the chat. An empty nickname is sent as null.
const char* const kLoginScript = R"JS((() => {
  const input = document.querySelector('textarea.chat-panel__input-container') || document.querySelector('textarea');
  const text = document.body ? document.body.innerText || '' : '';
  const chat = text.includes('发送') && text.includes('的文件传输助手') && !text.includes('扫一扫') && !text.includes('二维码');
  const el = document.querySelector('.chat-panel__header__main__nickname');
  const nickname = el ? (el.textContent || '').trim() : '';
  return JSON.stringify({ logged_in: !!input || chat, nickname: nickname ? nickname : null });
})())JS";

// ---- one session ----

WechatBrowser::WechatBrowser(std::string id) : account_id(id), status(WechatStatus::fresh(std::move(id))) {}

void WechatBrowser::update_running_status(core::Sleeper& sleeper) {
  if (!browser || !tab) {
    status.running = false;
    return;
  }
  // A trivial evaluation has to go to the page and back, so it tests the whole connection. Success
  // leaves the status as it was.
  auto first = tab->evaluate("1+1");
  if (first) return;
  say("Connection check failed (might be temporary): " + first.error());
  // One failure may be a hiccup, so only a second one after this pause gives the browser up.
  sleeper.sleep_for(kProbeRetry);
  if (tab->evaluate("1+1")) return;
  say("Browser connection confirmed lost, cleaning up for account: " + account_id);
  browser.reset();
  tab.reset();
  status.running = false;
  status.logged_in = false;
}

Status WechatBrowser::extract_qr_code(core::Sleeper& sleeper) {
  if (!tab) return fail("Browser not started");
  // The page draws the code a moment after it loads.
  sleeper.sleep_for(kQrWait);
  auto value = tab->evaluate(kQrScript);
  if (!value) return fail("Failed to evaluate script: " + value.error());
  auto qr = read_qr_answer(*value);
  if (!qr) return fail("QR code not found on page");
  // Written only on success; a failed read leaves an earlier code in place.
  status.qr_code = std::move(*qr);
  return {};
}

Result<bool> WechatBrowser::check_login_status(core::Sleeper& sleeper) {
  update_running_status(sleeper);
  if (!tab) return fail("Browser not started or connection lost");
  auto value = tab->evaluate(kLoginScript);
  if (!value) return fail("Failed to check login: " + value.error());
  auto answer = read_login_answer(*value);
  // An answer that cannot be read counts as not logged in for this call, but the stored status
  // keeps its last value.
  if (!answer) return false;
  say("Login check - account: " + account_id + ", logged_in: " + (answer->logged_in ? "true" : "false") +
      ", nickname: " + (answer->nickname ? "\"" + *answer->nickname + "\"" : "none"));
  status.logged_in = answer->logged_in;
  status.nickname = answer->nickname;
  // The code has served its purpose. Clearing it also lets a later check that finds the account
  // logged out read a new one, since that happens only while qr_code is empty.
  if (answer->logged_in) status.qr_code.reset();
  return answer->logged_in;
}

void WechatBrowser::stop() {
  tab.reset();
  browser.reset();
  // The session object remains usable under the same account id and can be started again.
  status = WechatStatus::fresh(account_id);
  sent_texts.clear();
  last_msg_count = 0;
}

// ---- the registry ----

namespace {

// The bundled Chrome when the application carries one, else the driver's
// own search (an empty path).
std::string chrome_path(const std::filesystem::path& executable) {
  auto bundled = devtools::find_bundled_chrome(executable);
  if (!bundled) {
    say("No bundled Chrome found, will use system Chrome");
    say("Using system Chrome");
    return "";
  }
  say("Found bundled Chrome (" + bundled->arch + "): \"" + bundled->path + "\"");
  say("Using bundled Chrome at: \"" + bundled->path + "\"");
  return bundled->path;
}

}  // namespace

WechatManager::WechatManager(WechatOptions options) : options_(std::move(options)) {
  // Filled in once here, so the rest of the class can rely on a sleeper being set.
  if (!options_.sleeper) options_.sleeper = &core::real_sleeper();
}

WechatManager::~WechatManager() { stop_all(); }

void WechatManager::stop_all() {
  // Each browser may take its close wait; they close side by side, so
  // quitting waits for the slowest, not for their sum.
  std::vector<std::thread> closing;
  {
    // The lock covers only taking the handles out; closing and joining happen after it is
    // released.
    std::lock_guard lock(mutex_);
    for (auto& [id, session] : registry_.sessions) {
      // Taken out before stop(), which would otherwise close each browser right here, one after
      // another. stop() then only has the remaining state to reset.
      auto tab = std::move(session.tab);
      auto browser = std::move(session.browser);
      session.stop();
      if (!tab && !browser) continue;
      // The lambda is mutable because it resets the handles it captured.
      closing.emplace_back([tab = std::move(tab), browser = std::move(browser)]() mutable {
        tab.reset();
        browser.reset();
      });
    }
  }
  // Needed on every path that started a thread: destroying a std::thread that is still joinable
  // ends the program.
  for (auto& t : closing) t.join();
}

Result<WechatStatus> WechatManager::start_wechat_login_for_account(std::optional<std::string> account_id) {
  return locked([&](Registry& r, core::Sleeper& sleeper) -> Result<WechatStatus> {
    // Only generated names use up the counter: at 3 the id is wechat_3 and the counter becomes 4.
    std::string id = account_id ? std::move(*account_id) : "wechat_" + std::to_string(r.counter++);
    // An account already known keeps its session object, and the stop below closes its earlier
    // browser. If a later step fails, the account stays in the registry, stopped.
    auto& session = r.sessions.try_emplace(id, id).first->second;
    session.stop();

    const auto executable =
        options_.executable.empty() ? devtools::current_executable() : options_.executable;
    devtools::LaunchOptions launch;
    launch.headless = true;
    launch.width = 450;
    launch.height = 600;
    launch.request_timeout = options_.request_timeout;
    launch.close_wait = options_.close_wait;
    launch.executable = chrome_path(executable);
    if (auto ok = devtools::validate(launch); !ok) return fail("Failed to build launch options: " + ok.error());

    // Until the session holds them, a failure releases both and so closes
    // the browser.
    auto browser = devtools::Browser::launch(launch);
    if (!browser) return fail("Failed to launch browser: " + browser.error());
    auto tab = (*browser)->new_tab();
    if (!tab) return fail("Failed to create tab: " + tab.error());
    const std::string page = core::endpoint_url(core::kWechatWeb) + "/";
    if (auto ok = (*tab)->navigate(page); !ok) return fail("Failed to navigate: " + ok.error());
    // The code is looked for by a script, which needs the loaded page.
    if (auto ok = (*tab)->wait_for_navigation(); !ok) return fail("Failed to wait for navigation: " + ok.error());

    session.browser = std::move(*browser);
    session.tab = std::move(*tab);
    session.status.running = true;
    session.status.error.reset();
    session.sent_texts.clear();
    session.last_msg_count = 0;
    // A missing code does not fail the start: the browser keeps running, the reason goes into the
    // status, and a later login check tries to read the code again.
    if (auto qr = session.extract_qr_code(sleeper); !qr) session.status.error = qr.error();
    return session.status;
  });
}

Result<WechatStatus> WechatManager::check_wechat_login_for_account(const std::string& account_id) {
  return locked([&](Registry& r, core::Sleeper& sleeper) -> Result<WechatStatus> {
    auto it = r.sessions.find(account_id);
    if (it == r.sessions.end()) return fail("Account not found");
    auto& session = it->second;
    auto logged_in = session.check_login_status(sleeper);
    if (!logged_in) return fail(logged_in.error());
    // Back on the log-in page (or never past it): the code is read anew;
    // failing to is not this check's error.
    if (!*logged_in && !session.status.qr_code) (void)session.extract_qr_code(sleeper);
    return session.status;
  });
}

Status WechatManager::stop_wechat_for_account(const std::string& account_id) {
  return locked([&](Registry& r, core::Sleeper&) -> Status {
    // An unknown account is not an error, and a stopped one stays in the registry, so it still
    // appears in the list of all statuses.
    if (auto it = r.sessions.find(account_id); it != r.sessions.end()) it->second.stop();
    return {};
  });
}

Result<WechatStatus> WechatManager::get_wechat_status_for_account(const std::string& account_id) {
  return locked([&](Registry& r, core::Sleeper& sleeper) -> Result<WechatStatus> {
    auto it = r.sessions.find(account_id);
    // Asking about an account that was not started gives a blank status, where the login check
    // fails.
    if (it == r.sessions.end()) return WechatStatus::fresh(account_id);
    it->second.update_running_status(sleeper);
    return it->second.status;
  });
}

Result<std::vector<WechatStatus>> WechatManager::get_all_wechat_status() {
  return locked([&](Registry& r, core::Sleeper& sleeper) -> Result<std::vector<WechatStatus>> {
    std::vector<WechatStatus> all;
    all.reserve(r.sessions.size());
    for (auto& [id, session] : r.sessions) {
      // Sessions are probed one after another, so each lost connection adds its retry pause to the
      // call.
      session.update_running_status(sleeper);
      all.push_back(session.status);
    }
    return all;
  });
}

std::shared_ptr<WechatManager> wechat_manager(core::Services& in, const WechatOptions& options) {
  // The options count only for the call that creates the manager; later callers get the one
  // already held.
  if (auto held = WECHAT_MANAGER.shared(in)) return held;
  auto made = std::make_shared<WechatManager>(options);
  // If another caller filled the slot in the meantime, this manager is dropped, no second stop
  // step is added, and the last line returns the one that is held.
  if (WECHAT_MANAGER.set(in, made)) {
    // The stop step holds a weak pointer so that it does not itself keep the manager alive.
    std::weak_ptr<WechatManager> weak = made;
    in.add_stop_step("wechat sessions", kStopBound, [weak] {
      if (auto manager = weak.lock()) manager->stop_all();
    });
  }
  return WECHAT_MANAGER.shared(in);
}

}  // namespace wechat
