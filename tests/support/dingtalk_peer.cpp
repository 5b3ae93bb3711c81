/*
 * Answers the DingTalk calls a robot makes, namely token, message send, file download, session
 * webhook and stream gateway, from a local WebFixture. Each request enters State::answer, which
 * takes the mutex and picks a route; tokens issued by one route are what the robot routes then
 * demand, and a download code leads through a path to the stored bytes. The gateway only hands out
 * the WebSocket address, and the fixture itself serves the stream. With control_endpoint set,
 * another process can steer all this through /__peer/ paths.
 */
#include "support/dingtalk_peer.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "support/fixture_forms.h"

namespace testing_support {

namespace {

using nlohmann::ordered_json;

struct File {
  std::string bytes;
  // Without a value, file() sets no Content-Type header, so a client can be tested against a reply
  // that lacks one.
  std::optional<std::string> content_type;
};

FixtureReply dingtalk_peer_reply(const ordered_json& body, int status = 200) {
  FixtureReply r = FixtureReply::text(body.dump(), status);
  r.headers = {{"Content-Type", "application/json;charset=utf-8"}};
  return r;
}

// Also false for a body that failed to parse, since a discarded value is no object. Callers test
// with this before using the const operator[], which requires the key to exist.
bool is_text(const ordered_json& j, std::string_view key) {
  return j.is_object() && j.contains(key) && j[std::string(key)].is_string();
}

// The value is returned without percent-decoding, which is enough for the plain "peer-session-1"
// ids looked up here. A name without "=" is passed over.
std::string query_value(const std::string& target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name && eq != std::string_view::npos) return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

}  // namespace

struct DingTalkPeer::State {
  Options options;
  mutable std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  std::string origin;
  // Tokens are only ever added, so each stays valid for the peer's lifetime; expire_in is reported
  // to the client but not enforced.
  std::vector<std::string> tokens;
  std::set<std::string> sessions;
  std::map<std::string, std::string> file_paths;  // code -> path
  std::map<std::string, File> files;              // path -> file
  std::size_t requests = 0;
  std::size_t messages = 0;
  // The token gate.
  std::size_t hold = 0, arrived = 0, released = 0;
  std::chrono::milliseconds hold_limit{0};
  // Not owned: it points to the server held by DingTalkPeer::fixture_, and is null until the
  // constructor has created that.
  WebFixture* fixture = nullptr;

  std::string request_id() { return "peer-request-" + std::to_string(++requests); }

  FixtureReply error(int status, const std::string& code, const std::string& message) {
    return dingtalk_peer_reply({{"code", code}, {"requestid", request_id()}, {"message", message}}, status);
  }

  // Gives a code its path on first sight and the same path ever after. The size already counts the
  // new entry, so the first code gets "/files/1" and the second "/files/2"; numbers stay unique
  // because entries are not erased.
  std::string path_for(const std::string& code) {
    auto [it, added] = file_paths.emplace(code, "");
    if (added) it->second = "/files/" + std::to_string(file_paths.size());
    return it->second;
  }

  // Wants a token this peer issued and the app as robot.
  std::optional<FixtureReply> refuse_robot_call(const RecordedRequest& rec, const ordered_json& body) {
    // The token is judged before the body, so a call wrong in both gets the 401. An empty result
    // means go on, and then the body is known to be an object, which batch_send and download rely
    // on.
    const auto token = rec.header("x-acs-dingtalk-access-token");
    if (!token || std::find(tokens.begin(), tokens.end(), *token) == tokens.end()) {
      return error(401, "InvalidAuthentication", "不合法的access_token");
    }
    if (!is_text(body, "robotCode") || body["robotCode"] != options.client_id) {
      return error(400, "invalidParameter", "robotCode 无效");
    }
    return std::nullopt;
  }

  FixtureReply token(const RecordedRequest& rec, std::unique_lock<std::mutex>& lock) {
    const auto body = ordered_json::parse(rec.body, nullptr, false);
    if (!is_text(body, "appKey") || !is_text(body, "appSecret") || body["appKey"] != options.client_id ||
        body["appSecret"] != options.client_secret) {
      return error(400, "invalidClientIdOrSecret", "无效的clientId或者clientSecret");
    }
    // Holds token requests until enough are in flight together. With hold 2, the first waits and
    // wait_for frees the mutex so that the second can enter; the second makes arrived 2, wakes the
    // first and passes. When both are through, released reaches 2 and the gate turns itself off. A
    // request that has waited hold_limit goes on alone but still counts, so one later request
    // completes the pair. Requests with wrong credentials are refused above and do not count.
    if (hold > 0) {
      ++arrived;
      cv.notify_all();
      cv.wait_for(lock, hold_limit, [&] { return stopping || arrived >= hold; });
      if (++released >= hold) hold = arrived = released = 0;
    }
    tokens.push_back("peer-token-" + std::to_string(tokens.size() + 1));
    return dingtalk_peer_reply({{"expireIn", options.expire_in}, {"accessToken", tokens.back()}});
  }

  FixtureReply batch_send(const RecordedRequest& rec) {
    const auto body = ordered_json::parse(rec.body, nullptr, false);
    if (auto refused = refuse_robot_call(rec, body)) return *refused;
    const bool kind_ok = is_text(body, "msgKey") && (body["msgKey"] == "sampleText" || body["msgKey"] == "sampleMarkdown");
    bool param_ok = is_text(body, "msgParam");
    // msgParam is JSON text inside a JSON string, so it is parsed a second time and must give an
    // object.
    if (param_ok) param_ok = ordered_json::parse(body["msgParam"].get<std::string>(), nullptr, false).is_object();
    bool users_ok = body.contains("userIds") && body["userIds"].is_array() && !body["userIds"].empty();
    if (users_ok) {
      for (const auto& u : body["userIds"]) users_ok = users_ok && u.is_string();
    }
    if (!kind_ok || !param_ok || !users_ok) return error(400, "invalidParameter", "参数错误");
    return dingtalk_peer_reply({{"flowControlledStaffIdList", ordered_json::array()},
                       {"invalidStaffIdList", ordered_json::array()},
                       {"processQueryKey", "peer-query-" + std::to_string(++messages)}});
  }

  FixtureReply download(const RecordedRequest& rec) {
    const auto body = ordered_json::parse(rec.body, nullptr, false);
    if (auto refused = refuse_robot_call(rec, body)) return *refused;
    if (!is_text(body, "downloadCode")) return error(400, "invalidParameter", "downloadCode 无效");
    const auto it = file_paths.find(body["downloadCode"].get<std::string>());
    // A code may have a path but no bytes yet, when only file_path() was called; it gets the same
    // answer as an unknown code.
    if (it == file_paths.end() || !files.count(it->second)) {
      return error(400, "resource.not.found", "文件不存在或 downloadCode 已过期");
    }
    return dingtalk_peer_reply({{"downloadUrl", origin + it->second + "?Expires=1767229200&Signature=peer"}});
  }

  FixtureReply file(const RecordedRequest& rec) {
    const auto it = files.find(rec.path);
    if (it == files.end()) return FixtureReply::text("NoSuchKey", 404);
    FixtureReply r;
    r.body = it->second.bytes;
    if (it->second.content_type) r.headers = {{"Content-Type", *it->second.content_type}};
    return r;
  }

  // Failures here come with HTTP status 200 and a nonzero errcode, unlike the other routes, so a
  // client has to read the body to notice them. The session is checked before the message.
  FixtureReply webhook(const RecordedRequest& rec) {
    if (!sessions.count(query_value(rec.target, "session"))) {
      return dingtalk_peer_reply({{"errcode", 300001}, {"errmsg", "session 不存在或已过期"}});
    }
    const auto body = ordered_json::parse(rec.body, nullptr, false);
    const bool ok = is_text(body, "msgtype") && body["msgtype"] == "text" && body.contains("text") &&
                    is_text(body["text"], "content");
    if (!ok) return dingtalk_peer_reply({{"errcode", 40035}, {"errmsg", "缺少参数 json"}});
    return dingtalk_peer_reply({{"errcode", 0}, {"errmsg", "ok"}});
  }

  FixtureReply gateway(const RecordedRequest& rec) {
    const auto body = ordered_json::parse(rec.body, nullptr, false);
    if (!is_text(body, "clientId") || !is_text(body, "clientSecret") || body["clientId"] != options.client_id ||
        body["clientSecret"] != options.client_secret) {
      return error(401, "invalidClientIdOrSecret", "无效的clientId或者clientSecret");
    }
    return dingtalk_peer_reply({{"endpoint", "ws" + origin.substr(4) + std::string(kStreamPath)}, {"ticket", options.ticket}});
  }

  FixtureReply control(const RecordedRequest& rec, std::unique_lock<std::mutex>& lock);

  // Holds the mutex for the whole request, except where token() waits or control() unlocks.
  // Without control_endpoint the /__peer/ paths fall through to the 404.
  FixtureReply answer(const RecordedRequest& rec) {
    std::unique_lock lock(mutex);
    if (options.control_endpoint && rec.path.starts_with("/__peer/")) return control(rec, lock);
    if (rec.method == "POST" && rec.path == kTokenPath) return token(rec, lock);
    if (rec.method == "POST" && rec.path == kBatchSendPath) return batch_send(rec);
    if (rec.method == "POST" && rec.path == kDownloadPath) return download(rec);
    if (rec.method == "POST" && rec.path == kWebhookPath) return webhook(rec);
    if (rec.method == "POST" && rec.path == kGatewayPath) return gateway(rec);
    if (rec.method == "GET" && rec.path.starts_with("/files/")) return file(rec);
    return error(404, "resource.not.found", "no route " + rec.method + " " + rec.path);
  }
};

// Each branch unlocks before it calls the WebFixture, so the peer's mutex is not held during those
// calls. Exceptions from parsing or missing members become a 400 with their text. The first three
// paths answer before the body is parsed and so ignore it.
FixtureReply DingTalkPeer::State::control(const RecordedRequest& rec, std::unique_lock<std::mutex>& lock) {
  auto answer = [](const ordered_json& body, int status = 200) {
    FixtureReply r = dingtalk_peer_reply(body, status);
    r.record = false;
    return r;
  };
  try {
    if (rec.path == "/__peer/requests") {
      lock.unlock();
      return answer(recorded_requests_json(fixture->requests()));
    }
    if (rec.path == "/__peer/tokens") return answer(tokens);
    if (rec.path == "/__peer/webhook") {
      sessions.insert("peer-session-" + std::to_string(sessions.size() + 1));
      return answer({{"url", origin + std::string(kWebhookPath) + "?session=peer-session-" +
                                 std::to_string(sessions.size())}});
    }
    // An empty body stands for {}, because parsing an empty text would throw.
    const auto body = ordered_json::parse(rec.body.empty() ? "{}" : rec.body);
    if (rec.path == "/__peer/reset") {
      // Clears the fixture and puts the empty stream script back as the constructor does. Tokens,
      // sessions and files stay.
      lock.unlock();
      fixture->reset();
      fixture->ws_route(std::string(kStreamPath), WsScript{});
      return answer({{"ok", true}});
    }
    if (rec.path == "/__peer/file") {
      File f;
      f.bytes = body.value("body", std::string());
      if (body.contains("body_base64")) f.bytes = core::base64_decode(body["body_base64"].get<std::string>()).value_or("");
      // An explicit null means no header, an absent member means image/png, and a string is used
      // as given.
      f.content_type = body.contains("content_type") && body["content_type"].is_null()
                           ? std::nullopt
                           : std::optional<std::string>(body.value("content_type", std::string("image/png")));
      const std::string path = path_for(body.at("code").get<std::string>());
      files[path] = std::move(f);
      return answer({{"path", path}, {"url", origin + path}});
    }
    if (rec.path == "/__peer/events") {
      lock.unlock();
      return answer(fixture_events_json(fixture->events()));
    }
    if (rec.path == "/__peer/stream") {
      lock.unlock();
      // Both members are optional, so posting {} just reads the counts, as the console program's
      // connection check does. Scripts are queued one by one; if one fails to convert, those
      // before it remain queued.
      if (body.contains("scripts")) {
        for (const auto& sc : body["scripts"]) fixture->ws_enqueue(std::string(kStreamPath), ws_script_from_json(sc));
      }
      if (body.contains("route")) fixture->ws_route(std::string(kStreamPath), ws_script_from_json(body["route"]));
      return answer({{"open", fixture->ws_open()},
                     {"peak_open", fixture->ws_peak_open()},
                     {"accepted", fixture->ws_accepted()}});
    }
    if (rec.path == "/__peer/push") {
      // All frames are converted before the first is sent, so a bad one sends nothing. "frame"
      // goes ahead of "frames", and the reported count is taken before sending.
      std::vector<WsFrame> frames;
      if (body.contains("frame")) frames.push_back(ws_frame_from_json(body["frame"]));
      for (const auto& f : body.value("frames", ordered_json::array())) frames.push_back(ws_frame_from_json(f));
      lock.unlock();
      const std::size_t open = fixture->ws_open();
      for (auto& f : frames) fixture->ws_send(std::string(kStreamPath), std::move(f));
      return answer({{"open", open}});
    }
    if (rec.path == "/__peer/drop") {
      lock.unlock();
      fixture->ws_drop(std::string(kStreamPath));
      return answer({{"ok", true}});
    }
    if (rec.path == "/__peer/enqueue") {
      std::vector<FixtureReply> replies;
      for (const auto& r : body.at("replies")) replies.push_back(fixture_reply_from_json(r));
      const std::string path = body.at("path").get<std::string>();
      lock.unlock();
      fixture->enqueue(path, std::move(replies));
      return answer({{"ok", true}});
    }
  } catch (const std::exception& e) {
    return answer({{"error", e.what()}}, 400);
  }
  return answer({{"error", "unknown control path " + rec.path}}, 404);
}

DingTalkPeer::DingTalkPeer() : DingTalkPeer(Options{}) {}

// The server must exist before its origin is known, so origin and fixture are filled in last,
// under the mutex that answer() also takes. The handler shares ownership of State and does not
// depend on this object's address.
DingTalkPeer::DingTalkPeer(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  WebFixture::Options fixture_options;
  fixture_options.handler = [state = state_](const RecordedRequest& rec) { return state->answer(rec); };
  fixture_options.tls = state_->options.tls;
  fixture_options.ca = state_->options.ca;
  fixture_ = std::make_unique<WebFixture>(fixture_options);
  if (state_->options.control_endpoint) fixture_->ws_route(std::string(kStreamPath), WsScript{});
  std::lock_guard lock(state_->mutex);
  state_->origin = fixture_->origin();
  state_->fixture = fixture_.get();
}

DingTalkPeer::~DingTalkPeer() { stop(); }

const DingTalkPeer::Options& DingTalkPeer::options() const { return state_->options; }
uint16_t DingTalkPeer::port() const { return fixture_->port(); }
std::string DingTalkPeer::origin() const { return fixture_->origin(); }
WebFixture& DingTalkPeer::fixture() { return *fixture_; }

std::string DingTalkPeer::add_file(const std::string& download_code, std::string bytes,
                                   std::optional<std::string> content_type) {
  std::lock_guard lock(state_->mutex);
  const std::string path = state_->path_for(download_code);
  state_->files[path] = File{std::move(bytes), std::move(content_type)};
  return path;
}

// Reserves the path ahead of the bytes; until add_file() supplies them, the download call and the
// path itself answer not found.
std::string DingTalkPeer::file_path(const std::string& download_code) {
  std::lock_guard lock(state_->mutex);
  return state_->path_for(download_code);
}

std::string DingTalkPeer::stream_endpoint() const {
  return "ws" + fixture_->origin().substr(4) + std::string(kStreamPath);
}

std::string DingTalkPeer::session_webhook() {
  std::lock_guard lock(state_->mutex);
  const std::string session = "peer-session-" + std::to_string(state_->sessions.size() + 1);
  state_->sessions.insert(session);
  return state_->origin + std::string(kWebhookPath) + "?session=" + session;
}

std::vector<std::string> DingTalkPeer::tokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->tokens;
}

// Arm it while no token request is waiting, since the counts start over and waiting requests are
// not woken. Zero for n turns the gate off.
void DingTalkPeer::hold_tokens(std::size_t n, std::chrono::milliseconds limit) {
  std::lock_guard lock(state_->mutex);
  state_->hold = n;
  state_->arrived = state_->released = 0;
  state_->hold_limit = limit;
}

std::vector<RecordedRequest> DingTalkPeer::requests(std::string_view path) const { return fixture_->requests(path); }
std::size_t DingTalkPeer::request_count(std::string_view path) const { return fixture_->request_count(path); }
// Resets the fixture alone: issued tokens, sessions and files remain, and unlike /__peer/reset no
// stream script is set.
void DingTalkPeer::reset() { fixture_->reset(); }

// Wakes held token requests before stopping the server; otherwise their handlers would sit in the
// gate until hold_limit ran out. The flag is not cleared again. The destructor calls this too, so
// it may run twice.
void DingTalkPeer::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->cv.notify_all();
  }
  fixture_->stop();
}

}  // namespace testing_support
