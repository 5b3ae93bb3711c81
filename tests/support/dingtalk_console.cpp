/*
 * Plays the DingTalk developer console, its log-in pages and a help page from one loopback web
 * server, picking the site by the Host header. The handler made in the constructor passes requests
 * to State::login or State::console under the State mutex, and these fill a page template with
 * JSON or redirect. Being logged in is kept in browser cookies, while the current organisation,
 * the apps and the app page's JSON live in State. Tests call reset() to start from chosen Options
 * and read the outcome back through state(), site(), checks() and uploads().
 */
#include "support/dingtalk_console.h"
#include "support/file_text.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <fstream>
#include <mutex>
#include <sstream>

namespace testing_support {

using nlohmann::json;

namespace {

constexpr const char* kConsoleHost = "dingtalk-console.localhost";
constexpr const char* kLoginHost = "dingtalk-login.localhost";
constexpr const char* kDocsHost = "dingtalk-docs.localhost";

std::string read_fixture(const char* name) {
  return read_file(std::filesystem::path(SORVANE_SOURCE_DIR) / "tests/fixtures/dingtalk_console" / name);
}

// These spellings go both ways: they are sent to the page scripts, and enum_named matches them
// against the options' JSON.
const char* name_of(DingTalkConsole::OrgList v) {
  using O = DingTalkConsole::OrgList;
  switch (v) {
    case O::root_text: return "root_text";
    case O::root_object: return "root_object";
    case O::nested_text: return "nested_text";
    case O::nested_object: return "nested_object";
    case O::direct: return "direct";
    case O::none: return "none";
  }
  return "none";
}
const char* name_of(DingTalkConsole::KeyShown v) {
  using K = DingTalkConsole::KeyShown;
  return v == K::typography ? "typography" : v == K::input ? "input" : "text";
}
const char* name_of(DingTalkConsole::SecretShown v) {
  using S = DingTalkConsole::SecretShown;
  switch (v) {
    case S::fiber: return "fiber";
    case S::text: return "text";
    case S::clipboard: return "clipboard";
    case S::line: return "line";
  }
  return "fiber";
}

// Finds the enumerator by comparing name_of for each candidate, so an enumerator the caller leaves
// out of the list is refused even though name_of knows it. The overloads must stand above this
// template: argument-dependent lookup does not reach into their unnamed namespace.
template <class E>
E enum_named(const std::string& name, std::initializer_list<E> values) {
  for (E v : values) {
    if (name == name_of(v)) return v;
  }
  throw std::invalid_argument("unknown option value: " + name);
}

// Builds the whole state the app page starts from; the robot's fields, permissions, verification
// and events start blank whatever the options say. fiber_depth is raised to at least 1, the
// element's own node, so 0 and -2 both become 1 while 3 stays 3.
json fresh_app(const DingTalkConsole::Options& o) {
  return {{"iframe", o.iframe},
          {"capability", o.capability},
          {"robot_switch", o.switch_on},
          {"robot", {{"name", ""}, {"brief", ""}, {"description", ""}}},
          {"robot_published", false},
          {"perm_menu", o.perm_menu},
          {"event_menu", o.event_menu},
          {"perms", json::array()},
          {"verified", false},
          {"stream_mode", false},
          {"events", {false, false, false}},
          {"review", o.review},
          {"versions", o.versions},
          {"credentials",
           {{"appKey", o.app_key},
            {"appSecret", o.app_secret},
            {"key_shown", name_of(o.key_shown)},
            {"secret_shown", name_of(o.secret_shown)},
            {"fiber_depth", std::max(1, o.fiber_depth)},
            {"fiber_pending", o.fiber_pending}}}};
}

FixtureReply dingtalk_console_reply(const json& body) {
  FixtureReply r = FixtureReply::text(body.dump());
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// The cookie comes as "name=value"; Path=/ makes it valid for the whole host. With no Domain
// attribute it stays with the host that set it, so the log-in host and the console host each need
// their own.
FixtureReply dingtalk_redirect(const std::string& to, std::optional<std::string> cookie = std::nullopt) {
  FixtureReply r = FixtureReply::text("", 302);
  r.headers = {{"Location", to}, {"Content-Type", "text/plain"}};
  if (cookie) r.headers.emplace_back("Set-Cookie", *cookie + "; Path=/");
  return r;
}

std::string host_name(const RecordedRequest& req) {
  std::string host = req.header("Host").value_or("");
  return host.substr(0, host.find(':'));
}

// The query value of `name`, %XX and "+" decoded.
std::string query_value(const RecordedRequest& req, const std::string& name) {
  const auto q = req.target.find('?');
  if (q == std::string::npos) return "";
  std::istringstream pairs(req.target.substr(q + 1));
  for (std::string pair; std::getline(pairs, pair, '&');) {
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    const std::string raw = eq == std::string::npos ? "" : pair.substr(eq + 1);
    std::string out;
    // For example "a%2Fb+c" becomes "a/b c". The digit tests keep std::stoi from throwing on
    // "%zz", and the length test leaves a cut-off "%4" at the end as it is.
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        out += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
        out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += raw[i];
      }
    }
    return out;
  }
  return "";
}

bool has_cookie(const RecordedRequest& req, const std::string& pair) {
  std::istringstream cookies(req.header("Cookie").value_or(""));
  for (std::string c; std::getline(cookies, c, ';');) {
    const auto start = c.find_first_not_of(' ');
    if (start != std::string::npos && c.substr(start) == pair) return true;
  }
  return false;
}

// Makes a full address fit into one query value: "/#/index" becomes "%2F%23%2Findex". A bare "#"
// would begin a fragment, and the rest would not reach the log-in host. The unsigned loop variable
// keeps c >> 4 within 0 to 15 for bytes above 127.
std::string encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Shared by the server's handler and the DingTalkConsole methods. The functions in here do not
// lock; the caller holds the mutex, which is not recursive, when they touch options, app, current,
// apps or created. The page texts, stream_up and port are set during construction and then stay as
// they are.
struct DingTalkConsole::State {
  std::mutex mutex;
  std::function<bool()> stream_up;
  std::string page;
  std::string site_page;
  uint16_t port = 0;
  Options options;
  json app;
  std::string current;
  json apps = json::array();
  json created = json::array();
  std::vector<bool> checks;

  std::string origin(const char* host) const { return std::string("http://") + host + ":" + std::to_string(port); }

  // The pointer leads into options.orgs, so it is good only until reset() replaces the options.
  const Org* org(const std::string& corp_id) const {
    for (const auto& o : options.orgs) {
      if (o.corp_id == corp_id) return &o;
    }
    return nullptr;
  }

  FixtureReply site(json fixture) const {
    std::string data = fixture.dump();
    // A closing script tag inside a string would end the page's script early. JSON allows a slash
    // to be written with a backslash before it, so the parsed value is unchanged. The step of 3
    // passes over the text just written.
    for (std::size_t at = 0; (at = data.find("</", at)) != std::string::npos; at += 3) data.replace(at, 2, "<\\/");
    std::string page = site_page;
    const std::string slot = "/*FIXTURE*/null";
    // The template must contain the slot text exactly; if find() returns npos, replace() throws
    // std::out_of_range.
    page.replace(page.find(slot), slot.size(), data);
    return FixtureReply::html(page);
  }

  json orgs_json() const {
    json list = json::array();
    for (const auto& o : options.orgs) list.push_back({{"name", o.name}, {"corpId", o.corp_id}, {"rights", o.rights}});
    return list;
  }

  // Everything but the log-in host's pages and the state routes.
  FixtureReply console(const RecordedRequest& req) {
    // Only these three page loads ask for the session cookie. /sso has to answer without it, being
    // the route that sets it.
    const bool page = req.method == "GET" && (req.path == "/" || req.path == "/fe/app" || req.path == "/console");
    if (page && options.session && !has_cookie(req, "session=" + *options.session)) {
      // Browsers do not send the fragment, so the dashboard's is put back by hand. For the other
      // pages the target keeps its query, such as "/fe/app?corpId=x".
      const std::string back = origin(kConsoleHost) + (req.path == "/" ? "/#/index" : req.target);
      return dingtalk_redirect(origin(kLoginHost) + "/login?redirect=" + encode(back));
    }
    if (req.method == "GET" && req.path == "/") {
      const Org* o = org(current);
      json shown = o ? json{{"name", o->name}, {"corpId", o->corp_id}, {"rights", o->rights}}
                     : json{{"name", ""}, {"corpId", ""}, {"rights", false}};
      return site({{"page", "dashboard"}, {"org", shown}, {"orgs", orgs_json()}});
    }
    if (req.method == "GET" && req.path == "/fe/app") {
      // Opening the list also switches the organisation; a missing or unknown id leaves the
      // current one. The list itself is the same for each organisation.
      if (const std::string corp = query_value(req, "corpId"); org(corp)) current = corp;
      return site({{"page", "apps"},
                   {"apps", apps},
                   {"createButton", options.create_button},
                   {"drawerIds", options.drawer_ids}});
    }
    if (req.method == "GET" && req.path == "/sso") {
      if (const std::string corp = query_value(req, "corp"); org(corp)) current = corp;
      std::optional<std::string> cookie;
      if (options.session) cookie = "session=" + *options.session;
      return dingtalk_redirect("/#/index", cookie);
    }
    // The local bool named page hides the member, hence this->page.
    if (req.method == "GET" && (req.path == "/console" || req.path == "/console/frame")) return FixtureReply::html(this->page);
    if (req.method == "POST" && req.path == "/api/org") {
      const json body = json::parse(req.body, nullptr, false);
      if (body.is_object() && body.value("corpId", "") != "" && org(body.value("corpId", ""))) current = body["corpId"];
      return dingtalk_console_reply({{"ok", true}});
    }
    if (req.method == "POST" && req.path == "/api/apps") {
      const json body = json::parse(req.body, nullptr, false);
      if (!body.is_object()) return FixtureReply::text("bad app", 400);
      // Names are not compared with those already there, so saving twice lists the app twice. apps
      // also holds the names put there by a reset, created only what was posted since.
      apps.push_back(body.value("name", ""));
      created.push_back({{"name", body.value("name", "")}, {"description", body.value("description", "")}});
      return dingtalk_console_reply({{"ok", true}});
    }
    return FixtureReply::text("Not Found", 404);
  }

  // Changes no state. /scan sets "login_ticket" on this host and sends the browser to /sso on the
  // console host, because "session" can only be set by a response from that host. A later visit to
  // /login with the ticket goes straight to the address that console() encoded in "redirect".
  FixtureReply login(const RecordedRequest& req) const {
    // Derived from the session, so a reset to another session value outdates both cookies: "s1"
    // gives "ticket-s1".
    const std::string ticket = options.session ? "ticket-" + *options.session : "";
    if (req.method == "GET" && (req.path == "/login" || req.path == "/")) {
      if (options.session && has_cookie(req, "login_ticket=" + ticket)) {
        const std::string to = query_value(req, "redirect");
        return dingtalk_redirect(to.empty() ? origin(kConsoleHost) + "/#/index" : to);
      }
      return site({{"page", "login"}});
    }
    if (req.method == "GET" && req.path == "/scan") {
      std::optional<std::string> cookie;
      if (options.session) cookie = "login_ticket=" + ticket;
      return dingtalk_redirect(origin(kConsoleHost) + "/sso", cookie);
    }
    if (req.method == "GET" && req.path == "/oauth2/challenge") {
      return site({{"page", "challenge"},
                   {"orgs", orgs_json()},
                   {"orgList", name_of(options.org_list)},
                   {"clickLeaves", options.click_leaves},
                   {"console", origin(kConsoleHost)}});
    }
    return FixtureReply::text("Not Found", 404);
  }
};

// The pages are read first because requests may arrive as soon as the server exists. The handler
// keeps its own shared_ptr, so State lives as long as it does. The port is known only once the
// server is up, so the rest is filled in afterwards under the mutex.
DingTalkConsole::DingTalkConsole(std::function<bool()> stream_up) : state_(std::make_shared<State>()) {
  state_->stream_up = std::move(stream_up);
  state_->page = read_fixture("console.html");
  state_->site_page = read_fixture("site.html");
  WebFixture::Options options;
  options.handler = [s = state_](const RecordedRequest& req) -> FixtureReply {
    const std::string host = host_name(req);
    if (host == kDocsHost) return s->site({{"page", "docs"}});
    if (host == kLoginHost) {
      std::lock_guard lock(s->mutex);
      return s->login(req);
    }
    if (req.path == "/api/state") {
      std::lock_guard lock(s->mutex);
      if (req.method == "POST") {
        json next = json::parse(req.body, nullptr, false);
        if (next.is_discarded() || !next.is_object()) return FixtureReply::text("bad state", 400);
        s->app = std::move(next);
      }
      return dingtalk_console_reply(s->app);
    }
    if (req.method == "POST" && req.path == "/api/verify") {
      // Asked before the mutex is taken: the callback may be slow, as with the HTTP request the
      // console program makes in it, and would hold up the other requests. No callback counts as
      // not connected.
      const bool up = s->stream_up ? s->stream_up() : false;
      std::lock_guard lock(s->mutex);
      s->checks.push_back(up);
      return dingtalk_console_reply({{"connected", up}});
    }
    if (req.method == "POST" && (req.path == "/upload/icon" || req.path == "/upload/preview")) {
      // The bytes are not kept here; uploads() reads them from the server's request record. The id
      // follows the size, so 2048 bytes give "@media2048" and files of equal size share an id.
      return dingtalk_console_reply({{"mediaId", "@media" + std::to_string(req.body.size())}});
    }
    std::lock_guard lock(s->mutex);
    return s->console(req);
  };
  fixture_ = std::make_unique<WebFixture>(std::move(options));
  std::lock_guard lock(state_->mutex);
  state_->port = fixture_->port();
  state_->options = {};
  state_->app = fresh_app({});
  state_->current = state_->options.orgs.empty() ? "" : state_->options.orgs.front().corp_id;
  state_->apps = {"库存同步", "SorvaneBot"};
}

DingTalkConsole::~DingTalkConsole() = default;

// Leaves checks, the port and the server's request record alone. A browser's cookies also outlive
// it, and still count if the session value is the same.
void DingTalkConsole::reset(const Options& options) {
  std::lock_guard lock(state_->mutex);
  state_->options = options;
  state_->app = fresh_app(options);
  state_->current = options.current_corp;
  // Only an empty current_corp falls back to the first organisation. An id that is not in orgs is
  // kept, and the dashboard then shows a blank organisation without rights.
  if (state_->current.empty() && !options.orgs.empty()) state_->current = options.orgs.front().corp_id;
  state_->apps = json::array({"库存同步"});
  if (options.app_exists) state_->apps.push_back("SorvaneBot");
  state_->created = json::array();
}

std::string DingTalkConsole::origin() const { return state_->origin(kConsoleHost); }
std::string DingTalkConsole::url() const { return origin() + "/console"; }
std::string DingTalkConsole::login_origin() const { return state_->origin(kLoginHost); }
std::string DingTalkConsole::docs_origin() const { return state_->origin(kDocsHost); }

json DingTalkConsole::state() const {
  std::lock_guard lock(state_->mutex);
  return state_->app;
}

json DingTalkConsole::site() const {
  std::lock_guard lock(state_->mutex);
  return {{"current", state_->current}, {"apps", state_->apps}, {"created", state_->created}};
}

std::vector<bool> DingTalkConsole::checks() const {
  std::lock_guard lock(state_->mutex);
  return state_->checks;
}

std::vector<std::string> DingTalkConsole::uploads(const std::string& which) const {
  std::vector<std::string> out;
  for (const auto& r : fixture_->requests("/upload/" + which)) out.push_back(r.body);
  return out;
}

WebFixture& DingTalkConsole::fixture() { return *fixture_; }

// Overwrites only the members present and ignores unknown ones. An unknown enumeration name throws
// std::invalid_argument from enum_named, not one of nlohmann's errors.
DingTalkConsole::Options dingtalk_console_options(const json& j) {
  DingTalkConsole::Options o;
  using O = DingTalkConsole::OrgList;
  using K = DingTalkConsole::KeyShown;
  using S = DingTalkConsole::SecretShown;
  if (j.contains("iframe")) o.iframe = j["iframe"].get<bool>();
  if (j.contains("capability")) o.capability = j["capability"].get<bool>();
  if (j.contains("switch_on")) o.switch_on = j["switch_on"].get<bool>();
  if (j.contains("perm_menu")) o.perm_menu = j["perm_menu"].get<bool>();
  if (j.contains("event_menu")) o.event_menu = j["event_menu"].get<bool>();
  if (j.contains("review")) o.review = j["review"].get<bool>();
  if (j.contains("versions")) o.versions = j["versions"];
  if (j.contains("session") && !j["session"].is_null()) o.session = j["session"].get<std::string>();
  if (j.contains("orgs")) {
    // A given list replaces the default organisation instead of adding to it, so [] leaves none.
    o.orgs.clear();
    for (const auto& org : j["orgs"]) {
      o.orgs.push_back({org.at("name").get<std::string>(), org.at("corp_id").get<std::string>(), org.value("rights", true)});
    }
  }
  if (j.contains("current_corp")) o.current_corp = j["current_corp"].get<std::string>();
  if (j.contains("org_list")) {
    o.org_list = enum_named<O>(j["org_list"].get<std::string>(),
                               {O::root_text, O::root_object, O::nested_text, O::nested_object, O::direct, O::none});
  }
  if (j.contains("click_leaves")) o.click_leaves = j["click_leaves"].get<bool>();
  if (j.contains("app_exists")) o.app_exists = j["app_exists"].get<bool>();
  if (j.contains("create_button")) o.create_button = j["create_button"].get<bool>();
  if (j.contains("drawer_ids")) o.drawer_ids = j["drawer_ids"].get<bool>();
  if (j.contains("app_key")) o.app_key = j["app_key"].get<std::string>();
  if (j.contains("app_secret")) o.app_secret = j["app_secret"].get<std::string>();
  if (j.contains("key_shown")) o.key_shown = enum_named<K>(j["key_shown"].get<std::string>(), {K::typography, K::input, K::text});
  if (j.contains("secret_shown")) {
    o.secret_shown = enum_named<S>(j["secret_shown"].get<std::string>(), {S::fiber, S::text, S::clipboard, S::line});
  }
  if (j.contains("fiber_depth")) o.fiber_depth = j["fiber_depth"].get<int>();
  if (j.contains("fiber_pending")) o.fiber_pending = j["fiber_pending"].get<bool>();
  return o;
}

}  // namespace testing_support
