// The loopback DingTalk open platform as a program, for end-to-end tests
// and for the SDK check under tests/peers/.
//
//   dingtalk_peer [--client-id ID] [--client-secret SECRET] [--expire-in N]
//                 [--ticket T] [--tls]
//
// Prints one JSON line {"port", "origin", "client_id", "client_secret",
// "stream"} (with --tls also "ca_file", the test CA's PEM file) on standard
// output once it listens, then serves until SIGINT or SIGTERM. The stream
// path stays open and silent unless scripted. Control endpoint (never
// recorded):
//   GET  /__peer/requests   every recorded request
//   GET  /__peer/tokens     the tokens issued, oldest first
//   POST /__peer/webhook    a new session webhook: {"url"}
//   POST /__peer/file       {"code", "body" | "body_base64", "content_type"
//                           (null: no header)}: {"path", "url"}
//   POST /__peer/enqueue    {"path", "replies": [REPLY, ...]}, REPLY in the
//                           form of fixture_reply_from_json (web_fixture.h)
//   GET  /__peer/events     requests and stream frames received, in order
//   POST /__peer/stream     {"scripts": [SCRIPT, ...]} for the next stream
//                           connections, {"route": SCRIPT} for every later
//                           one; answers {"open", "peak_open", "accepted"}
//   POST /__peer/push       {"frame": FRAME} or {"frames": [...]} sent on
//                           every open stream connection; answers {"open"}
//   POST /__peer/drop       ends every stream connection without a close
//   POST /__peer/reset      forgets requests, frames and scripts
// SCRIPT, FRAME and the events: the JSON forms of fixture_forms.h.
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/dingtalk_peer.h"
#include "support/quit_signals.h"

int main(int argc, char** argv) {
  testing_support::DingTalkPeer::Options options;
  options.control_endpoint = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "dingtalk_peer: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--client-id") {
      options.client_id = value();
    } else if (arg == "--client-secret") {
      options.client_secret = value();
    } else if (arg == "--expire-in") {
      options.expire_in = std::stoll(value());
    } else if (arg == "--ticket") {
      options.ticket = value();
    } else if (arg == "--tls") {
      options.tls = true;
    } else {
      std::cerr << "usage: dingtalk_peer [--client-id ID] [--client-secret SECRET] [--expire-in N] [--ticket T] [--tls]\n";
      return 2;
    }
  }

  const sigset_t signals = testing_support::block_quit_signals();
  testing_support::DingTalkPeer peer(options);
  nlohmann::ordered_json ready{{"port", peer.port()},
                               {"origin", peer.origin()},
                               {"client_id", options.client_id},
                               {"client_secret", options.client_secret},
                               {"stream", peer.stream_endpoint()}};
  if (options.tls) ready["ca_file"] = testing_support::TestCa::shared().ca_file();
  std::cout << ready.dump() << std::endl;

  testing_support::wait_for_quit_signal(signals);
  peer.stop();
  return 0;
}
