#include "support/dingtalk_console.h"

#include <fstream>
#include <mutex>
#include <sstream>

namespace testing_support {

using nlohmann::json;

struct DingTalkConsole::State {
  std::mutex mutex;
  std::function<bool()> stream_up;
  std::string page;
  json app;
  std::vector<bool> checks;
};

namespace {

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
          {"versions", o.versions}};
}

FixtureReply json_reply(const json& body) {
  FixtureReply r = FixtureReply::text(body.dump());
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

}  // namespace

DingTalkConsole::DingTalkConsole(std::function<bool()> stream_up) : state_(std::make_shared<State>()) {
  state_->stream_up = std::move(stream_up);
  std::ifstream in(std::string(SORVANE_SOURCE_DIR) + "/tests/fixtures/dingtalk_console/console.html", std::ios::binary);
  std::ostringstream page;
  page << in.rdbuf();
  state_->page = page.str();
  state_->app = fresh_app({});
  WebFixture::Options options;
  options.handler = [s = state_](const RecordedRequest& req) -> FixtureReply {
    if (req.method == "GET" && (req.path == "/console" || req.path == "/console/frame")) {
      std::lock_guard lock(s->mutex);
      return FixtureReply::html(s->page);
    }
    if (req.path == "/api/state") {
      std::lock_guard lock(s->mutex);
      if (req.method == "POST") {
        json next = json::parse(req.body, nullptr, false);
        if (next.is_discarded() || !next.is_object()) return FixtureReply::text("bad state", 400);
        s->app = std::move(next);
      }
      return json_reply(s->app);
    }
    if (req.method == "POST" && req.path == "/api/verify") {
      const bool up = s->stream_up ? s->stream_up() : false;
      std::lock_guard lock(s->mutex);
      s->checks.push_back(up);
      return json_reply({{"connected", up}});
    }
    if (req.method == "POST" && (req.path == "/upload/icon" || req.path == "/upload/preview")) {
      return json_reply({{"mediaId", "@media" + std::to_string(req.body.size())}});
    }
    return FixtureReply::text("Not Found", 404);
  };
  fixture_ = std::make_unique<WebFixture>(std::move(options));
}

DingTalkConsole::~DingTalkConsole() = default;

void DingTalkConsole::reset(const Options& options) {
  std::lock_guard lock(state_->mutex);
  state_->app = fresh_app(options);
}

std::string DingTalkConsole::origin() const {
  return "http://dingtalk-console.localhost:" + std::to_string(fixture_->port());
}

std::string DingTalkConsole::url() const { return origin() + "/console"; }

json DingTalkConsole::state() const {
  std::lock_guard lock(state_->mutex);
  return state_->app;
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

}  // namespace testing_support
