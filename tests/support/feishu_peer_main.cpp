// The loopback Feishu open platform as a program, for end-to-end tests and
// for the SDK check under tests/peers/.
//
//   feishu_peer [--app-id ID] [--app-secret SECRET] [--script FILE]
//
// Prints one JSON line {"port": n, "origin": "http://127.0.0.1:n"} on
// standard output once it listens, then serves until SIGINT or SIGTERM.
// The script file and the control endpoint share the form of
// FeishuPeer::load_script. Control endpoint (never recorded):
//   POST /__peer/script      a script (FeishuPeer::load_script)
//   GET  /__peer/requests    every recorded request
//   POST /__peer/reset       forgets requests, scripts, images and the
//                            socket's records and scripts
// and for the long connection at /ws, which accepts every upgrade and
// listens unless a script says otherwise:
//   POST /__peer/ws/script   {"scripts": [SCRIPT, ...]} for the next
//                            upgrades, {"standing": SCRIPT} after them
//   POST /__peer/ws/send     {"frame": FRAME} on every open connection
//   POST /__peer/ws/drop     ends every open connection without a close
//   GET  /__peer/ws/received every text and binary message received, in
//                            order: FRAME with "at_ms" (since the peer
//                            started) and, for binary, "feishu": the
//                            decoded frame or "feishu_error"
//   GET  /__peer/ws/state    {"open", "accepted"}
//   GET  /__peer/events      the ordered log of requests and socket events,
//                            binary frames decoded as above
// SCRIPT and FRAME are the fixture's forms (web_fixture.h); a FRAME may be
// {"feishu": FEISHU_FRAME} instead, a binary message holding that frame in
// our encoding (FeishuPeer::frame_from_json). A close goes as a FRAME of
// kind "close".
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "support/feishu_peer.h"
#include "support/quit_signals.h"
#include "support/script_file.h"

int main(int argc, char** argv) {
  testing_support::FeishuPeer::Options options;
  options.control_endpoint = true;
  std::string script_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "usage: feishu_peer [--app-id ID] [--app-secret SECRET] [--script FILE]\n";
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--app-id") {
      options.app_id = value;
    } else if (arg == "--app-secret") {
      options.app_secret = value;
    } else if (arg == "--script") {
      script_file = value;
    } else {
      std::cerr << "usage: feishu_peer [--app-id ID] [--app-secret SECRET] [--script FILE]\n";
      return 2;
    }
  }

  const sigset_t signals = testing_support::block_quit_signals();
  testing_support::FeishuPeer peer(options);
  if (!script_file.empty()) {
    auto script = testing_support::read_script_file(script_file, "feishu_peer");
    if (!script) return 2;
    peer.load_script(*script);
  }
  nlohmann::json ready{{"port", peer.port()}, {"origin", peer.origin()}};
  std::cout << ready.dump() << std::endl;

  testing_support::wait_for_quit_signal(signals);
  peer.stop();
  return 0;
}
