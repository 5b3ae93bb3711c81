#pragma once
// WebSocket scripts, frames and the fixture's ordered log in the JSON form
// of the peer programs' control endpoints (web_fixture, dingtalk_peer, feishu_peer):
//
// SCRIPT: {"instead": REPLY} (a refusal or a stall instead of the upgrade), or
//         {"steps": [STEP, ...]}; STEP: {"send": FRAME}, {"pause_ms": n},
//         {"await": n} (frames received on the connection) or {"drop": true}.
// FRAME: {"kind": "text" | "binary" | "ping" | "pong" | "close", "data": "...",
//         "data_base64": "...", "code": 1000}.
// An event: {"kind": "request" | "ws_open" | "ws_frame" | "ws_closed", "path",
//         "method" (request), "connection", "open" (ws_open, ws_closed),
//         "frame" (ws_frame, with "data_base64" for binary frames)}.
// REPLY: the form of fixture_reply_from_json (web_fixture.h).
//
// The readers throw on a bad form.
#include <vector>

#include <nlohmann/json.hpp>

#include "support/web_fixture.h"

namespace testing_support {

WsFrame ws_frame_from_json(const nlohmann::ordered_json& j);
WsScript ws_script_from_json(const nlohmann::ordered_json& j);
nlohmann::ordered_json ws_frame_json(const WsFrame& frame);
nlohmann::ordered_json fixture_event_json(const FixtureEvent& event);
nlohmann::ordered_json fixture_events_json(const std::vector<FixtureEvent>& events);

}  // namespace testing_support
