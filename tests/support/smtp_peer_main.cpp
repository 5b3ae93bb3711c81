// The loopback SMTP peer as a program, for end-to-end tests.
//
//   smtp_peer USER PASSWORD
//
// Prints one JSON line {"implicit_port", "starttls_port", "ca_file",
// "messages_dir"} once it listens, then serves until SIGINT or SIGTERM.
// Each stored message is a JSON file in messages_dir.
#include <iostream>

#include <nlohmann/json.hpp>

#include "support/quit_signals.h"
#include "support/smtp_peer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: smtp_peer USER PASSWORD\n";
    return 2;
  }
  sigset_t signals = testing_support::block_quit_signals();
  testing_support::SmtpPeer peer(argv[1], argv[2]);
  nlohmann::ordered_json ready{{"implicit_port", peer.implicit_port()},
                               {"starttls_port", peer.starttls_port()},
                               {"ca_file", peer.ca_file()},
                               {"messages_dir", peer.messages_dir().string()}};
  std::cout << ready.dump() << std::endl;
  testing_support::wait_for_quit_signal(signals);
  return 0;
}
