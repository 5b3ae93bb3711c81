/*
 * Translates between the control endpoints' JSON and the fixture's WebSocket values. Reading goes
 * from script to step to frame, and writing from event list to event to frame, so both directions
 * meet in the two frame functions. Nothing is kept between calls.
 */
#include "support/fixture_forms.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "core/base64.h"

namespace testing_support {

WsFrame ws_frame_from_json(const nlohmann::ordered_json& j) {
  const std::string kind = j.value("kind", std::string("text"));
  std::string data = j.value("data", std::string());
  // Base64 wins when both members are present; "data" is then discarded.
  if (j.contains("data_base64")) {
    auto bytes = core::base64_decode(j["data_base64"].get<std::string>());
    if (!bytes) throw std::invalid_argument("data_base64 is not Base64");
    data = std::move(*bytes);
  }
  if (kind == "binary") return WsFrame::binary(std::move(data));
  if (kind == "ping") return WsFrame::ping(std::move(data));
  if (kind == "pong") return WsFrame::pong(std::move(data));
  if (kind == "close") return WsFrame::close(j.value("code", uint16_t{1000}), std::move(data));
  // Text is checked last because it is also the default kind: {"data": "hi"} arrives here and
  // becomes a text frame.
  if (kind != "text") throw std::invalid_argument("unknown frame kind " + kind);
  return WsFrame::text(std::move(data));
}

WsScript ws_script_from_json(const nlohmann::ordered_json& j) {
  WsScript script;
  if (j.contains("instead")) script.instead = fixture_reply_from_json(j["instead"]);
  // Without "steps" the script has none. The first key matched below decides a step, so {"send":
  // FRAME, "pause_ms": 5} sends and does not pause.
  for (const auto& step : j.value("steps", nlohmann::ordered_json::array())) {
    if (step.contains("send")) script.steps.push_back(WsStep::send(ws_frame_from_json(step["send"])));
    else if (step.contains("pause_ms")) script.steps.push_back(WsStep::pause(std::chrono::milliseconds(step["pause_ms"].get<int>())));
    else if (step.contains("await")) script.steps.push_back(WsStep::await(step["await"].get<std::size_t>()));
    else if (step.contains("drop")) script.steps.push_back(WsStep::drop());
    else throw std::invalid_argument("unknown step " + step.dump());
  }
  return script;
}

nlohmann::ordered_json ws_frame_json(const WsFrame& f) {
  nlohmann::ordered_json j{{"kind", kind_name(f.kind)}};
  // Binary data need not be UTF-8, which dump() requires of strings, so it travels as Base64.
  if (f.kind == WsFrame::Kind::binary) j["data_base64"] = core::base64_encode(f.data);
  else j["data"] = f.data;
  if (f.kind == WsFrame::Kind::close) j["code"] = f.close_code;
  return j;
}

nlohmann::ordered_json fixture_event_json(const FixtureEvent& e) {
  // Indexed by the enum's value: the names must stay in the order of FixtureEvent::Kind.
  static const char* const kKinds[] = {"request", "ws_open", "ws_frame", "ws_closed"};
  nlohmann::ordered_json j{{"kind", kKinds[static_cast<int>(e.kind)]}, {"path", e.path}};
  if (e.kind == FixtureEvent::Kind::request) {
    j["method"] = e.method;
    return j;
  }
  j["connection"] = e.connection;
  if (e.kind == FixtureEvent::Kind::ws_frame) j["frame"] = ws_frame_json(e.frame);
  else j["open"] = e.open;
  return j;
}

nlohmann::ordered_json fixture_events_json(const std::vector<FixtureEvent>& events) {
  // Starts as an explicit array so that no events give [] rather than null.
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const auto& e : events) all.push_back(fixture_event_json(e));
  return all;
}

}  // namespace testing_support
