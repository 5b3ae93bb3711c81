// The fixture DingTalk developer console (dingtalk_console.h) as a program,
// for end-to-end tests.
//
//   dingtalk_console [--peer ORIGIN]
//
// ORIGIN is a running dingtalk_peer's; the console's connection check asks
// it whether a stream connection is open (without one the check fails).
// Prints one JSON line {"origin", "login", "docs", "control"} on standard
// output once it listens, then serves until SIGINT or SIGTERM. Control
// endpoint, on its own port:
//   POST /reset   {options in the form of dingtalk_console_options}
//   GET  /state   {"app", "site", "checks"}
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "support/dingtalk_console.h"
#include "support/quit_signals.h"

namespace {

using nlohmann::json;
using testing_support::FixtureReply;

bool stream_open(const std::optional<core::http::Client>& client, const std::string& peer) {
  if (!client || peer.empty()) return false;
  core::http::Request request;
  request.method = "POST";
  request.url = peer + "/__peer/stream";
  request.body = "{}";
  auto response = client->send(request);
  if (!response || response->status != 200) return false;
  const json answer = json::parse(response->body, nullptr, false);
  return answer.is_object() && answer.value("open", 0) > 0;
}

FixtureReply json_reply(const json& body, int status = 200) {
  FixtureReply r = FixtureReply::text(body.dump(), status);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string peer;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--peer" && i + 1 < argc) {
      peer = argv[++i];
    } else {
      std::cerr << "usage: dingtalk_console [--peer ORIGIN]\n";
      return 2;
    }
  }

  const sigset_t signals = testing_support::block_quit_signals();
  core::http::ClientOptions options(std::chrono::seconds(5));
  options.proxy = "";
  auto built = core::http::Client::build(options);
  std::optional<core::http::Client> client;
  if (built) client = std::move(*built);

  testing_support::DingTalkConsole console([&] { return stream_open(client, peer); });
  testing_support::WebFixture::Options control_options;
  control_options.handler = [&console](const testing_support::RecordedRequest& req) -> FixtureReply {
    if (req.method == "POST" && req.path == "/reset") {
      try {
        console.reset(testing_support::dingtalk_console_options(json::parse(req.body)));
      } catch (const std::exception& e) {
        return json_reply({{"error", e.what()}}, 400);
      }
      return json_reply({{"ok", true}});
    }
    if (req.method == "GET" && req.path == "/state") {
      return json_reply({{"app", console.state()}, {"site", console.site()}, {"checks", console.checks()}});
    }
    return FixtureReply::text("Not Found", 404);
  };
  testing_support::WebFixture control(std::move(control_options));

  nlohmann::ordered_json ready{{"origin", console.origin()},
                               {"login", console.login_origin()},
                               {"docs", console.docs_origin()},
                               {"control", control.origin()}};
  std::cout << ready.dump() << std::endl;

  testing_support::wait_for_quit_signal(signals);
  return 0;
}
