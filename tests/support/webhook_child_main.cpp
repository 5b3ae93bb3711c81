// The custom channel's webhook server alone in a process, for the tests of
// what a crowd of clients can do to it: lowers the soft open-file limit,
// shortens the request deadline, starts the server and prints "ready";
// ends when standard input closes.
//
//   webhook_child <port> <soft open-file limit> <request deadline in ms>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/channel_limits.h"
#include "custom_channel/custom_channel.h"
#include "database/database.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::strtoul(argv[2], nullptr, 10);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  auto limits = core::channel_limits();
  limits.webhook_read = std::chrono::milliseconds(std::strtol(argv[3], nullptr, 10));
  core::set_channel_limits(limits);

  auto db = database::Database::open();
  if (!db) return 2;
  custom_channel::CustomChannelConfig config;
  config.name = "hook";
  config.mode = custom_channel::ChannelMode::http_webhook;
  config.webhook_port = static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 10));
  if (!custom_channel::start(*db, config)) return 2;
  // The status says connected from the start on; a connection that is
  // taken says the listener is up.
  bool listening = false;
  for (int i = 0; i < 1000 && !listening; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(*config.webhook_port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    ::close(fd);
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!listening) return 3;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, -1) < 0 && errno != EINTR) break;
    char byte;
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
  std::_Exit(0);
}
