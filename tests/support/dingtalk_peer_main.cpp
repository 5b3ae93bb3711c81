// The loopback DingTalk open platform as a program, for end-to-end tests
// and for the SDK check under tests/peers/.
//
//   dingtalk_peer [--client-id ID] [--client-secret SECRET] [--expire-in N]
//
// Prints one JSON line {"port", "origin", "client_id", "client_secret"} on
// standard output once it listens, then serves until SIGINT or SIGTERM.
// Control endpoint (never recorded):
//   GET  /__peer/requests   every recorded request
//   GET  /__peer/tokens     the tokens issued, oldest first
//   POST /__peer/webhook    a new session webhook: {"url"}
//   POST /__peer/file       {"code", "body" | "body_base64", "content_type"
//                           (null: no header)}: {"path", "url"}
//   POST /__peer/enqueue    {"path", "replies": [REPLY, ...]}, REPLY in the
//                           form of fixture_reply_from_json (web_fixture.h)
//   POST /__peer/reset      forgets requests and scripts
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
    } else {
      std::cerr << "usage: dingtalk_peer [--client-id ID] [--client-secret SECRET] [--expire-in N]\n";
      return 2;
    }
  }

  const sigset_t signals = testing_support::block_quit_signals();
  testing_support::DingTalkPeer peer(options);
  nlohmann::ordered_json ready{{"port", peer.port()},
                               {"origin", peer.origin()},
                               {"client_id", options.client_id},
                               {"client_secret", options.client_secret}};
  std::cout << ready.dump() << std::endl;

  testing_support::wait_for_quit_signal(signals);
  peer.stop();
  return 0;
}
