#pragma once
// A loopback DingTalk developer console for the setup's page scripts, on the
// fixture web server (web_fixture.h), served to the browser as
// http://dingtalk-console.localhost:<port>/console.
//
// The page (tests/fixtures/dingtalk_console/console.html) has what the
// scripts look for: the ".dtd-menu-item" entries, capability cards, the
// robot form with its switch, fields and two file inputs (inside an iframe
// or, in a variant, on the page), publish and save buttons with modals, a
// permission search panel, the events panel and the version table. Its state
// lives here, so reloads and frames see one app:
//
//   GET/POST /api/state     the state below, read or replaced
//   POST /api/verify        the "已完成接入" check: {"connected": whether
//                           the DingTalk peer holds a stream connection now}
//   POST /upload/icon, /upload/preview   a chosen file's bytes (recorded)
//
// All member functions are thread-safe.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/web_fixture.h"

namespace testing_support {

class DingTalkConsole {
 public:
  struct Options {
    bool iframe = true;           // the robot and events panels in an iframe
    bool capability = false;      // the robot capability already added
    bool switch_on = false;       // the robot switch already on
    bool perm_menu = true;        // "权限管理" in the menu
    bool event_menu = true;       // "事件订阅" in the menu
    bool review = false;          // publishing goes to review ("审核中")
    // Newest first: [{"version": "1.2.3", "status": "已发布" | "开发中"}].
    nlohmann::json versions = nlohmann::json::array();
  };

  // stream_up answers the console's connection check.
  explicit DingTalkConsole(std::function<bool()> stream_up);
  ~DingTalkConsole();
  DingTalkConsole(const DingTalkConsole&) = delete;
  DingTalkConsole& operator=(const DingTalkConsole&) = delete;

  // A fresh app with these options; the record is kept.
  void reset(const Options& options);
  // "http://dingtalk-console.localhost:<port>", and with "/console".
  std::string origin() const;
  std::string url() const;

  // {"iframe", "capability", "robot_switch", "robot": {"name", "brief",
  // "description"}, "robot_published", "perm_menu", "event_menu", "perms":
  // [granted names], "verified", "stream_mode", "events": [3 booleans],
  // "review", "versions": [{"version", "status", ...}]}
  nlohmann::json state() const;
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

}  // namespace testing_support
