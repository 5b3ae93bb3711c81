/*
 * Plays the server side of the Feishu open API for tests, over HTTP and a WebSocket. WebFixture
 * passes each request to Impl::handle, which finds its route, sends the next scripted reply if one
 * is queued and otherwise works out a built-in answer. The built-in answers for replies, bot info
 * and resources need a token that the built-in token answer issued earlier. Test code changes the
 * replies and settings through the public methods, and another process can do so through the
 * optional "/__peer/" paths; both act on the same Impl, whose mutex guards the shared state.
 * Socket scripts are wrapped so that incoming frames are logged before they are answered.
 */
#include "support/feishu_peer.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/base64.h"
#include "core/text.h"
#include "support/fixture_forms.h"

namespace testing_support {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

constexpr std::string_view kPrefix = "/open-apis/";
constexpr std::string_view kMessages = "/open-apis/im/v1/messages/";

// The ordered JSON type keeps members in the order they were added, so a body is sent in the order
// the code below spells out.
FixtureReply feishu_peer_reply(int status, const OJson& body) {
  FixtureReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.body = body.dump();
  return r;
}

FixtureReply api_error(int status, int64_t code, std::string msg) {
  return feishu_peer_reply(status, OJson{{"code", code}, {"msg", std::move(msg)}});
}

// One path segment: not empty, no "/".
bool is_segment(std::string_view s) { return !s.empty() && s.find('/') == std::string_view::npos; }

// The result indexes Impl::scripts, so the Route values have to run from 0 without gaps and stay
// below the size of that array.
std::size_t route_index(FeishuPeer::Route route) { return static_cast<std::size_t>(route); }

}  // namespace

// Expects a path without its query. handle uses it to answer and requests(Route) to sort the
// record, so both agree on what belongs to a route.
std::optional<FeishuPeer::Route> FeishuPeer::route_of(std::string_view method, std::string_view path) {
  if (method == "POST" && path == "/open-apis/auth/v3/tenant_access_token/internal") return Route::token;
  if (method == "GET" && path == "/open-apis/bot/v3/info") return Route::bot_info;
  if (method == "POST" && path == "/callback/ws/endpoint") return Route::endpoint;
  if (!path.starts_with(kMessages)) return std::nullopt;
  std::string_view rest = path.substr(kMessages.size());
  const std::size_t slash = rest.find('/');
  // The message id has to be there and be followed by a slash, so a path that ends with the id has
  // no route.
  if (slash == std::string_view::npos || !is_segment(rest.substr(0, slash))) return std::nullopt;
  // Keeps the slash in front: from "om_1/resources/img_2" it leaves "/resources/img_2". The check
  // below then wants one non-empty segment behind "/resources/", here "img_2".
  rest = rest.substr(slash);
  if (method == "POST" && rest == "/reply") return Route::reply;
  constexpr std::string_view kResources = "/resources/";
  if (method == "GET" && rest.starts_with(kResources) && is_segment(rest.substr(kResources.size()))) {
    return Route::resource;
  }
  return std::nullopt;
}

FixtureReply FeishuPeer::reply_from_json(const Json& j) { return FixtureReply::from_json(j); }

// Missing members become zero or empty, so a script names just what matters to it. Each header is
// a pair [name, value]; at() throws if one of the two is missing.
feishu::Frame FeishuPeer::frame_from_json(const Json& j) {
  feishu::Frame f;
  f.seq_id = j.value("seq_id", uint64_t{0});
  f.log_id = j.value("log_id", uint64_t{0});
  f.service = j.value("service", int32_t{0});
  f.method = j.value("method", int32_t{0});
  for (const auto& h : j.value("headers", Json::array())) f.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
  // Base64 is for payloads that a JSON string can't hold, and it wins when both forms are given.
  // Malformed Base64 throws, which the control endpoint turns into a 400 reply.
  if (j.contains("payload_base64")) {
    auto bytes = core::base64_decode(j["payload_base64"].get<std::string>());
    if (!bytes) throw std::invalid_argument("payload_base64 is not Base64");
    f.payload = std::move(*bytes);
  } else {
    f.payload = j.value("payload", std::string());
  }
  return f;
}

OJson FeishuPeer::frame_json(const feishu::Frame& f) {
  OJson headers = OJson::array();
  // Written as an array of pairs and not as an object, so order and repeated names survive.
  for (const auto& [k, v] : f.headers) headers.push_back({k, v});
  // The payload appears twice: as sanitised text for reading, because dump() throws on invalid
  // UTF-8, and as Base64 with the exact bytes.
  return OJson{{"seq_id", f.seq_id},     {"log_id", f.log_id},   {"service", f.service},
               {"method", f.method},     {"headers", headers},   {"payload", core::utf8_sanitize(f.payload)},
               {"payload_base64", core::base64_encode(f.payload)}};
}

struct FeishuPeer::Impl {
  struct Image {
    std::string bytes;
    std::string content_type;
  };

  Options options;
  mutable std::mutex mutex;
  // One queue of replies for each Route, indexed by route_index, so another Route value needs a
  // larger array.
  std::deque<FixtureReply> scripts[5];
  // What ws_url() puts behind the question mark. A change shows in the next endpoint reply, not in
  // an address already handed out.
  std::string ws_query = "device_id=peer-device&service_id=7&ticket=peer-ticket-secret&access_key=peer-access-secret";
  // Sent as "ClientConfig" in the endpoint reply; a JSON null leaves that member out.
  Json client_config = {{"ReconnectCount", -1}, {"ReconnectInterval", 120}, {"ReconnectNonce", 30}, {"PingInterval", 120}};
  std::map<std::string, Image> images;
  // Tokens the built-in token answer gave out, which authorized checks against. reset() keeps
  // them, so a client that holds a token can go on using it.
  std::set<std::string> issued;
  std::string bot_name = "SorvanePeerBot";
  // Numbers the built-in message replies. reset() does not set it back, so their ids do not repeat
  // within one peer.
  uint64_t serial = 0;
  // The zero point for the "at_ms" values of received frames.
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::vector<Arrival> arrived;
  std::unique_ptr<WebFixture> server;

  // Separate from construction because it reads options, which the FeishuPeer constructor fills in
  // first.
  void start() {
    WebFixture::Options o;
    o.handler = [this](const RecordedRequest& rec) { return handle(rec); };
    server = std::make_unique<WebFixture>(std::move(o));
    // The program's socket accepts and listens until a script says more.
    if (options.control_endpoint) server->ws_route(kWsPath, noted(WsScript()));
  }

  // The server goes before the rest of Impl, so the script may hold this.
  WsScript noted(WsScript script) {
    // Logs the frame, releases the lock and then calls the script's own answer. The mutex is not
    // recursive, so a script that calls arrivals() would deadlock if the lock were still held. A
    // script without an answer function sends nothing back.
    script.respond = [this, inner = std::move(script.respond)](const WsFrame& f) {
      {
        std::lock_guard lock(mutex);
        arrived.push_back(Arrival{std::chrono::steady_clock::now(), f});
      }
      return inner ? inner(f) : std::vector<WsFrame>{};
    };
    return script;
  }

  FixtureReply handle(const RecordedRequest& rec) {
    // Control requests are split off before routing, so they need no token and use up no scripted
    // reply.
    if (options.control_endpoint && rec.path.starts_with("/__peer/")) {
      FixtureReply r = control(rec);
      r.record = false;
      return r;
    }
    const auto route = route_of(rec.method, rec.path);
    if (!route) {
      // Unknown paths under the API prefix get a JSON error body, others a plain text one.
      if (rec.path.starts_with(kPrefix)) return api_error(404, 404, "404 page not found");
      return FixtureReply::text("404 page not found", 404);
    }
    {
      std::lock_guard lock(mutex);
      auto& script = scripts[route_index(*route)];
      // A scripted reply goes out before the token and body are looked at, so it also answers a
      // request that the built-in answer would refuse. A token that a scripted reply hands out is
      // not added to issued, so the built-in answers do not accept it on that account.
      if (!script.empty()) {
        FixtureReply r = std::move(script.front());
        script.pop_front();
        return r;
      }
    }
    // The lock has been released by now, because the answers below take it themselves.
    switch (*route) {
      case Route::token: return token(rec);
      case Route::reply: return authorized(rec, [&] { return reply(rec); });
      case Route::bot_info: return authorized(rec, [&] { return bot_info(); });
      case Route::resource: return authorized(rec, [&] { return resource(rec); });
      case Route::endpoint: return endpoint(rec);
    }
    return api_error(404, 404, "404 page not found");
  }

  FixtureReply token(const RecordedRequest& rec) {
    const Json body = Json::parse(rec.body, nullptr, false);
    if (!body.is_object() || !body.contains("app_id") || !body["app_id"].is_string() ||
        !body.contains("app_secret") || !body["app_secret"].is_string()) {
      return api_error(400, 10003, "invalid param");
    }
    const std::string app_id = body["app_id"].get<std::string>();
    std::lock_guard lock(mutex);
    // An option left unset accepts whatever the client sends. A mismatch is answered with HTTP
    // status 200, and the failure shows in the body's code alone.
    if ((options.app_id && *options.app_id != app_id) ||
        (options.app_secret && *options.app_secret != body["app_secret"].get<std::string>())) {
      return api_error(200, 10014, "app secret invalid");
    }
    // Derived from the app id, so "cli_x" gets "t-cli_x" at each request and issued holds it once.
    const std::string token = "t-" + app_id;
    issued.insert(token);
    return feishu_peer_reply(200, OJson{{"code", 0}, {"msg", "ok"}, {"tenant_access_token", token}, {"expire", 7200}});
  }

  // Reads ws_query without locking, so the caller has to hold the mutex; endpoint and
  // FeishuPeer::ws_url do.
  std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(server->port()) + kWsPath + "?" + ws_query; }

  FixtureReply endpoint(const RecordedRequest& rec) {
    const Json body = Json::parse(rec.body, nullptr, false);
    // This call spells its members "AppID" and "AppSecret", unlike the token call. Its errors come
    // with HTTP status 200 and a null "data", so a client has to look at the code.
    if (!body.is_object() || !body.contains("AppID") || !body["AppID"].is_string() || !body.contains("AppSecret") ||
        !body["AppSecret"].is_string()) {
      return feishu_peer_reply(200, OJson{{"code", 1}, {"msg", "invalid param"}, {"data", nullptr}});
    }
    std::lock_guard lock(mutex);
    if ((options.app_id && *options.app_id != body["AppID"].get<std::string>()) ||
        (options.app_secret && *options.app_secret != body["AppSecret"].get<std::string>())) {
      return feishu_peer_reply(200, OJson{{"code", 1000040343}, {"msg", "app secret invalid"}, {"data", nullptr}});
    }
    OJson data{{"URL", ws_url()}};
    if (!client_config.is_null()) data["ClientConfig"] = client_config;
    return feishu_peer_reply(200, OJson{{"code", 0}, {"msg", "ok"}, {"data", data}});
  }

  template <class F>
  FixtureReply authorized(const RecordedRequest& rec, F answer) {
    // Checks the token and then runs answer. The two refusals have different codes: one for a
    // header that is missing or not a bearer token, one for a token that was not issued here.
    const auto header = rec.header("Authorization");
    if (!header || !header->starts_with("Bearer ")) {
      return api_error(400, 99991661,
                       "Missing access token for authorization. Please make a request with token attached.");
    }
    {
      // The inner block ends the lock before answer() runs, since reply, bot_info and resource
      // lock the same mutex.
      std::lock_guard lock(mutex);
      // "Bearer " has seven characters, so "Bearer t-cli_x" is looked up as "t-cli_x".
      if (!issued.count(header->substr(7))) {
        return api_error(400, 99991663,
                         "Invalid access token for authorization. Please make a request with token attached.");
      }
    }
    return answer();
  }

  // The message id of a messages path.
  static std::string message_id(const RecordedRequest& rec) {
    // Cuts off the prefix without checking it, so this is for requests that route_of has matched
    // to a message route.
    std::string_view rest = std::string_view(rec.path).substr(kMessages.size());
    return std::string(rest.substr(0, rest.find('/')));
  }

  FixtureReply reply(const RecordedRequest& rec) {
    const Json body = Json::parse(rec.body, nullptr, false);
    // content has to be a string that itself holds the encoded message; a nested JSON object is
    // refused.
    if (!body.is_object() || !body.contains("content") || !body["content"].is_string() ||
        !body.contains("msg_type") || !body["msg_type"].is_string()) {
      return api_error(400, 230001, "Your request contains an invalid request parameter.");
    }
    const std::string parent = message_id(rec);
    uint64_t n = 0;
    {
      std::lock_guard lock(mutex);
      // Raised before use, so the first reply gets the id "om_peer_reply_1". Taking the number
      // under the lock keeps two simultaneous replies from sharing one.
      n = ++serial;
    }
    OJson data;
    data["message_id"] = "om_peer_reply_" + std::to_string(n);
    // Both name the message from the path, as if it were the start of its thread.
    data["root_id"] = parent;
    data["parent_id"] = parent;
    data["msg_type"] = body["msg_type"];
    // The times are fixed, so the same calls give the same reply bodies from run to run.
    data["create_time"] = "1767225600000";
    data["update_time"] = "1767225600000";
    data["deleted"] = false;
    data["updated"] = false;
    data["chat_id"] = "oc_peer_chat";
    data["sender"] = {{"id", "cli_peer"}, {"id_type", "app_id"}, {"sender_type", "app"}, {"tenant_key", "peer"}};
    data["body"] = {{"content", body["content"]}};
    return feishu_peer_reply(200, OJson{{"code", 0}, {"data", data}, {"msg", "success"}});
  }

  FixtureReply bot_info() {
    std::lock_guard lock(mutex);
    OJson bot{{"activate_status", 2},
              {"app_name", bot_name},
              {"avatar_url", server ? server->url("/avatar.png") : ""},
              {"ip_white_list", OJson::array()},
              {"open_id", "ou_peer_bot"}};
    return feishu_peer_reply(200, OJson{{"code", 0}, {"msg", "ok"}, {"bot", bot}});
  }

  FixtureReply resource(const RecordedRequest& rec) {
    const std::string_view path = rec.path;
    // The key is what follows the last slash; route_of has made sure it is not empty. The message
    // id is not compared, so a stored image is served for whichever message is asked about.
    const std::string key(path.substr(path.rfind('/') + 1));
    // Looked for in target, since path has no query. The question mark in the pattern means that
    // type has to be the first parameter.
    const bool image_type = rec.target.find("?type=image") != std::string::npos;
    std::lock_guard lock(mutex);
    auto it = images.find(key);
    // A wrong type and an unknown key get the same error, so the client can't tell them apart.
    if (!image_type || it == images.end()) return api_error(400, 234003, "File not in msg.");
    FixtureReply r;
    r.headers = {{"Content-Type", it->second.content_type}};
    r.body = it->second.bytes;
    return r;
  }

  // Adds to what is there: replies go behind those already queued, and members the script leaves
  // out keep their values. The lock is held throughout, so a request does not see a half-loaded
  // script.
  void load_script(const Json& j) {
    static const std::pair<const char*, Route> kNames[] = {
        {"token", Route::token}, {"reply", Route::reply}, {"bot_info", Route::bot_info}, {"resource", Route::resource},
        {"endpoint", Route::endpoint}};
    std::lock_guard lock(mutex);
    if (j.contains("routes") && j["routes"].is_object()) {
      for (const auto& [name, route] : kNames) {
        // Goes by the known names, so a misspelt route in the script is skipped without an error.
        if (!j["routes"].contains(name) || !j["routes"][name].is_array()) continue;
        for (const auto& r : j["routes"][name]) scripts[route_index(route)].push_back(FixtureReply::from_json(r));
      }
    }
    if (j.contains("images") && j["images"].is_object()) {
      for (const auto& [key, image] : j["images"].items()) {
        // Malformed Base64 gives an image of zero bytes instead of an error. An image under a key
        // already in use is replaced.
        auto bytes = core::base64_decode(image.value("body_base64", std::string()));
        images[key] = Image{bytes.value_or(""), image.value("content_type", std::string("image/png"))};
      }
    }
    if (j.contains("bot_name") && j["bot_name"].is_string()) bot_name = j["bot_name"].get<std::string>();
    // Tested for presence alone, so an explicit null gets through and removes "ClientConfig" from
    // later endpoint replies.
    if (j.contains("client_config")) client_config = j["client_config"];
    if (j.contains("ws_query") && j["ws_query"].is_string()) ws_query = j["ws_query"].get<std::string>();
  }

  // Drops queued replies, images and logged frames. Issued tokens, the reply counter, the bot
  // name, the socket query and the client config stay as they are.
  void reset() {
    {
      std::lock_guard lock(mutex);
      for (auto& s : scripts) s.clear();
      images.clear();
      arrived.clear();
    }
    server->reset();
    // Installed again after the server's reset, so the program's socket is back to the listening
    // script it had from start().
    if (options.control_endpoint) server->ws_route(kWsPath, noted(WsScript()));
  }

  // A frame of the control endpoint: the fixture's form, or {"feishu":
  // FRAME} for a binary message that holds that frame in our encoding.
  static OJson wire_frame(const OJson& j) {
    // A frame in the fixture's own form goes through unchanged, so a script can mix both forms.
    if (!j.contains("feishu")) return j;
    return OJson{{"kind", "binary"},
                 {"data_base64", core::base64_encode(feishu::encode_frame(frame_from_json(Json(j["feishu"]))))}};
  }
  // Takes its argument by value because it rewrites the "send" steps in place before the fixture
  // reads the script.
  static WsScript wire_script(OJson j) {
    if (j.contains("steps")) {
      for (auto& step : j["steps"]) {
        if (step.contains("send")) step["send"] = wire_frame(step["send"]);
      }
    }
    return ws_script_from_json(j);
  }
  // A binary message decoded as a frame where it is one.
  static void decode_into(OJson& out, const WsFrame& f) {
    // Text messages are left alone. A binary message that does not decode gets the error text in
    // "feishu_error", so it stays in the list next to its raw form.
    if (f.kind != WsFrame::Kind::binary) return;
    if (auto frame = feishu::decode_frame(f.data)) {
      out["feishu"] = frame_json(*frame);
    } else {
      out["feishu_error"] = frame.error();
    }
  }

  FixtureReply socket_control(const RecordedRequest& rec) {
    if (rec.path == "/__peer/ws/received") {
      std::vector<Arrival> copy;
      {
        // Copies under the lock and builds the JSON outside it, so decoding a long list does not
        // hold up frames that arrive meanwhile.
        std::lock_guard lock(mutex);
        copy = arrived;
      }
      OJson list = OJson::array();
      for (const auto& a : copy) {
        OJson j = ws_frame_json(a.frame);
        // Milliseconds with a fraction since this peer was created: a frame 1.5 seconds in gives
        // 1500.0. reset() does not move the zero point.
        j["at_ms"] = std::chrono::duration<double, std::milli>(a.at - started).count();
        decode_into(j, a.frame);
        list.push_back(std::move(j));
      }
      return feishu_peer_reply(200, list);
    }
    if (rec.path == "/__peer/events") {
      OJson list = OJson::array();
      for (const auto& e : server->events()) {
        OJson j = fixture_event_json(e);
        if (e.kind == FixtureEvent::Kind::ws_frame) decode_into(j["frame"], e.frame);
        list.push_back(std::move(j));
      }
      return feishu_peer_reply(200, list);
    }
    if (rec.path == "/__peer/ws/state") {
      return feishu_peer_reply(200, OJson{{"open", server->ws_open()}, {"accepted", server->ws_accepted()}});
    }
    // The paths above just read and accept whatever method is used; those below change something
    // and need a POST.
    if (rec.method != "POST") return feishu_peer_reply(404, {{"error", "unknown control path"}});
    // Handled before the body is parsed, so a drop request can come with an empty body.
    if (rec.path == "/__peer/ws/drop") {
      server->ws_drop(kWsPath);
      return feishu_peer_reply(200, OJson::object());
    }
    // Throws on malformed JSON, as at() does below for a missing "frame"; control() catches both
    // and answers 400.
    const OJson body = OJson::parse(rec.body);
    if (rec.path == "/__peer/ws/send") {
      server->ws_send(kWsPath, ws_frame_from_json(wire_frame(body.at("frame"))));
      return feishu_peer_reply(200, OJson::object());
    }
    if (rec.path == "/__peer/ws/script") {
      // Scripts are queued one by one in the order given, so if a later one is malformed, those
      // before it stay queued. Both kinds pass through noted, which keeps their incoming frames in
      // the log.
      for (const auto& sc : body.value("scripts", OJson::array())) server->ws_enqueue(kWsPath, noted(wire_script(sc)));
      if (body.contains("standing")) server->ws_route(kWsPath, noted(wire_script(body["standing"])));
      return feishu_peer_reply(200, OJson::object());
    }
    return feishu_peer_reply(404, {{"error", "unknown control path"}});
  }

  FixtureReply control(const RecordedRequest& rec) {
    if (rec.path == "/__peer/requests") {
      OJson list = OJson::array();
      for (const auto& r : server->requests()) {
        OJson headers = OJson::array();
        // Pairs in an array keep the order and the repeats of the headers, which an object would
        // lose.
        for (const auto& [n, v] : r.headers) headers.push_back({n, v});
        list.push_back({{"method", r.method}, {"target", r.target}, {"path", r.path}, {"headers", headers},
                        {"body", r.body}});
      }
      return feishu_peer_reply(200, list);
    }
    if (rec.path == "/__peer/reset" && rec.method == "POST") {
      reset();
      return feishu_peer_reply(200, OJson::object());
    }
    if (rec.path == "/__peer/events" || rec.path.starts_with("/__peer/ws/")) {
      // The socket calls report bad input by throwing, so it is turned into a 400 reply with the
      // exception's text here.
      try {
        return socket_control(rec);
      } catch (const std::exception& e) {
        return feishu_peer_reply(400, {{"error", e.what()}});
      }
    }
    if (rec.path == "/__peer/script" && rec.method == "POST") {
      const Json j = Json::parse(rec.body, nullptr, false);
      // Parsing without exceptions gives a discarded value for malformed text, which is not an
      // object either, so both cases end here.
      if (!j.is_object()) return feishu_peer_reply(400, {{"error", "script must be a JSON object"}});
      load_script(j);
      return feishu_peer_reply(200, OJson::object());
    }
    return feishu_peer_reply(404, {{"error", "unknown control path"}});
  }
};

FeishuPeer::FeishuPeer() : FeishuPeer(Options{}) {}

FeishuPeer::FeishuPeer(Options options) : impl_(std::make_shared<Impl>()) {
  // The options have to be in place before start(), which reads them and opens the server that may
  // at once handle requests.
  impl_->options = std::move(options);
  impl_->start();
}

// The handler reaches Impl through a bare this, which does not keep it alive, so the server has to
// end while the mutex and the queues still exist.
FeishuPeer::~FeishuPeer() { impl_->server.reset(); }

uint16_t FeishuPeer::port() const { return impl_->server->port(); }
std::string FeishuPeer::origin() const { return impl_->server->origin(); }

std::string FeishuPeer::ws_url() const {
  // Impl::ws_url() expects the lock to be held, because set_ws_query may change the query on
  // another thread.
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_url();
}

void FeishuPeer::set_ws_query(std::string query) {
  std::lock_guard lock(impl_->mutex);
  impl_->ws_query = std::move(query);
}

void FeishuPeer::set_client_config(Json config) {
  std::lock_guard lock(impl_->mutex);
  impl_->client_config = std::move(config);
}

WebFixture& FeishuPeer::fixture() { return *impl_->server; }

// Goes through noted like the control endpoint's scripts, so frames answered by a test's own
// script also show up in arrivals(). A script given straight to fixture() would bypass that.
void FeishuPeer::ws_enqueue(WsScript script) { impl_->server->ws_enqueue(kWsPath, impl_->noted(std::move(script))); }
void FeishuPeer::ws_route(WsScript script) { impl_->server->ws_route(kWsPath, impl_->noted(std::move(script))); }

std::vector<FeishuPeer::Arrival> FeishuPeer::arrivals() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->arrived;
}

void FeishuPeer::enqueue(Route route, FixtureReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[route_index(route)].push_back(std::move(reply));
}

void FeishuPeer::enqueue(Route route, std::vector<FixtureReply> replies) {
  // One lock for the whole batch keeps its replies next to each other, even when another thread is
  // queueing for the same route.
  std::lock_guard lock(impl_->mutex);
  for (auto& r : replies) impl_->scripts[route_index(route)].push_back(std::move(r));
}

void FeishuPeer::add_image(std::string key, std::string bytes, std::string content_type) {
  std::lock_guard lock(impl_->mutex);
  impl_->images[std::move(key)] = Impl::Image{std::move(bytes), std::move(content_type)};
}

void FeishuPeer::set_bot_name(std::string name) {
  std::lock_guard lock(impl_->mutex);
  impl_->bot_name = std::move(name);
}

void FeishuPeer::load_script(const Json& script) { impl_->load_script(script); }

std::vector<RecordedRequest> FeishuPeer::requests() const { return impl_->server->requests(); }

std::vector<RecordedRequest> FeishuPeer::requests(Route route) const {
  std::vector<RecordedRequest> out;
  for (auto& r : impl_->server->requests()) {
    // A request that fits no route yields nullopt, which equals no Route value and is left out.
    // Requests answered with an error still count, since the match looks at method and path alone.
    if (route_of(r.method, r.path) == route) out.push_back(std::move(r));
  }
  return out;
}

std::size_t FeishuPeer::request_count(Route route) const { return requests(route).size(); }

bool FeishuPeer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->server->wait_for_requests(n, limit);
}

void FeishuPeer::reset() { impl_->reset(); }

std::size_t FeishuPeer::hangups() const { return impl_->server->hangups(); }

void FeishuPeer::stop() { impl_->server->stop(); }

}  // namespace testing_support
