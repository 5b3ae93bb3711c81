// The loopback model peer as a program, for end-to-end tests and for the
// SDK checks under tests/peers/.
//
//   model_peer [--script FILE] [--port-file FILE] [--key KEY]
//
// Prints one JSON line {"port": n, "base_url": "http://127.0.0.1:n/v1"} on
// standard output once it listens (and writes the port to --port-file),
// then serves until SIGINT or SIGTERM. The script file and the control
// endpoint share one form:
//   {"required_key": "sk-..." | null,
//    "routes": {"/v1/chat/completions": [{"status": 503}, {"text": "hi"}]}}
// Control endpoint: POST /__peer/script (append a script), GET
// /__peer/requests (every recorded request), POST /__peer/reset.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "support/model_peer.h"
#include "support/quit_signals.h"
#include "support/script_file.h"

int main(int argc, char** argv) {
  std::string script_file, port_file;
  std::optional<std::string> key;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "model_peer: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--script") {
      script_file = value();
    } else if (arg == "--port-file") {
      port_file = value();
    } else if (arg == "--key") {
      key = value();
    } else {
      std::cerr << "usage: model_peer [--script FILE] [--port-file FILE] [--key KEY]\n";
      return 2;
    }
  }

  const sigset_t signals = testing_support::block_quit_signals();

  testing_support::ModelPeer::Options options;
  options.control_endpoint = true;
  options.required_key = key;
  testing_support::ModelPeer peer(options);

  if (!script_file.empty()) {
    auto script = testing_support::read_script_file(script_file, "model_peer");
    if (!script) return 2;
    peer.load_script(*script);
  }
  if (!port_file.empty()) {
    std::ofstream(port_file) << peer.port() << "\n";
  }
  nlohmann::json ready{{"port", peer.port()}, {"base_url", peer.base_url()}};
  std::cout << ready.dump() << std::endl;

  testing_support::wait_for_quit_signal(signals);
  peer.stop();
  return 0;
}
