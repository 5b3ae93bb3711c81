// The loopback fixture web server as a program, for end-to-end tests that
// need the real window to reach scripted pages.
//
//   web_fixture [--tls]
//
// Prints one JSON line {"port": n, "origin": "http://127.0.0.1:n"} (with
// --tls also "ca_file", the test CA's PEM file) on standard output once it
// listens, then serves until SIGINT or SIGTERM. Control endpoint (never
// recorded):
//   POST /__fixture/route   {"path": "/page", "reply": REPLY}
//   POST /__fixture/enqueue {"path": "/page", "replies": [REPLY, ...]}
//   GET  /__fixture/requests   every recorded request
//   GET  /__fixture/hangups    {"hangups": n, "times": [ms, ...]}: clients
//                              that hung up on a delayed or stalled reply,
//                              and when (wall-clock ms since the epoch)
//   POST /__fixture/reset
//   POST /__fixture/ws_route   {"path": "/ws", "script": SCRIPT}
//   POST /__fixture/ws_enqueue {"path": "/ws", "scripts": [SCRIPT, ...]}
//   POST /__fixture/ws_send    {"path": "/ws", "frame": FRAME}
//   POST /__fixture/ws_drop    {"path": "/ws"}
//   GET  /__fixture/events     the ordered log of requests and WebSocket events
// REPLY: the form of fixture_reply_from_json (web_fixture.h); SCRIPT, FRAME
// and the events: the forms of fixture_forms.h.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/quit_signals.h"
#include "support/fixture_forms.h"
#include "support/web_fixture.h"

namespace {

using testing_support::FixtureReply;
using testing_support::RecordedRequest;
using testing_support::WebFixture;
using nlohmann::ordered_json;

FixtureReply control_answer(ordered_json body, int status = 200) {
  FixtureReply r = FixtureReply::text(body.dump(), status);
  r.headers = {{"Content-Type", "application/json"}};
  r.record = false;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  bool tls = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--tls") {
      tls = true;
    } else {
      std::cerr << "usage: web_fixture [--tls]\n";
      return 2;
    }
  }

  const sigset_t signals = testing_support::block_quit_signals();

  WebFixture* self = nullptr;
  WebFixture::Options options;
  options.tls = tls;
  options.handler = [&self](const RecordedRequest& rec) -> FixtureReply {
    if (!rec.path.starts_with("/__fixture/")) {
      FixtureReply missing = FixtureReply::text("not found: " + rec.path, 404);
      return missing;
    }
    try {
      if (rec.path == "/__fixture/requests") {
        return control_answer(testing_support::recorded_requests_json(self->requests()));
      }
      if (rec.path == "/__fixture/events") {
        return control_answer(testing_support::fixture_events_json(self->events()));
      }
      if (rec.path == "/__fixture/hangups") {
        const auto times = self->hangup_times();
        return control_answer({{"hangups", times.size()}, {"times", times}});
      }
      if (rec.path == "/__fixture/reset") {
        self->reset();
        return control_answer({{"ok", true}});
      }
      auto body = ordered_json::parse(rec.body);
      std::string path = body.at("path").get<std::string>();
      if (rec.path == "/__fixture/route") {
        self->route(path, testing_support::fixture_reply_from_json(body.at("reply")));
        return control_answer({{"ok", true}});
      }
      if (rec.path == "/__fixture/ws_route") {
        self->ws_route(path, testing_support::ws_script_from_json(body.at("script")));
        return control_answer({{"ok", true}});
      }
      if (rec.path == "/__fixture/ws_enqueue") {
        for (const auto& sc : body.at("scripts")) self->ws_enqueue(path, testing_support::ws_script_from_json(sc));
        return control_answer({{"ok", true}});
      }
      if (rec.path == "/__fixture/ws_send") {
        self->ws_send(path, testing_support::ws_frame_from_json(body.at("frame")));
        return control_answer({{"ok", true}});
      }
      if (rec.path == "/__fixture/ws_drop") {
        self->ws_drop(path);
        return control_answer({{"ok", true}});
      }
      if (rec.path == "/__fixture/enqueue") {
        std::vector<FixtureReply> replies;
        for (const auto& r : body.at("replies")) replies.push_back(testing_support::fixture_reply_from_json(r));
        self->enqueue(path, std::move(replies));
        return control_answer({{"ok", true}});
      }
    } catch (const std::exception& e) {
      return control_answer({{"error", e.what()}}, 400);
    }
    return control_answer({{"error", "unknown control path " + rec.path}}, 404);
  };
  WebFixture fixture(options);
  self = &fixture;

  ordered_json ready{{"port", fixture.port()}, {"origin", fixture.origin()}};
  if (tls) ready["ca_file"] = testing_support::TestCa::shared().ca_file();
  std::cout << ready.dump() << std::endl;

  testing_support::wait_for_quit_signal(signals);
  fixture.stop();
  return 0;
}
