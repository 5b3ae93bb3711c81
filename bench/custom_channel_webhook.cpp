// The custom channel's webhook server on loopback, bounded in time: GET
// /status under wrk (64 connections), GET /status and POST messages
// (against an instant model peer) from a few client threads, one request
// per connection as the server serves them, and the memory that 1,000
// silent connections hold until the read limit closes them; then a burst of
// 1,000 messages at once, with the turns bounded and without a bound, and
// the wait of a pooled job meanwhile.
// Prints requests per second, the 99th percentile latency and the memory.
// Usage: bench_custom_channel_webhook [wrk seconds] [silent read limit ms]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/channel_limits.h"
#include "core/process.h"
#include "core/runtime.h"
#include "core/services.h"
#include "custom_channel/custom_channel.h"
#include "database/ai_models.h"
#include "database/database.h"
#include "machine_load.h"
#include "support/model_peer.h"
#include "support/ports.h"
#include "support/quiet_stderr.h"
#include "support/temp_home.h"

namespace {

using Clock = std::chrono::steady_clock;

// One request on a new connection, read until the server closes.
bool round_trip(uint16_t port, const std::string& request) {
  const int fd = test_support::connect_loopback(port);
  if (fd < 0) return false;
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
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

struct WrkFigures {
  std::string error;  // empty when wrk ran
  double per_second = 0;
  std::string p99;    // as wrk prints it ("1.23ms")
  std::string errors;  // wrk's socket and non-2xx lines, when any
};

// wrk keeps its connections alive; the server closes each after its answer,
// so every request of wrk is also a new connection.
WrkFigures run_wrk(uint16_t port, int connections, std::chrono::seconds length) {
  WrkFigures f;
  core::process::Command cmd;
  cmd.env = core::process::current_environment();
  cmd.argv = {"wrk", "-t2", "-c" + std::to_string(connections), "-d" + std::to_string(length.count()) + "s",
              "--latency", "http://127.0.0.1:" + std::to_string(port) + "/status"};
  core::process::RunOptions options;
  options.deadline = length + std::chrono::seconds(30);
  auto run = core::process::run(cmd, options);
  if (!run) {
    f.error = "wrk did not start: " + run.error();
    return f;
  }
  if (run->timed_out || !run->status.success()) {
    f.error = "wrk failed: " + run->err.bytes.substr(0, 200);
    return f;
  }
  std::istringstream lines(run->out.bytes);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find_first_not_of(' ');
    if (at == std::string::npos) continue;
    line.erase(0, at);
    if (line.starts_with("Requests/sec:")) f.per_second = std::atof(line.c_str() + 13);
    if (line.starts_with("99%")) f.p99 = line.substr(line.find_first_not_of(' ', 3));
    if (line.starts_with("Socket errors") || line.starts_with("Non-2xx")) f.errors += (f.errors.empty() ? "" : "; ") + line;
  }
  return f;
}

// Resident memory of this process (server and clients share it), in KiB.
long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, pages = 0;
  statm >> size >> pages;
  return pages * (::sysconf(_SC_PAGESIZE) / 1024);
}

struct SilentFigures {
  long before_kib = 0, held_kib = 0, after_kib = 0;
  std::size_t opened = 0, closed_by_server = 0;
  double closed_after_s = 0;
};

// Opens `count` connections that never send a byte and waits until the
// server has closed them all (or the limit and a margin have passed).
SilentFigures silent_connections(uint16_t port, std::size_t count, std::chrono::milliseconds limit) {
  SilentFigures f;
  f.before_kib = resident_kib();
  std::vector<pollfd> fds;
  const auto opened_at = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = test_support::connect_loopback(port);
    if (fd < 0) break;
    fds.push_back({fd, POLLIN, 0});
  }
  f.opened = fds.size();
  // Long enough for the server to accept them all, well inside the limit.
  std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(limit / 2, std::chrono::milliseconds(500)));
  f.held_kib = resident_kib();
  const auto until = opened_at + limit + std::chrono::seconds(10);
  std::size_t open = fds.size();
  while (open > 0 && Clock::now() < until) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (auto& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char byte;
      if (::recv(p.fd, &byte, 1, 0) <= 0) {
        ::close(p.fd);
        p.fd = -1;
        --open;
        ++f.closed_by_server;
      }
    }
  }
  f.closed_after_s = std::chrono::duration<double>(Clock::now() - opened_at).count();
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  // Give the server's tasks a moment to release what they held, and hand
  // the allocator's free pages back so the figure shows what is still used.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::malloc_trim(0);
  f.after_kib = resident_kib();
  return f;
}

int threads_now() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

struct BurstFigures {
  std::size_t answered = 0;
  double median_ms = 0, last_ms = 0;
  int threads_before = 0, threads_peak = 0;
  double pooled_ms = 0;  // the slowest of the pooled jobs sent during the burst
};

// `count` messages sent at once from one thread (their sockets under one
// poll), so the process's thread count is the server's.
BurstFigures burst(uint16_t port, const std::string& request, std::size_t count) {
  BurstFigures f;
  f.threads_before = threads_now();
  std::vector<pollfd> fds;
  std::vector<Clock::time_point> sent;
  std::vector<double> took;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = test_support::connect_loopback(port);
    if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    fds.push_back({fd, POLLIN, 0});
    sent.push_back(Clock::now());
  }
  std::atomic<bool> done{false};
  std::thread prober([&] {
    while (!done) {
      const auto asked = Clock::now();
      core::blocking([] { return 0; }).wait();
      f.pooled_ms = std::max(f.pooled_ms, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
      f.threads_peak = std::max(f.threads_peak, threads_now() - 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::size_t open = fds.size();
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (open > 0 && Clock::now() < until) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      auto& p = fds[i];
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
      if (n > 0) continue;
      ::close(p.fd);
      p.fd = -1;
      --open;
      ++f.answered;
      took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent[i]).count());
    }
  }
  done = true;
  prober.join();
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  std::sort(took.begin(), took.end());
  if (!took.empty()) f.median_ms = took[took.size() / 2];
  f.last_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return f;
}

// A webhook of its own services set, so that its queue of turns is made
// with `turns` places.
BurstFigures burst_with(const database::DbHandle& db, std::size_t turns, const std::string& request) {
  core::Services services;
  core::CurrentServices current{services};
  auto limits = core::channel_limits();
  limits.turns_at_once = turns;
  core::set_channel_limits(limits);
  custom_channel::CustomChannelConfig c;
  c.name = "burst";
  c.mode = custom_channel::ChannelMode::http_webhook;
  c.webhook_port = test_support::free_loopback_port();
  if (!custom_channel::start(db, c, services)) return {};
  for (int i = 0; i < 200 && !round_trip(*c.webhook_port, "GET /status HTTP/1.1\r\n\r\n"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  BurstFigures f = burst(*c.webhook_port, request, 1000);
  custom_channel::stop(services);
  custom_channel::wait_for_transports(std::chrono::seconds(10), services);
  services.stop();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds wrk_length{argc > 1 ? std::atoi(argv[1]) : 10};
  const std::chrono::milliseconds silent_limit{argc > 2 ? std::atoi(argv[2]) : 2000};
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

  const WrkFigures wrk = run_wrk(port, 64, wrk_length);
  std::printf("\n%-36s %12s %10s  %s\n", "wrk on loopback", "requests/s", "p99", "errors");
  if (wrk.error.empty()) {
    std::printf("%-36s %12.0f %10s  %s\n", ("GET /status, 64 conns, " + std::to_string(wrk_length.count()) + " s").c_str(),
                wrk.per_second, wrk.p99.c_str(), wrk.errors.empty() ? "none" : wrk.errors.c_str());
    std::printf("(wrk counts the server's close after each answer as a read error: one request per connection)\n");
  } else {
    std::printf("%-36s %s\n", "GET /status, 64 conns", wrk.error.c_str());
  }

  auto limits = core::channel_limits();
  limits.webhook_read = silent_limit;
  core::set_channel_limits(limits);
  const SilentFigures silent = silent_connections(port, 1000, silent_limit);
  std::printf("\n%-36s %10s %10s %10s %8s %10s\n", "1,000 silent connections", "before MiB", "held MiB", "after MiB",
              "closed", "closed at");
  std::printf("%-36s %10.1f %10.1f %10.1f %8zu %9.1fs\n",
              ("read limit " + std::to_string(silent_limit.count()) + " ms, " + std::to_string(silent.opened) + " opened")
                  .c_str(),
              silent.before_kib / 1024.0, silent.held_kib / 1024.0, silent.after_kib / 1024.0, silent.closed_by_server,
              silent.closed_after_s);

  custom_channel::stop(services);
  custom_channel::wait_for_transports(std::chrono::seconds(10), services);

  std::printf("\n%-36s %9s %11s %10s %9s %9s %11s\n", "1,000 messages at once", "answered", "median ms",
              "all ms", "threads", "peak", "pooled ms");
  const std::size_t bounds[] = {core::ChannelLimits{}.turns_at_once, 1000000};
  for (std::size_t turns : bounds) {
    const BurstFigures b = burst_with(db, turns, message);
    const std::string label = turns >= 1000000 ? "turns unbounded" : "turns " + std::to_string(turns) + " at once";
    std::printf("%-36s %9zu %11.1f %10.1f %9d %9d %11.1f\n", label.c_str(), b.answered, b.median_ms, b.last_ms,
                b.threads_before, b.threads_peak, b.pooled_ms);
  }
  std::printf("(threads: the process before the burst and at its peak; pooled: the slowest wait of a pooled job)\n");
  bench_support::print_machine_load();
  services.stop();
  return 0;
}
