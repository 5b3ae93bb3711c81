#pragma once
// A loopback model endpoint for tests: an HTTP server on 127.0.0.1 with an
// ephemeral port that answers in the real wire formats of the OpenAI-style
// and the Anthropic-style interfaces:
//
//   POST /v1/chat/completions   chat completion (plain text or tool_calls)
//   GET  /v1/models             model list
//   POST /v1/embeddings         1536 floats per input, derived from a hash
//                               of the input text (same text, same vector)
//   POST /v1/messages           Anthropic-style message
//
// Each route answers from its rules first: the first rule whose text occurs
// in the request's last user message (for embeddings: the input) gives the
// reply, so a test can script prompts by their words whatever their order.
// Then from its script (one PeerReply per request, in order), and with its
// default answer once the script is used up. Every request is recorded. The peer can also hold a request without answering,
// answer half a body and then go silent, close the connection unanswered,
// or stop listening altogether so that its port refuses connections.
//
// It is served by the fixture web server (web_fixture.h). All member
// functions are thread-safe. The server runs on threads of its own; the
// destructor stops it and waits for them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/web_fixture.h"

namespace testing_support {

// Requests as the fixture web server records them.
using PeerRequest = RecordedRequest;

// The path the OpenAI-style clients post their chat requests to.
inline constexpr const char* kChat = "/v1/chat/completions";
// And the path of their embedding requests.
inline constexpr const char* kEmbeddings = "/v1/embeddings";

struct PeerToolCall {
  std::string name;
  std::optional<std::string> arguments;  // absent: no "arguments" member
};

struct PeerReply {
  // As the fixture's; stall_body sends half the body.
  using Action = FixtureReply::Action;
  Action action = Action::respond;
  std::chrono::milliseconds delay{0};
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body sent as it is. Without it the route builds its real answer from
  // `text`, `tool_calls` and `usage` (status 2xx), or a real error object
  // carrying `text` as its message (other statuses).
  std::optional<std::string> body;
  std::optional<std::string> text;
  std::vector<PeerToolCall> tool_calls;
  // Replaces the route's "usage" member; JSON null leaves it out.
  std::optional<nlohmann::json> usage;

  static PeerReply with_status(int status, std::string body = "");
  static PeerReply with_text(std::string text);
  static PeerReply with_body(std::string body, int status = 200);
  static PeerReply stalled();
  static PeerReply closed();

  // Reads the JSON form used by the model_peer program's script files:
  // {"action": "respond"|"stall"|"stall_body"|"close", "delay_ms": n,
  //  "status": n, "headers": {..}, "body": text or JSON value, "text": "..",
  //  "tool_calls": [{"name": "..", "arguments": ".."}], "usage": {..}}
  static PeerReply from_json(const nlohmann::json& j);
};

class ModelPeer {
 public:
  struct Options {
    // When set, requests without this key are refused with 401 the way the
    // real services do (Bearer token; on /v1/messages also x-api-key).
    std::optional<std::string> required_key;
    // Routes under this prefix (with "/__peer/") serve the control endpoint
    // used by the standalone program; off in unit tests.
    bool control_endpoint = false;
  };

  ModelPeer();
  explicit ModelPeer(Options options);
  ~ModelPeer();
  ModelPeer(const ModelPeer&) = delete;
  ModelPeer& operator=(const ModelPeer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>" and the same with "/v1".
  std::string origin() const;
  std::string base_url() const;

  // Appends replies to the script of a route ("/v1/chat/completions", ...).
  void enqueue(const std::string& path, PeerReply reply);
  void enqueue(const std::string& path, std::vector<PeerReply> replies);
  // Adds a rule to a route: requests whose last user message contains
  // `contains` get `reply`, every time, or only the first time when `once`.
  void add_rule(const std::string& path, std::string contains, PeerReply reply, bool once = false);
  void set_required_key(std::optional<std::string> key);
  // Applies a script in the JSON form of the model_peer program:
  // {"required_key": text or null, "routes": {"/v1/...": [reply, ...]},
  //  "rules": {"/v1/...": [{"contains": text, "once": bool, "reply": reply}]}}.
  void load_script(const nlohmann::json& script);

  std::vector<PeerRequest> requests() const;
  std::vector<PeerRequest> requests(std::string_view path) const;
  std::size_t request_count(std::string_view path) const;
  // Waits until at least n requests arrived; false after `limit`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;
  // Forgets recorded requests, scripts and rules.
  void reset();
  // Clients that hung up while their request was held (WebFixture's).
  std::size_t hangups() const;
  bool wait_for_hangups(std::size_t n, std::chrono::milliseconds limit) const;

  // Stops listening and drops every connection; the port then refuses.
  void stop();

  // The peer's embedding of a text: 1536 floats of unit length.
  static std::vector<float> embedding_for(std::string_view text);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace testing_support
