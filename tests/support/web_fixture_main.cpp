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
//   GET  /__fixture/hangups    {"hangups": n}: clients that hung up on a
//                              delayed or stalled reply
//   POST /__fixture/reset
//   POST /__fixture/ws_route   {"path": "/ws", "script": SCRIPT}
//   POST /__fixture/ws_enqueue {"path": "/ws", "scripts": [SCRIPT, ...]}
//   POST /__fixture/ws_send    {"path": "/ws", "frame": FRAME}
//   POST /__fixture/ws_drop    {"path": "/ws"}
//   GET  /__fixture/events     the ordered log of requests and WebSocket events
// REPLY: the form of fixture_reply_from_json (web_fixture.h).
// SCRIPT: {"instead": REPLY} (a refusal or a stall instead of the upgrade), or
//         {"steps": [STEP, ...]}; STEP: {"send": FRAME}, {"pause_ms": n},
//         {"await": n} (frames received on the connection) or {"drop": true}.
// FRAME: {"kind": "text" | "binary" | "ping" | "pong" | "close", "data": "...",
//         "data_base64": "...", "code": 1000}.
// An event: {"kind": "request" | "ws_open" | "ws_frame" | "ws_closed", "path",
//         "method" (request), "connection", "open" (ws_open, ws_closed),
//         "frame" (ws_frame, with "data_base64" for binary frames)}.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "support/quit_signals.h"
#include "support/web_fixture.h"

namespace {

using testing_support::FixtureEvent;
using testing_support::FixtureReply;
using testing_support::RecordedRequest;
using testing_support::WebFixture;
using testing_support::WsFrame;
using testing_support::WsScript;
using testing_support::WsStep;
using nlohmann::ordered_json;

WsFrame frame_of(const ordered_json& j) {
  const std::string kind = j.value("kind", std::string("text"));
  std::string data = j.value("data", std::string());
  if (j.contains("data_base64")) {
    auto bytes = core::base64_decode(j["data_base64"].get<std::string>());
    if (bytes) data = std::move(*bytes);
  }
  if (kind == "binary") return WsFrame::binary(std::move(data));
  if (kind == "ping") return WsFrame::ping(std::move(data));
  if (kind == "pong") return WsFrame::pong(std::move(data));
  if (kind == "close") return WsFrame::close(j.value("code", uint16_t{1000}), std::move(data));
  if (kind != "text") throw std::invalid_argument("unknown frame kind " + kind);
  return WsFrame::text(std::move(data));
}

WsScript script_of(const ordered_json& j) {
  WsScript script;
  if (j.contains("instead")) script.instead = testing_support::fixture_reply_from_json(j["instead"]);
  for (const auto& step : j.value("steps", ordered_json::array())) {
    if (step.contains("send")) script.steps.push_back(WsStep::send(frame_of(step["send"])));
    else if (step.contains("pause_ms")) script.steps.push_back(WsStep::pause(std::chrono::milliseconds(step["pause_ms"].get<int>())));
    else if (step.contains("await")) script.steps.push_back(WsStep::await(step["await"].get<std::size_t>()));
    else if (step.contains("drop")) script.steps.push_back(WsStep::drop());
    else throw std::invalid_argument("unknown step " + step.dump());
  }
  return script;
}

ordered_json frame_json(const WsFrame& f) {
  ordered_json j{{"kind", testing_support::kind_name(f.kind)}};
  if (f.kind == WsFrame::Kind::binary) j["data_base64"] = core::base64_encode(f.data);
  else j["data"] = f.data;
  if (f.kind == WsFrame::Kind::close) j["code"] = f.close_code;
  return j;
}

ordered_json event_json(const FixtureEvent& e) {
  static const char* const kKinds[] = {"request", "ws_open", "ws_frame", "ws_closed"};
  ordered_json j{{"kind", kKinds[static_cast<int>(e.kind)]}, {"path", e.path}};
  if (e.kind == FixtureEvent::Kind::request) {
    j["method"] = e.method;
    return j;
  }
  j["connection"] = e.connection;
  if (e.kind == FixtureEvent::Kind::ws_frame) j["frame"] = frame_json(e.frame);
  else j["open"] = e.open;
  return j;
}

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
        ordered_json all = ordered_json::array();
        for (const auto& e : self->events()) all.push_back(event_json(e));
        return control_answer(all);
      }
      if (rec.path == "/__fixture/hangups") return control_answer({{"hangups", self->hangups()}});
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
        self->ws_route(path, script_of(body.at("script")));
        return control_answer({{"ok", true}});
      }
      if (rec.path == "/__fixture/ws_enqueue") {
        for (const auto& sc : body.at("scripts")) self->ws_enqueue(path, script_of(sc));
        return control_answer({{"ok", true}});
      }
      if (rec.path == "/__fixture/ws_send") {
        self->ws_send(path, frame_of(body.at("frame")));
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
