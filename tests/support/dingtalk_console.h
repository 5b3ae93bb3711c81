#pragma once
// A loopback DingTalk developer console for the setup's page scripts, on the
// fixture web server (web_fixture.h). One server answers three host names
// that the browser sends to loopback, by the Host header:
//
//   http://dingtalk-console.localhost:<port>  the console (DINGTALK_CONSOLE)
//     /            the dashboard: the organisation ("所属组织：..."), its
//                  development rights ("获取权限" or "已获取"), the avatar
//                  with its switch panel and organisation items (a click
//                  makes that organisation current), "应用开发"
//     /fe/app?corpId=  the app list of that organisation, with or without
//                  "SorvaneBot", "创建应用" and its drawer ("#basic_appName"
//                  or the fallback fields); saving creates the app and
//                  opens its page
//     /console     the app's page (tests/fixtures/dingtalk_console/
//                  console.html): "凭证与基础信息" with the AppKey and the
//                  AppSecret as the options say, the ".dtd-menu-item"
//                  entries, capability cards, the robot form with its switch,
//                  fields and file inputs (inside an iframe or on the page),
//                  publish and save buttons with modals, a permission search
//                  panel, the events panel and the version table
//     /sso         sets the session cookie (and ?corp= as the current
//                  organisation), then the dashboard "/#/index"
//   http://dingtalk-login.localhost:<port>    the log-in pages (DINGTALK_LOGIN)
//     /login       "扫码登录"; its "#scan" button stands for the scan: it sets
//                  the log-in cookie and goes through /sso. A browser that
//                  has the log-in cookie is sent on to ?redirect= at once.
//     /oauth2/challenge  "选择你加入的组织": __LOGIN_PAGE_VARS carries the
//                  organisations where the options say, and a click on an
//                  ".module-corp-sel-listitem" leaves for the console or
//                  keeps the address
//   http://dingtalk-docs.localhost:<port>     the help page (DINGTALK_DOCS)
//
// With Options::session set, the console's pages want the cookie "session"
// with that value and send a browser without it to the log-in page. The
// app's state lives here, so reloads and frames see one app:
//
//   GET/POST /api/state     the app page's state, read or replaced
//   POST /api/verify        the "已完成接入" check: {"connected": whether
//                           the DingTalk peer holds a stream connection now}
//   POST /upload/icon, /upload/preview   a chosen file's bytes (recorded)
//   POST /api/org, /api/apps   the switch and the create drawer's save
//
// All member functions are thread-safe.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/web_fixture.h"

namespace testing_support {

class DingTalkConsole {
 public:
  struct Org {
    std::string name;
    std::string corp_id;
    bool rights = true;  // grants development rights
  };
  // Where the challenge page's __LOGIN_PAGE_VARS carries the organisations:
  // its oauthLoginResult (as JSON text or as an object), the oauthLoginResult
  // of its loginAuthInfo (the same two ways), the orgList of its
  // loginAuthInfo, or nowhere.
  enum class OrgList { root_text, root_object, nested_text, nested_object, direct, none };
  // How the credentials page shows the AppKey: a ".dtd-typography" with a
  // copy button, a read-only input, or plain text after "Client ID：".
  enum class KeyShown { typography, input, text };
  // How it gives the AppSecret away: in the component data behind its
  // ".dtd-typography" (masked on the page), as that element's text once the
  // eye icon is clicked, only through its copy button, or on the "AppSecret"
  // line once its "显示" button is clicked.
  enum class SecretShown { fiber, text, clipboard, line };

  struct Options {
    bool iframe = true;           // the robot and events panels in an iframe
    bool capability = false;      // the robot capability already added
    bool switch_on = false;       // the robot switch already on
    bool perm_menu = true;        // "权限管理" in the menu
    bool event_menu = true;       // "事件订阅" in the menu
    bool review = false;          // publishing goes to review ("审核中")
    // Newest first: [{"version": "1.2.3", "status": "已发布" | "开发中"}].
    nlohmann::json versions = nlohmann::json::array();

    std::optional<std::string> session;
    std::vector<Org> orgs = {{"示例科技有限公司", "dingcorp0example1", true}};
    std::string current_corp;  // empty: the first organisation
    OrgList org_list = OrgList::root_text;
    bool click_leaves = true;  // a challenge item's click opens the console
    bool app_exists = true;    // "SorvaneBot" in the app list
    bool create_button = true;
    bool drawer_ids = true;  // false: only ".dtd-drawer input.dtd-input" and its textarea
    std::string app_key = "dingfixture0app0key";
    std::string app_secret = "Q7fK2mX9pL4sT8vB1nR6wY3zC5hJ0dGa";
    KeyShown key_shown = KeyShown::typography;
    SecretShown secret_shown = SecretShown::fiber;
    // The node along `return` (1: the element's own) whose props carry the
    // secret, and whether they are its pendingProps (memoizedProps null).
    int fiber_depth = 3;
    bool fiber_pending = false;
  };

  // stream_up answers the console's connection check.
  explicit DingTalkConsole(std::function<bool()> stream_up);
  ~DingTalkConsole();
  DingTalkConsole(const DingTalkConsole&) = delete;
  DingTalkConsole& operator=(const DingTalkConsole&) = delete;

  // A fresh console with these options; the record is kept.
  void reset(const Options& options);
  // "http://dingtalk-console.localhost:<port>", and with "/console".
  std::string origin() const;
  std::string url() const;
  // "http://dingtalk-login.localhost:<port>" and "http://dingtalk-docs.localhost:<port>".
  std::string login_origin() const;
  std::string docs_origin() const;

  // The app page's: {"iframe", "capability", "robot_switch", "robot":
  // {"name", "brief", "description"}, "robot_published", "perm_menu",
  // "event_menu", "perms": [granted names], "verified", "stream_mode",
  // "events": [3 booleans], "review", "versions": [{"version", "status",
  // ...}], "credentials": {...}}
  nlohmann::json state() const;
  // The rest: {"current": corp id, "apps": [names], "created": [{"name",
  // "description"}]}.
  nlohmann::json site() const;
  // The answers the connection check gave, in order.
  std::vector<bool> checks() const;
  // The bytes of each upload of "icon" or "preview", in order.
  std::vector<std::string> uploads(const std::string& which) const;

  WebFixture& fixture();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<WebFixture> fixture_;
};

// The options in the JSON form the console program reads: the members
// named as in Options, the enumerations by their names ("root_text",
// "typography", "fiber", ...), orgs as [{"name", "corp_id", "rights"}].
// Throws nlohmann's errors on a bad form.
DingTalkConsole::Options dingtalk_console_options(const nlohmann::json& j);

}  // namespace testing_support
