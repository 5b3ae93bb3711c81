#pragma once
// A loopback stand-in for Feishu's open platform, on the fixture web server
// (web_fixture.h), answering in the platform's own formats:
//
//   POST /open-apis/auth/v3/tenant_access_token/internal   the tenant token
//   POST /open-apis/im/v1/messages/{id}/reply              a reply
//   GET  /open-apis/bot/v3/info                            the bot's information
//   GET  /open-apis/im/v1/messages/{id}/resources/{key}?type=image   an image
//   POST /callback/ws/endpoint                             the long connection's address
//   GET  /ws (WebSocket)                                   the long connection
//
// The endpoint route answers ws_url() with the scripted ClientConfig; the
// long connection is the fixture's WebSocket path kWsPath, scripted and
// recorded through fixture() (ws_enqueue, ws_route, ws_frames, events), or
// through ws_enqueue and ws_route here, which also note when each message
// arrived (arrivals).
// By default the token route checks the app's credentials (when the options
// name them) and issues "t-" + the app id; the other routes want "Bearer " +
// a token it issued and answer the platform's error object otherwise. The
// resource route serves the images added with add_image and answers the
// platform's JSON error for other keys. Each route can be scripted instead:
// the next FixtureReply of its script answers one request (status, headers,
// body, a stall or a close), in order. Every request is recorded.
//
// All member functions are thread-safe. The server runs on threads of its
// own; the destructor stops it and waits for them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "feishu/feishu_frame.h"
#include "support/web_fixture.h"

namespace testing_support {

class FeishuPeer {
 public:
  enum class Route { token, reply, bot_info, resource, endpoint };
  static constexpr const char* kWsPath = "/ws";

  struct Options {
    // When set, the token route refuses other credentials with the
    // platform's code 10014.
    std::optional<std::string> app_id;
    std::optional<std::string> app_secret;
    // Paths under "/__peer/" serve the control endpoint of the program.
    bool control_endpoint = false;
  };

  FeishuPeer();
  explicit FeishuPeer(Options options);
  ~FeishuPeer();
  FeishuPeer(const FeishuPeer&) = delete;
  FeishuPeer& operator=(const FeishuPeer&) = delete;

  uint16_t port() const;
  std::string origin() const;

  // The address the endpoint route answers: ws://127.0.0.1:port/ws?query.
  std::string ws_url() const;
  // Its query; by default "device_id=peer-device&service_id=7&ticket=
  // peer-ticket-secret&access_key=peer-access-secret".
  void set_ws_query(std::string query);
  // The answer's "ClientConfig" (null: none); by default PingInterval 120.
  void set_client_config(nlohmann::json config);
  // The fixture underneath, for the WebSocket path's scripts and records.
  WebFixture& fixture();

  // Scripts for the long connection's path, as the fixture's, that also
  // note the arrival of every text and binary message.
  void ws_enqueue(WsScript script);
  void ws_route(WsScript script);
  struct Arrival {
    std::chrono::steady_clock::time_point at;
    WsFrame frame;
  };
  std::vector<Arrival> arrivals() const;

  // Appends to the script of a route.
  void enqueue(Route route, FixtureReply reply);
  void enqueue(Route route, std::vector<FixtureReply> replies);
  // An image the resource route serves for that key (any message id).
  void add_image(std::string key, std::string bytes, std::string content_type = "image/png");
  // The bot's name in the default bot-information answer.
  void set_bot_name(std::string name);

  // Applies a script in the program's JSON form:
  // {"routes": {"token": [REPLY, ...], "reply": [...], "bot_info": [...],
  //  "resource": [...], "endpoint": [...]},
  //  "images": {"key": {"body_base64": "...", "content_type": "image/png"}},
  //  "bot_name": "...", "client_config": {...} | null, "ws_query": "..."}
  // with REPLY as the fixture program reads it (web_fixture_main.cpp).
  void load_script(const nlohmann::json& script);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(Route route) const;
  std::size_t request_count(Route route) const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;
  // Forgets the record, the scripts and the images. Tokens it issued stay
  // valid, as the platform's do until they expire.
  void reset();
  std::size_t hangups() const;

  void stop();

  // The route a request path belongs to, or none.
  static std::optional<Route> route_of(std::string_view method, std::string_view path);
  // A reply in the program's JSON form.
  static FixtureReply reply_from_json(const nlohmann::json& j);
  // A frame in the program's JSON form: {"seq_id", "log_id", "service",
  // "method", "headers": [[key, value], ...], "payload" (text) or
  // "payload_base64"}; absent members keep a new frame's values.
  static feishu::Frame frame_from_json(const nlohmann::json& j);
  // The same form, with both "payload" (invalid UTF-8 replaced) and
  // "payload_base64".
  static nlohmann::ordered_json frame_json(const feishu::Frame& frame);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace testing_support
