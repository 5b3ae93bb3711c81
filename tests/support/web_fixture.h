#pragma once
// The loopback fixture web server for tests: HTTP or HTTPS on 127.0.0.1
// with an ephemeral port, scripted routes and a record of every request.
//
// A request is answered by the first of: the next reply scripted for its
// path (enqueue, used once each, in order), the standing reply of its path
// (route), the handler of the options, or a 404. A reply can answer at once
// or after a delay, send its body in one piece, in slow pieces or with the
// chunked coding, send a huge generated body that is never held in memory,
// go silent before answering or halfway through the body, or close the
// connection unanswered. Sockets have TCP_NODELAY set, and a reply goes out
// in one write, head and body together (a body of more than 256 KiB a few
// blocks at a time, one with pauses piece by piece), so a kept-alive client
// never waits on its own delayed acknowledgement.
//
// HTTPS uses a certificate signed by a test CA made at run time (TestCa);
// clients trust it through the CA's PEM file, so no key is ever committed.
//
// WebSocket paths: an upgrade request on a path with a WebSocket script
// (ws_enqueue once each, then ws_route) is recorded like any request and
// then follows its script: a refusal or silence instead of the upgrade, or
// the upgrade and then its steps (frames to send, pauses, waits for frames
// from the client, a drop without close). Afterwards the connection stays
// open and silent, still recording what comes in. One ordered log (events)
// holds the HTTP requests, the WebSocket frames received and the opening
// and closing of each WebSocket with the count open at that moment, so that
// one server can carry a peer's HTTP routes and its socket, ws or wss.
//
// All member functions are thread-safe. The server runs on threads of its
// own; the destructor stops it and waits for them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

struct RecordedRequest {
  std::string method;
  std::string target;  // path with query, as sent
  std::string path;    // without query
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;

  // The first header of that name (ASCII case ignored), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON (ordered, so key order can be checked).
  nlohmann::ordered_json json() const;
};

struct FixtureReply {
  enum class Action {
    respond,     // answer (after `delay`)
    stall,       // read the request and never answer
    stall_body,  // send the headers and part of the body, then go silent
    close,       // close the connection without answering
  };
  Action action = Action::respond;
  std::chrono::milliseconds delay{0};
  int status = 200;
  // Sent as given. Content-Length or Transfer-Encoding is added unless
  // named here.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent instead of `body`: this many bytes of a repeating pattern,
  // produced while sending.
  std::optional<uint64_t> generated_size;
  bool chunked = false;
  // The body goes out in pieces of this size (0: as fast as the socket
  // takes it), with `piece_delay` before every piece after the first.
  std::size_t piece_size = 0;
  std::chrono::milliseconds piece_delay{0};
  // stall_body: the bytes of body sent before the silence (default half).
  std::optional<uint64_t> stall_after;
  // False: the request is left out of the record.
  bool record = true;

  static FixtureReply text(std::string body, int status = 200);
  // A page for a browser: text/html in UTF-8.
  static FixtureReply html(std::string body);
  static FixtureReply stalled();
  static FixtureReply closed();
  // The JSON form the fixture programs read: {"status": 200, "headers":
  // {"Content-Type": "text/html"}, "body": "...", "action": "respond" |
  // "stall" | "stall_body" | "close", "delay_ms": 0, "piece_size": 0,
  // "piece_delay_ms": 0, "generated_size": N, "chunked": false}; "headers"
  // absent means Content-Type text/plain; "body_base64" instead of "body"
  // carries bytes that are not text.
  static FixtureReply from_json(const nlohmann::json& j);
};

// A WebSocket message or control frame, sent or received.
struct WsFrame {
  enum class Kind { text, binary, ping, pong, close };
  Kind kind = Kind::text;
  std::string data;         // payload; close: the reason
  uint16_t close_code = 0;  // close: the code, 0 for a frame without one

  static WsFrame text(std::string data);
  static WsFrame binary(std::string data);
  static WsFrame ping(std::string data = {});
  static WsFrame pong(std::string data = {});
  // code 0: a close frame without payload.
  static WsFrame close(uint16_t code = 1000, std::string reason = {});
};

bool operator==(const WsFrame& a, const WsFrame& b);
// "text", "binary", "ping", "pong" or "close".
const char* kind_name(WsFrame::Kind kind);

// One step of a scripted WebSocket connection.
struct WsStep {
  enum class Action {
    send,   // send `frame` (a close frame waits for the client's answer)
    pause,  // wait `delay`
    await,  // wait until `count` frames came in on this connection
    drop,   // end the TCP connection without a close frame
  };
  Action action = Action::send;
  WsFrame frame;
  std::chrono::milliseconds delay{0};
  std::size_t count = 0;

  static WsStep send(WsFrame frame);
  static WsStep pause(std::chrono::milliseconds delay);
  static WsStep await(std::size_t count);
  static WsStep drop();
};

struct WsScript {
  // Set: the upgrade request gets this HTTP reply instead (a refusal such
  // as a 403, or FixtureReply::stalled() for silence) and no WebSocket.
  std::optional<FixtureReply> instead;
  std::vector<WsStep> steps;
  // Answers every text or binary message received with these frames.
  std::function<std::vector<WsFrame>(const WsFrame& received)> respond;

  static WsScript refused(int status = 403);
  static WsScript silent();
};

// A frame that came in on a WebSocket connection.
struct RecordedFrame {
  std::string path;
  std::size_t connection = 0;  // numbered from 1 in the order of upgrades
  WsFrame frame;
};

// One entry of the ordered log.
struct FixtureEvent {
  enum class Kind { request, ws_open, ws_frame, ws_closed };
  Kind kind = Kind::request;
  std::string path;
  std::string method;          // request
  std::size_t connection = 0;  // ws_*
  WsFrame frame;               // ws_frame
  std::size_t open = 0;        // ws_open, ws_closed: connections open right after
};

// A reply in the JSON form of the peer programs' control endpoints:
// {"status": 200, "headers": {"Content-Type": "text/html"}, "body": "...",
//  "body_base64": "...", "action": "respond" | "stall" | "stall_body" | "close",
//  "delay_ms": 0, "piece_size": 0, "piece_delay_ms": 0, "generated_size": N,
//  "chunked": false}; "headers" absent means Content-Type text/plain;
// "generated_size" sends N bytes of a pattern instead of the body. Throws
// nlohmann's errors on a bad form.
FixtureReply fixture_reply_from_json(const nlohmann::ordered_json& j);

// Recorded requests as the control endpoints answer them: an array of
// {"method", "target", "path", "headers": [[name, value], ...], "body"}.
nlohmann::ordered_json recorded_requests_json(const std::vector<RecordedRequest>& requests);

// "Not Found" for 404; "Unknown" for a status without a phrase.
std::string reason_phrase(int status);

// The byte at `offset` of a generated body.
char generated_byte(uint64_t offset);

// A certificate authority and a server certificate it signed for
// 127.0.0.1, ::1 and localhost, made fresh with new keys.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // One CA for the whole test program.
  static const TestCa& shared();

  // A PEM file holding the CA certificate, for a client's CA-file option.
  const std::string& ca_file() const { return ca_file_; }
  const std::string& server_cert_pem() const { return cert_pem_; }
  const std::string& server_key_pem() const { return key_pem_; }

 private:
  std::string ca_file_;
  std::string cert_pem_;
  std::string key_pem_;
};

class WebFixture {
 public:
  using Handler = std::function<FixtureReply(const RecordedRequest&)>;
  struct Options {
    bool tls = false;
    // The CA whose certificate the server shows; null: TestCa::shared().
    const TestCa* ca = nullptr;
    // Answers what no script or route does.
    Handler handler;
  };

  WebFixture();
  explicit WebFixture(Options options);
  ~WebFixture();
  WebFixture(const WebFixture&) = delete;
  WebFixture& operator=(const WebFixture&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://..." and that with `path`.
  std::string origin() const;
  std::string url(std::string_view path) const;

  void enqueue(const std::string& path, FixtureReply reply);
  void enqueue(const std::string& path, std::vector<FixtureReply> replies);
  // The reply for every request of `path` once its script is used up.
  void route(const std::string& path, FixtureReply reply);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view path) const;
  std::size_t request_count(std::string_view path) const;
  // Waits until at least n requests were recorded; false after `limit`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;
  // Forgets recorded requests, frames, events, scripts and routes.
  void reset();

  // How many clients hung up while their request was delayed or stalled,
  // and a wait for that count.
  std::size_t hangups() const;
  // When each of them hung up: wall-clock milliseconds since the epoch.
  std::vector<std::int64_t> hangup_times() const;
  bool wait_for_hangups(std::size_t n, std::chrono::milliseconds limit) const;

  // WebSocket paths: the script for the next upgrade of `path`, and the
  // standing one once those are used up.
  void ws_enqueue(const std::string& path, WsScript script);
  void ws_route(const std::string& path, WsScript script);
  // Sends a frame on, or drops, every connection of `path` open now.
  void ws_send(const std::string& path, WsFrame frame);
  void ws_drop(const std::string& path);
  // Frames received, in order; of one path, or all.
  std::vector<RecordedFrame> ws_frames() const;
  std::vector<RecordedFrame> ws_frames(std::string_view path) const;
  // Waits until at least n frames were received; false after `limit`.
  bool wait_for_ws_frames(std::size_t n, std::chrono::milliseconds limit) const;
  // WebSocket connections open now, the most ever open at once, and how
  // many upgrades were accepted.
  std::size_t ws_open() const;
  std::size_t ws_peak_open() const;
  std::size_t ws_accepted() const;
  // Waits until exactly n connections are open; false after `limit`.
  bool wait_for_ws_open(std::size_t n, std::chrono::milliseconds limit) const;
  // The ordered log of requests and WebSocket events.
  std::vector<FixtureEvent> events() const;

  // Stops listening and drops every connection; the port then refuses.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace testing_support
