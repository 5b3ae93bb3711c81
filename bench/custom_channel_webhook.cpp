// The custom channel's webhook server on loopback, bounded in time: GET
// /status and POST messages (against an instant model peer) from a few
// client threads, one request per connection as the server serves them.
// Prints requests per second and the 99th percentile latency.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/services.h"
#include "custom_channel/custom_channel.h"
#include "database/ai_models.h"
#include "database/database.h"
#include "support/model_peer.h"
#include "support/ports.h"
#include "support/quiet_stderr.h"
#include "support/temp_home.h"

namespace {

using Clock = std::chrono::steady_clock;

// One request on a new connection, read until the server closes.
bool round_trip(uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
  std::size_t got = 0;
  char buf[4096];
  for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += std::size_t(n);
  ::close(fd);
  return ok && got > 0;
}

struct Figures {
  double per_second = 0;
  double p99_ms = 0;
  std::size_t failures = 0;
};

Figures load(uint16_t port, const std::string& request, int threads, std::chrono::milliseconds length) {
  std::vector<std::vector<double>> latencies(threads);
  std::atomic<std::size_t> failures{0};
  const auto until = Clock::now() + length;
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&, t] {
      while (Clock::now() < until) {
        const auto start = Clock::now();
        if (!round_trip(port, request)) ++failures;
        latencies[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
  }
  for (auto& c : clients) c.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.per_second = double(all.size()) / std::chrono::duration<double>(length).count();
  f.p99_ms = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.failures = failures;
  return f;
}

}  // namespace

int main() {
  testing_support::TempHome home;
  testing_support::QuietStderr quiet;
  core::Services services;
  core::CurrentServices current{services};
  testing_support::ModelPeer peer;
  auto opened = database::Database::open();
  if (!opened) return 1;
  auto db = *opened;
  if (!db->add_ai_model(database::AiModelInput{"peer", "openai", peer.base_url(), "sk-bench-0123456789", "peer-model",
                                               0.7, 512})) {
    return 1;
  }
  peer.add_rule("/v1/chat/completions", "", testing_support::PeerReply::with_text("ok"));
  custom_channel::CustomChannelConfig c;
  c.name = "bench";
  c.mode = custom_channel::ChannelMode::http_webhook;
  c.webhook_port = test_support::free_loopback_port();
  if (!custom_channel::start(db, c, services)) return 1;
  const uint16_t port = *c.webhook_port;
  for (int i = 0; i < 200 && !round_trip(port, "GET /status HTTP/1.1\r\n\r\n"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const std::string body = R"({"message":"今天天气怎么样","user_id":"u-1"})";
  const std::string message = "POST /webhook HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const Figures status = load(port, "GET /status HTTP/1.1\r\n\r\n", 8, std::chrono::seconds(3));
  const Figures posts = load(port, message, 4, std::chrono::seconds(3));

  std::printf("\n%-36s %12s %10s %9s\n", "Webhook on loopback (3 s each)", "requests/s", "p99 ms", "failed");
  std::printf("%-36s %12.0f %10.2f %9zu\n", "GET /status, 8 clients", status.per_second, status.p99_ms, status.failures);
  std::printf("%-36s %12.0f %10.2f %9zu\n", "POST message, 4 clients", posts.per_second, posts.p99_ms, posts.failures);
  custom_channel::stop(services);
  custom_channel::wait_for_transports(std::chrono::seconds(10), services);
  services.stop();
  return 0;
}
