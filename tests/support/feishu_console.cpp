/*
 * Serves two groups of HTML pages, a developer console and an app review page, out of state kept
 * in memory. A request enters through the serve method that the constructor hands to WebFixture as
 * its handler, and is answered while the object's mutex is held, so a page is built from one
 * consistent state. The scripts in the pages post their actions to "/fixture/...", serve changes
 * the state there, and the next page load renders the result. In the console a log-in and session
 * check comes first, then actions, then the app list and the pages of one app. The helpers at the
 * top escape text and build the replies.
 */
#include "support/feishu_console.h"

#include <re2/re2.h>

namespace testing_support {

namespace {

using nlohmann::json;

// Works byte by byte, so UTF-8 text such as the Chinese labels passes through whole. A single
// quote stays as it is, so an attribute that holds the result has to be written in double quotes.
std::string escape_html(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      // The input is read once and the output is not scanned again, so the ampersands of the
      // entities added here are not escaped a second time.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A value for the pages' own scripts.
std::string js(const std::string& text) {
  std::string out;
  // Dumping a JSON string yields a quoted literal that JavaScript can read, with quotes,
  // backslashes and control characters escaped. The replace handler turns invalid UTF-8 into
  // U+FFFD; the default handler would throw.
  for (char c : json(text).dump(-1, ' ', false, json::error_handler_t::replace)) {
    // The HTML parser ends a script at its closing tag even inside a string literal. Written as a
    // Unicode escape the character can't form that tag, and JavaScript reads it back as the same
    // character.
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

// Helpers every page has: post an action, open a dialog built on demand
// (so a closed dialog leaves nothing behind for a selector to find).
constexpr const char* kPageHelpers = R"JS(
async function act(action, body) {
  const r = await fetch('/fixture/' + action, {method: 'POST', headers: {'Content-Type': 'application/json'},
                                               body: JSON.stringify(body || {})});
  return r.json();
}
function dialog(html) {
  const d = document.createElement('div');
  d.setAttribute('role', 'dialog');
  d.className = 'ud__modal';
  d.innerHTML = html;
  document.body.appendChild(d);
  return d;
}
)JS";

// Escapes the title itself but inserts body and script as they come, so callers have to pass state
// text through escape_html or js first.
FixtureReply page(const std::string& title, const std::string& body, const std::string& script,
                  const std::optional<std::string>& csrf) {
  std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + escape_html(title) +
                     "</title><script>";
  // Comes first in the script element, so the page's own script can read the token from its first
  // statement on.
  if (csrf) html += "window.csrfToken = " + js(*csrf) + ";";
  html += kPageHelpers;
  // The script sits in the head and runs before the body is parsed. Page scripts therefore define
  // functions and touch elements later, from a click handler or after DOMContentLoaded.
  html += script + "</script></head><body>" + body + "</body></html>";
  FixtureReply reply = FixtureReply::html(html);
  // Keeps the browser from showing a stored copy, which would hide a state change after a reload
  // or on going back.
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

FixtureReply feishu_redirect(const std::string& to, std::vector<std::pair<std::string, std::string>> extra = {}) {
  FixtureReply reply = FixtureReply::text("", 302);
  // The assignment replaces the headers that text() set, and the extras are appended after it. In
  // the other order the extras, such as the log-in's Set-Cookie, would be lost.
  reply.headers = {{"Location", to}, {"Content-Type", "text/plain"}};
  for (auto& h : extra) reply.headers.push_back(std::move(h));
  return reply;
}

FixtureReply feishu_console_reply(const json& value, int status = 200) {
  FixtureReply reply = FixtureReply::text(value.dump(), status);
  // Replaces the headers of the text reply, so the content type sent is the JSON one.
  reply.headers = {{"Content-Type", "application/json"}};
  return reply;
}

std::string cookie_value(const RecordedRequest& request, const std::string& name) {
  const std::string cookies = request.header("Cookie").value_or("");
  std::string value;
  // The name has to stand at the start or behind a semicolon, so looking for "session" does not
  // hit "mysession=1". With "a=1; session=xyz" the result is "xyz". Without a match value stays
  // empty, the same result as for a cookie with an empty value.
  RE2::PartialMatch(cookies, "(?:^|;\\s*)" + RE2::QuoteMeta(name) + "=([^;]*)", &value);
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Console

FeishuConsole::FeishuConsole(FeishuConsoleState state)
    : state_(std::move(state)),
      site_(WebFixture::Options{.handler = [this](const RecordedRequest& r) { return serve(r); }}) {}

std::string FeishuConsole::origin() const { return "http://feishu-console.localhost:" + std::to_string(site_.port()); }

FeishuConsoleState FeishuConsole::state() const {
  // The lock covers making the copy, so a test can read the state while a server thread is
  // changing it.
  std::lock_guard lock(mutex_);
  return state_;
}

// Replaces the whole state but leaves actions_ and next_app_ alone: earlier actions stay listed,
// and ids made by "create" go on counting.
void FeishuConsole::set(FeishuConsoleState state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

std::vector<json> FeishuConsole::actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

// Reads the fixture's own record and neither state_ nor actions_, so it does not take mutex_. The
// comparison is a plain substring search without decoding, so text that was percent-encoded in a
// target has to be given in that form.
std::vector<RecordedRequest> FeishuConsole::requests_naming(const std::string& text) const {
  std::vector<RecordedRequest> out;
  for (auto& r : site_.requests())
    if (r.target.find(text) != std::string::npos || r.body.find(text) != std::string::npos) out.push_back(r);
  return out;
}

// The first branch that matches answers, so the order is part of the behaviour. The log-in page
// has to come before the session check, which would otherwise redirect it to itself without end.
FixtureReply FeishuConsole::serve(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  auto& s = state_;
  const auto& csrf = s.csrf_token;
  const std::string& path = request.path;

  if (path == "/passport/login") {
    // Posting the form is enough to log in; no credentials are read. The reply hands out the
    // cookie value that the session check below compares. With no session set, a POST just gets
    // the form again.
    if (request.method == "POST" && s.session)
      return feishu_redirect("/app", {{"Set-Cookie", "session=" + *s.session + "; Path=/"}});
    if (s.session && cookie_value(request, "session") == *s.session) return feishu_redirect("/app");
    return page("登录", "<form method=\"post\" action=\"/passport/login\"><button id=\"login\">登录</button></form>", "",
                std::nullopt);
  }
  // A request without the cookie reads as an empty value and is sent to log in. This stands before
  // the API and action branches, so an action posted without the session is neither recorded nor
  // carried out.
  if (s.session && cookie_value(request, "session") != *s.session) return feishu_redirect("/passport/login");

  if (path.starts_with("/developers/v1/")) return feishu_console_reply({{"code", 0}, {"msg", "success"}});

  if (path.starts_with("/fixture/")) {
    // The prefix has nine characters, so "/fixture/create" leaves "create".
    const std::string action = path.substr(9);
    json body = json::parse(request.body, nullptr, false);
    // Malformed JSON parses to a discarded value here, and value() throws on anything but an
    // object. An empty object lets the branches below fall back to their defaults.
    if (!body.is_object()) body = json::object();
    json record = body;
    // Set after the body was copied, so the name from the path wins over a posted "action" member.
    // Recording comes before the branches, so an action that none of them knows is still listed,
    // and is answered with ok.
    record["action"] = action;
    actions_.push_back(record);
    if (action == "create") {
      // Gives "cli_fixture1", then "cli_fixture2" and so on, a form the app page pattern below
      // accepts. The page needs the id from the reply to open the new app.
      ConsoleApp app{"cli_fixture" + std::to_string(next_app_++), body.value("name", ""), "FixtureSecretForNewApp0001"};
      s.apps.push_back(app);
      return feishu_console_reply({{"id", app.id}});
    }
    if (action == "revoke") {
      // The action names no version, so each one under review goes back to waiting for its
      // application.
      for (auto& v : s.versions)
        if (v.status == "审核中") v.status = "待申请";
    } else if (action == "version") {
      // A version number already in the list is added again as a second entry; nothing here merges
      // them.
      s.versions.push_back({body.value("version", ""), "待申请"});
    } else if (action == "publish") {
      // A version moves to review from the waiting state alone, so publishing the same one twice
      // has no further effect.
      for (auto& v : s.versions)
        if (v.version == body.value("version", "") && v.status == "待申请") v.status = "审核中";
    } else if (action == "scopes" && body.contains("ids") && body["ids"].is_array()) {
      // granted is a set, so granting a scope again changes nothing. Entries that are not strings
      // are skipped.
      for (const auto& id : body["ids"])
        if (id.is_string()) s.granted.insert(id.get<std::string>());
    } else if (action == "event_mode") {
      // "4" is the value of the long connection radio button on the event page. Another value, or
      // the empty string the page posts when nothing is chosen, switches the long connection off.
      s.long_connection = body.value("mode", "") == "4";
    } else if (action == "events" && body.contains("events") && body["events"].is_array()) {
      // Unlike granted scopes, events are kept in the order added, and adding one twice lists it
      // twice.
      for (const auto& e : body["events"])
        if (e.is_string()) s.events.push_back(e.get<std::string>());
    }
    return feishu_console_reply({{"ok", true}});
  }

  if (path == "/app") {
    std::string list;
    for (const auto& app : s.apps)
      list += "<a class=\"app-card\" href=\"/app/" + escape_html(app.id) + "/baseinfo\">" + escape_html(app.name) +
              "</a>\n";
    std::string body = "<h1>我的应用</h1>";
    if (s.create_button) body += "<button id=\"create\" onclick=\"openCreate()\">创建企业自建应用</button>";
    body += "<div class=\"app-list\">" + list + "</div>";
    // The confirm button waits for the reply to "create", because the address it opens next
    // contains the id made by the server.
    return page("开发者后台", body, R"JS(
function openCreate() {
  const d = dialog('<div>创建企业自建应用</div><input type="text" placeholder="应用名称">' +
                   '<textarea placeholder="应用描述"></textarea><button>取消</button><button class="ok">创建</button>');
  d.querySelector('.ok').onclick = async () => {
    const made = await act('create', {name: d.querySelector('input').value, description: d.querySelector('textarea').value});
    location.href = '/app/' + made.id + '/baseinfo';
  };
}
)JS",
                csrf);
  }

  // Splits "/app/cli_fixture1/bot" into the id "cli_fixture1" and the rest "bot". An app set by a
  // test needs an id of this form for its pages to be found. As such an id has just letters,
  // digits and the underscore, base goes into the pages below without escaping.
  static const RE2 app_page("/app/(cli_[a-zA-Z0-9]+)/(.*)");
  std::string id, rest;
  if (!RE2::FullMatch(path, app_page, &id, &rest)) return FixtureReply::text("not found", 404);
  // Points into s.apps, which stays valid because the mutex is held and no branch below changes
  // that vector. If two apps share an id, the later one is shown.
  const ConsoleApp* app = nullptr;
  for (const auto& a : s.apps)
    if (a.id == id) app = &a;
  if (!app) return FixtureReply::text("no such app", 404);
  const std::string base = "/app/" + id;
  const std::string title = app->name + " - 开发者后台";

  if (rest == "baseinfo") return page(title, "<h1>" + escape_html(app->name) + "</h1><div>凭证与基础信息</div>", "", csrf);
  if (rest == "bot") return page(title, "<h1>机器人</h1><div>机器人配置</div>", "", csrf);
  if (rest == "info") {
    const std::string body =
        "<h1>凭证与基础信息</h1><div class=\"credential-panel\">"
        "<div class=\"info-row\">App ID <span>" + escape_html(app->id) + "</span></div>"
        "<div class=\"info-row\">App Secret <span id=\"secret\">******</span> "
        "<button class=\"op-icon-btn\" aria-label=\"显示\" onclick=\"reveal()\">👁</button></div></div>";
    // The secret is part of the script and not of the markup, so the element shows asterisks until
    // reveal runs. When it is not revealable the function is empty and the reply does not contain
    // the secret at all.
    const std::string script = s.secret_revealable
                                   ? "function reveal() { document.getElementById('secret').textContent = " +
                                         js(app->secret) + "; }"
                                   : "function reveal() {}";
    return page(title, body, script, csrf);
  }
  if (rest == "capability") {
    // Adding the bot just opens the bot page and posts no action, so it does not show up in
    // actions(). The button of the web app card has no handler.
    return page(title,
                "<h1>添加应用能力</h1>"
                "<div class=\"cap-card\"><div class=\"cap-title\">网页应用</div><button>添加</button></div>"
                "<div class=\"cap-card\"><div class=\"cap-title\">机器人</div>"
                "<button onclick=\"location.href='" + base + "/bot'\">添加</button></div>",
                "", csrf);
  }
  if (rest == "apprelease/version") {
    std::string body = "<h1>版本管理与发布</h1>";
    // Absent leaves the button out, while disabled still renders it, so a test can tell a missing
    // button from one that can't be pressed.
    if (s.create_version != FeishuConsoleState::CreateVersion::absent)
      body += std::string("<button id=\"create\"") +
              (s.create_version == FeishuConsoleState::CreateVersion::disabled ? " disabled" : "") +
              " onclick=\"location.href='" + base + "/apprelease/create'\">创建版本</button>";
    body += "<table><tr><th>版本</th><th>状态</th><th>操作</th></tr>";
    for (const auto& v : s.versions) {
      // Used for the cell's click handler as well as for the link inside it, so a click beside the
      // link text opens the details too.
      const std::string detail = base + "/apprelease/detail?v=" + v.version;
      body += "<tr><td onclick=\"location.href='" + detail + "'\"><a href=\"" + detail + "\">" + escape_html(v.version) +
              "</a></td><td>" + escape_html(v.status) + "</td><td>";
      if (v.status == "审核中") body += "<button onclick=\"revoke()\">撤回</button>";
      body += "</td></tr>";
    }
    body += "</table>";
    // With the dialog, confirming waits for the post to finish before it reloads, so the new table
    // already has the changed status. Without it, the button calls an empty function and the
    // version stays under review.
    const std::string script = s.revoke_dialog ? R"JS(
function revoke() {
  const d = dialog('<div>确定撤回该版本的审核申请？</div><button>取消</button><button class="ok">确认</button>');
  d.querySelector('.ok').onclick = async () => { await act('revoke'); location.reload(); };
}
)JS"
                                               : "function revoke() {}";
    return page(title, body, script, csrf);
  }
  if (rest == "apprelease/detail") {
    // Takes digits and dots from the query, so "detail?v=1.0.2" gives "1.0.2". It reads target
    // because path has no query.
    static const RE2 version_query("v=([0-9.]+)");
    std::string version;
    RE2::PartialMatch(request.target, version_query, &version);
    std::string status;
    // The loop runs to the end, so of several entries with this number the last decides. With no
    // match status stays empty and the page has no release button.
    for (const auto& v : s.versions)
      if (v.version == version) status = v.status;
    std::string body = "<h1>版本详情</h1><div>版本号 " + escape_html(version) + "</div><div id=\"status\">" +
                       escape_html(status) + "</div>";
    if (status == "待申请") body += "<button onclick=\"apply()\">申请线上发布</button>";
    // The literal is split so that the version goes in as a quoted JavaScript string. After the
    // post the script writes the new status itself instead of reloading, which matches what
    // "publish" stored.
    return page(title, body, R"JS(
function apply() {
  const d = dialog('<div>确认申请线上发布？</div><button>取消</button><button class="ok">确定</button>');
  d.querySelector('.ok').onclick = async () => {
    await act('publish', {version: )JS" + js(version) + R"JS(});
    d.remove();
    document.getElementById('status').textContent = '审核中';
  };
}
)JS",
                csrf);
  }
  if (rest == "apprelease/create") {
    // The empty 1500px block pushes the save button below the visible part of a window of ordinary
    // height, so a browser has to scroll to reach it.
    const std::string body =
        "<h1>创建版本</h1><div>应用版本号 <input placeholder=\"对用户展示的正式版本号\"></div>"
        "<div>更新说明 <textarea placeholder=\"更新说明\"></textarea></div>"
        "<div style=\"height: 1500px\"></div><button onclick=\"save()\">保存</button><div id=\"status\"></div>";
    // Becomes the end of save() below and uses its constant version. The version has been posted
    // by then, so closing the dialog unused would still leave it stored as waiting.
    const std::string after =
        s.save_dialog ? R"JS(
  const d = dialog('<div>版本已保存</div><button>稍后</button><button class="ud__button--filled ok">申请线上发布</button>');
  d.querySelector('.ok').onclick = async () => {
    await act('publish', {version});
    d.remove();
    document.getElementById('status').textContent = '审核中';
  };)JS"
                      : "document.getElementById('status').textContent = '已保存';";
    return page(title, body,
                "async function save() {\n  const version = document.querySelector('input').value;\n"
                "  await act('version', {version, notes: document.querySelector('textarea').value});\n" +
                    after + "\n}\n",
                csrf);
  }
  if (rest == "auth") {
    std::string body = "<h1>权限管理</h1>";
    if (s.open_scope_button) body += "<button onclick=\"openScopes()\">开通权限</button>";
    body += "<table><tr><th>权限</th><th>状态</th></tr>";
    // The set iterates in sorted order, so rows appear by identifier and not in the order of
    // granting.
    for (const auto& g : s.granted) body += "<tr><td>" + escape_html(g) + "</td><td>已开通</td></tr>";
    body += "</table>";
    // The list is encoded twice: dump() makes JSON text, js() makes that text a string literal,
    // and the page reads it with JSON.parse. Typing in the search box rebuilds the rows, so
    // earlier ticks are gone and confirming posts the ticks of the rows then shown.
    json choices = s.scope_choices;
    return page(title, body,
                "const choices = " + js(choices.dump()) + ";\n" + R"JS(
const described = (id) => id + (id === 'speech_to_text' ? ' 语音识别' : '');
function openScopes() {
  const d = dialog('<input placeholder="请输入权限名称，例如 im:message"><div class="list"></div>' +
                   '<button class="ok">确认开通权限</button>');
  const list = d.querySelector('.list');
  const show = (q) => {
    list.innerHTML = '';
    for (const id of JSON.parse(choices)) {
      if (q && !described(id).includes(q)) continue;
      const row = document.createElement('div');
      row.className = 'perm-item';
      row.innerHTML = '<input type="checkbox"><span></span>';
      row.querySelector('input').value = id;
      row.querySelector('span').textContent = described(id);
      list.appendChild(row);
    }
  };
  show('');
  d.querySelector('input').oninput = (e) => show(e.target.value);
  d.querySelector('.ok').onclick = async () => {
    const ids = [...list.querySelectorAll('input:checked')].map((c) => c.value);
    await act('scopes', {ids});
    location.reload();
  };
}
)JS",
                csrf);
  }
  if (rest == "event") {
    std::string body = "<h1>事件与回调</h1><div class=\"mode-row\"><span class=\"label\">订阅方式</span> <span>" +
                       std::string(s.long_connection ? "使用长连接接收事件" : "未配置") +
                       "</span> <span class=\"edit-icon\" onclick=\"editMode()\">✎</span></div>"
                       "<h2>已添加事件</h2><ul>";
    for (const auto& e : s.events) body += "<li>" + escape_html(e) + (e == "im.message.receive_v1" ? " 接收消息" : "") + "</li>";
    body += "</ul><div style=\"height: 1500px\"></div><button id=\"add\"";
    // Events can be added once the long connection is on. Saving the mode does not reload the
    // page, so the button changes its state with the next load.
    if (s.add_event_disabled || !s.long_connection) body += " disabled";
    body += " onclick=\"addEvent()\">添加事件</button>";
    // The search offers its one event when the text contains "im.message". After confirming, the
    // script adds the events to the list itself and opens a second dialog, whose button closes it
    // without posting anything.
    return page(title, body, R"JS(
function editMode() {
  const e = document.createElement('div');
  e.className = 'mode-editor';
  e.innerHTML = '<label><input type="radio" name="mode" value="4">使用长连接接收事件</label>' +
                '<label><input type="radio" name="mode" value="1">将事件发送至开发者服务器</label><button>保存</button>';
  document.querySelector('.mode-row').after(e);
  e.querySelector('button').onclick = async () => {
    const chosen = e.querySelector('input:checked');
    await act('event_mode', {mode: chosen ? chosen.value : ''});
  };
}
function addEvent() {
  const d = dialog('<input placeholder="搜索事件"><div class="results"></div><button class="ok">确认添加</button>');
  d.querySelector('input').oninput = (ev) => {
    const results = d.querySelector('.results');
    results.innerHTML = ev.target.value.includes('im.message')
      ? '<div class="row"><input type="checkbox" class="ud__checkbox__input" value="im.message.receive_v1">' +
        '<span>im.message.receive_v1</span> 接收消息</div>'
      : '';
  };
  d.querySelector('.ok').onclick = async () => {
    const events = [...d.querySelectorAll('input:checked')].map((c) => c.value);
    await act('events', {events});
    d.remove();
    for (const e of events) {
      const li = document.createElement('li');
      li.textContent = e + ' 接收消息';
      document.querySelector('ul').appendChild(li);
    }
    const r = dialog('<div>为应用开通推荐权限</div><button class="ud__button--filled ok">确认</button>');
    r.querySelector('.ok').onclick = () => r.remove();
  };
}
)JS",
                csrf);
  }
  return FixtureReply::text("not found", 404);
}

// ---------------------------------------------------------------------------
// Review page

FeishuAuditPage::FeishuAuditPage(std::vector<AuditRow> rows)
    : rows_(std::move(rows)),
      site_(WebFixture::Options{.handler = [this](const RecordedRequest& r) { return serve(r); }}) {}

std::string FeishuAuditPage::url() const {
  return "http://feishu-admin.localhost:" + std::to_string(site_.port()) + "/admin/appCenter/audit";
}

void FeishuAuditPage::set_rows(std::vector<AuditRow> rows) {
  std::lock_guard lock(mutex_);
  rows_ = std::move(rows);
  // Approvals are kept by app name, so an old entry would mark a new row of the same name as
  // approved.
  approved_.clear();
}

std::vector<std::string> FeishuAuditPage::approved() const {
  std::lock_guard lock(mutex_);
  return approved_;
}

FixtureReply FeishuAuditPage::serve(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  if (request.path == "/fixture/approve") {
    json body = json::parse(request.body, nullptr, false);
    // The name is not compared with the rows, and approving an app twice lists it twice.
    if (body.is_object() && body.contains("app") && body["app"].is_string()) approved_.push_back(body["app"]);
    return feishu_console_reply({{"ok", true}});
  }
  if (request.path == "/admin/appCenter/audit") {
    std::string body =
        "<h1>应用审核</h1><div>以下应用正在等待管理员审核。审核通过后，应用将对组织内的成员可用；"
        "请仔细核对应用的权限范围、可用范围与开发者信息，确认无误后再通过审核。</div>"
        "<ol><li>应用申请的通讯录权限只能读取其可用范围内的成员信息。</li>"
        "<li>应用申请的消息权限可以读取与应用相关的单聊和群聊消息，请确认开发者的用途说明。</li>"
        "<li>来自其他组织的应用由其开发者所在组织负责维护，通过审核前请与对方确认应用的数据处理方式。</li>"
        "<li>审核记录会保留在管理后台，可随时在应用管理中停用已上线的应用。</li>"
        "<li>如对审核结果有疑问，请联系组织的超级管理员或应用的开发者。</li>"
        "<li>应用上线后，其可用范围内的成员即可在工作台中找到并使用该应用。</li></ol>"
        "<table><tr><th>应用</th><th>开发者所在组织</th><th>状态</th><th>操作</th></tr>";
    for (const auto& row : rows_) {
      // The status is looked up by name, so rows that share an app name change together.
      body += "<tr><td>" + escape_html(row.app) + "</td><td>" + escape_html(row.organisation) + "</td><td>" +
              (std::find(approved_.begin(), approved_.end(), row.app) != approved_.end() ? "已上线" : "待审核") +
              "</td><td>";
      // Two layers of escaping: js makes a string literal, and escape_html keeps its double quotes
      // from ending the onclick attribute. The browser undoes them in reverse order.
      // encodeURIComponent then turns a name such as "A&B" into "A%26B", so it stays one query
      // value.
      if (row.review_button)
        body += "<button onclick=\"location.href='/admin/appCenter/audit/detail?app=' + encodeURIComponent(" +
                escape_html(js(row.app)) + ")\">审核</button>";
      body += "</td></tr>";
    }
    body += "</table>";
    return page("应用审核", body, "", std::nullopt);
  }
  if (request.path == "/admin/appCenter/audit/detail") {
    // Captures the name still percent-encoded; decodeURIComponent in the page's script turns it
    // back. A request without the parameter gives an empty name.
    static const RE2 app_query("app=([^&]*)");
    std::string app;
    RE2::PartialMatch(request.target, app_query, &app);
    // The status starts as waiting at each load, whatever approved_ holds; approving changes it in
    // the open page, and the list page shows the stored result.
    return page("应用详情",
                "<h1>应用详情</h1><div id=\"app\"></div><div id=\"status\">待审核</div>"
                "<button>拒绝</button><button onclick=\"approve()\">通过</button>",
                "const app = decodeURIComponent(" + js(app) + R"JS();
addEventListener('DOMContentLoaded', () => { document.getElementById('app').textContent = app; });
function approve() {
  const d = dialog('<div>确认通过该应用的上线申请？</div><button>取消</button><button class="ok">确定</button>');
  d.querySelector('.ok').onclick = async () => {
    await act('approve', {app});
    d.remove();
    document.getElementById('status').textContent = '已上线';
  };
}
)JS",
                std::nullopt);
  }
  return FixtureReply::text("not found", 404);
}

}  // namespace testing_support
