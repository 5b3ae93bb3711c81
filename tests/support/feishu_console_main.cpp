// The fixture Feishu console and the organisation's review page as a
// program, for end-to-end tests (feishu_console.h):
//
//   feishu_console [--state JSON] [--audit JSON]
//
// --state  {"apps": [{"id", "name", "secret"}], "session": text,
//          "csrf_token": text or null}; absent members keep the defaults
// --audit  the review page's rows: [{"app", "organisation"}]
//
// Prints one JSON line {"origin", "audit_url", "control"} once all three
// servers listen, then serves until SIGINT or SIGTERM. The control server
// is a site of its own, so nothing it serves is recorded by the others:
//   GET /state     {"apps", "versions", "granted", "long_connection",
//                  "events", "actions", "approved"}
//   GET /requests  every request of both sites, in order, as
//                  {"site": "console" | "audit", "method", "target",
//                  "csrf": its X-CSRF-Token header or null}
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/feishu_console.h"
#include "support/quit_signals.h"

namespace {

using nlohmann::json;
using testing_support::AuditRow;
using testing_support::ConsoleApp;
using testing_support::FeishuAuditPage;
using testing_support::FeishuConsole;
using testing_support::FeishuConsoleState;
using testing_support::FixtureReply;
using testing_support::RecordedRequest;
using testing_support::WebFixture;

FixtureReply json_reply(const json& value) {
  FixtureReply reply = FixtureReply::text(value.dump());
  reply.headers = {{"Content-Type", "application/json"}};
  return reply;
}

FeishuConsoleState state_from(const json& j) {
  FeishuConsoleState s;
  for (const auto& app : j.value("apps", json::array()))
    s.apps.push_back({app.value("id", ""), app.value("name", ""), app.value("secret", "")});
  if (j.contains("session")) s.session = j["session"].get<std::string>();
  if (j.contains("csrf_token")) {
    s.csrf_token = j["csrf_token"].is_null() ? std::nullopt : std::optional(j["csrf_token"].get<std::string>());
  }
  return s;
}

json state_json(const FeishuConsole& console, const FeishuAuditPage& audit) {
  const auto s = console.state();
  json apps = json::array();
  for (const auto& a : s.apps) apps.push_back({{"id", a.id}, {"name", a.name}, {"secret", a.secret}});
  json versions = json::array();
  for (const auto& v : s.versions) versions.push_back({{"version", v.version}, {"status", v.status}});
  return {{"apps", apps},
          {"versions", versions},
          {"granted", s.granted},
          {"long_connection", s.long_connection},
          {"events", s.events},
          {"actions", console.actions()},
          {"approved", audit.approved()}};
}

void add_requests(json& out, const char* site, const std::vector<RecordedRequest>& requests) {
  for (const auto& r : requests) {
    const auto csrf = r.header("X-CSRF-Token");
    out.push_back({{"site", site}, {"method", r.method}, {"target", r.target}, {"csrf", csrf ? json(*csrf) : json()}});
  }
}

int usage() {
  std::cerr << "usage: feishu_console [--state JSON] [--audit JSON]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  json state = json::object();
  json rows = json::array();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc || (arg != "--state" && arg != "--audit")) return usage();
    json value = json::parse(argv[++i], nullptr, false);
    if (value.is_discarded()) return usage();
    (arg == "--state" ? state : rows) = std::move(value);
  }
  std::vector<AuditRow> audit_rows;
  for (const auto& r : rows) audit_rows.push_back({r.value("app", ""), r.value("organisation", "")});

  const sigset_t signals = testing_support::block_quit_signals();
  FeishuConsole console(state_from(state));
  FeishuAuditPage audit(std::move(audit_rows));
  WebFixture control(WebFixture::Options{.handler = [&](const RecordedRequest& r) {
    if (r.path == "/state") return json_reply(state_json(console, audit));
    if (r.path == "/requests") {
      json out = json::array();
      add_requests(out, "console", console.site().requests());
      add_requests(out, "audit", audit.site().requests());
      return json_reply(out);
    }
    return FixtureReply::text("not found", 404);
  }});
  std::cout << json{{"origin", console.origin()},
                    {"audit_url", audit.url()},
                    {"control", control.origin()}}
                   .dump()
            << std::endl;

  testing_support::wait_for_quit_signal(signals);
  return 0;
}
