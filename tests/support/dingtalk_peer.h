#pragma once
// A loopback DingTalk open platform for tests, on the fixture web server
// (web_fixture.h), answering in DingTalk's own forms:
//
//   POST /v1.0/oauth2/accessToken          {"accessToken", "expireIn"} for
//                                          the app's key and secret
//   POST /v1.0/robot/oToMessages/batchSend {"processQueryKey", ...}
//   POST /v1.0/robot/messageFiles/download {"downloadUrl": a file address
//                                          on the peer}
//   GET  /files/<n>                        the file of a download code
//   POST /robot/sendBySession?session=<s>  a session webhook handed out by
//                                          session_webhook(): {"errcode": 0}
//   POST /v1.0/gateway/connections/open    {"endpoint": the stream address
//                                          on the peer, "ticket"}
//   GET  /connect?ticket=<t>               the stream WebSocket, playing
//                                          what the test scripts for it
//                                          (fixture().ws_enqueue / ws_route)
//                                          (wss:// and HTTPS with Options::tls)
//
// The robot routes want an access token the peer issued in the
// "x-acs-dingtalk-access-token" header and the app's client id as
// "robotCode"; errors come as DingTalk's {"code", "message", "requestid"}
// with a 4xx status (webhooks: {"errcode", "errmsg"}). Replies scripted on
// the fixture for a path (fixture().enqueue / route) come first, so a test
// can make any route stall, close, go silent halfway or answer HTML.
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

#include "support/web_fixture.h"

namespace testing_support {

class DingTalkPeer {
 public:
  static constexpr std::string_view kTokenPath = "/v1.0/oauth2/accessToken";
  static constexpr std::string_view kBatchSendPath = "/v1.0/robot/oToMessages/batchSend";
  static constexpr std::string_view kDownloadPath = "/v1.0/robot/messageFiles/download";
  static constexpr std::string_view kWebhookPath = "/robot/sendBySession";
  static constexpr std::string_view kGatewayPath = "/v1.0/gateway/connections/open";
  static constexpr std::string_view kStreamPath = "/connect";

  struct Options {
    std::string client_id = "dingpeer0app0key";
    std::string client_secret = "peer-app-secret-0123456789";
    // The lifetime answered with each token.
    int64_t expire_in = 7200;
    // The ticket each stream registration answers.
    std::string ticket = "peer ticket/+~票";
    // Serves "/__peer/..." for the dingtalk_peer program (never recorded),
    // and keeps the stream path open and silent unless scripted.
    bool control_endpoint = false;
    // HTTPS, and a wss stream address, with a certificate of `ca` (null:
    // TestCa::shared()).
    bool tls = false;
    const TestCa* ca = nullptr;
  };

  DingTalkPeer();
  explicit DingTalkPeer(Options options);
  ~DingTalkPeer();
  DingTalkPeer(const DingTalkPeer&) = delete;
  DingTalkPeer& operator=(const DingTalkPeer&) = delete;

  const Options& options() const;
  uint16_t port() const;
  std::string origin() const;
  // Scripts before the peer's own answers, and the request record.
  WebFixture& fixture();

  // A file for a download code: the download route answers its address,
  // whose GET answers the bytes (with that Content-Type; none: no header).
  // Answers the file's path.
  std::string add_file(const std::string& download_code, std::string bytes,
                       std::optional<std::string> content_type = std::string("image/png"));
  // The path of a code's file, also before add_file ("/files/<n>").
  std::string file_path(const std::string& download_code);
  // The stream address the gateway answers, without its ticket.
  std::string stream_endpoint() const;
  // A new session webhook address on the peer.
  std::string session_webhook();
  // Tokens issued so far, oldest first.
  std::vector<std::string> tokens() const;
  // The next n token requests are answered only once all n have arrived
  // (each waits at most `limit`).
  void hold_tokens(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::vector<RecordedRequest> requests(std::string_view path) const;
  std::size_t request_count(std::string_view path) const;
  // Forgets recorded requests and fixture scripts; files, webhooks and
  // tokens stay valid.
  void reset();
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<WebFixture> fixture_;
};

}  // namespace testing_support
