// The Feishu long connection's read loop against the loopback Feishu peer,
// with a handler that does nothing:
//   ReadLoopFrames      batches of 1,000 event frames pushed by the peer,
//                       each decoded, dispatched, handed to the blocking
//                       pool and back, acknowledged through the queue and
//                       the writer (target: at least 10,000 frames/s)
//   EchoFrames          the same batches through a client that only sends
//                       every message back: the peer's and the socket's share
//   EventToAck          one event frame from the peer to its acknowledgement
//   EchoRoundTrip       one message from the peer to its echo
// and a table of both, with the connection's own share (the difference).
#include <utility>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "machine_load.h"
#include "median_reporter.h"
#include "core/asio_runtime.h"
#include "core/endpoints.h"
#include "core/services.h"
#include "core/websocket.h"
#include "feishu/feishu_frame.h"
#include "feishu_event_frame.h"
#include "feishu/feishu_ws.h"
#include "support/endpoint_env.h"
#include "support/feishu_peer.h"
#include "support/quiet_stderr.h"
#include "support/temp_home.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::FeishuPeer;
using testing_support::WsFrame;

constexpr int kBatch = 1000;

std::string event_frame(uint64_t seq) {
  return bench_support::feishu_event_frame(
      seq, R"({"schema":"2.0","header":{"event_id":"ev","event_type":"im.message.receive_v1"},"event":{}})");
}

// The peer and its one open connection, either to the manager or to an
// echoing client.
struct Link {
  testing_support::TempHome home;
  core::Services services;
  core::CurrentServices current{services};
  FeishuPeer peer;
  testing_support::ScopedEnv env;
  std::unique_ptr<feishu::FeishuWSManager> manager;
  std::atomic<uint64_t> handled{0};
  const std::string frame = event_frame(1);
  bool ok = false;

  explicit Link(bool echo) {
    env.no_proxy().endpoint(core::kFeishuApi, peer.origin());
    peer.fixture().ws_route(FeishuPeer::kWsPath, testing_support::WsScript());
    if (echo) {
      asio::co_spawn(core::io_context(), echo_client(peer.ws_url()), asio::detached);
    } else {
      feishu::FeishuWSManager::Options o;
      o.handler = [this](const std::string&, const feishu::FeishuConfig&, const database::DbHandle&,
                         feishu::SharedStatus&, core::SeenIds&) { ++handled; };
      manager = std::make_unique<feishu::FeishuWSManager>(std::move(o));
      manager->start(feishu::FeishuConfig{"cli_bench", "bench-secret", std::nullopt, std::nullopt}, nullptr);
    }
    // The first ping, or the echo's hello, shows the link is up.
    ok = peer.fixture().wait_for_ws_open(1, 10s) && peer.fixture().wait_for_ws_frames(1, 10s);
  }
  ~Link() {
    if (manager) manager->shutdown();
    peer.fixture().ws_drop(FeishuPeer::kWsPath);
    peer.fixture().wait_for_ws_open(0, 5s);
    manager.reset();
  }

  static asio::awaitable<void> echo_client(std::string url) {
    auto opened = co_await core::websocket::Socket::connect(url);
    if (!opened) co_return;
    (void)co_await opened->send_binary("hello");
    for (;;) {
      auto got = co_await opened->receive();
      if (!got) co_return;
      using Kind = core::websocket::Received::Kind;
      if (got->kind == Kind::ended || got->kind == Kind::error || got->kind == Kind::close) co_return;
      if (got->kind != Kind::binary) continue;
      if (!co_await opened->send_binary(std::move(got->data))) co_return;
    }
  }

  // Sends n frames and waits for n answers; false when they did not come.
  bool batch(int n) {
    peer.fixture().reset();
    for (int i = 0; i < n; ++i) peer.fixture().ws_send(FeishuPeer::kWsPath, WsFrame::binary(frame));
    return peer.fixture().wait_for_ws_frames(static_cast<std::size_t>(n), 30s);
  }
};

void frames(benchmark::State& state, bool echo) {
  testing_support::QuietStderr quiet;
  Link link(echo);
  if (!link.ok) return state.SkipWithError("the link did not come up");
  for (auto _ : state) {
    if (!link.batch(kBatch)) return state.SkipWithError("answers missing");
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(double(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
  if (!echo && link.handled.load() < state.iterations() * uint64_t(kBatch)) state.SkipWithError("events unhandled");
}

void one(benchmark::State& state, bool echo) {
  testing_support::QuietStderr quiet;
  Link link(echo);
  if (!link.ok) return state.SkipWithError("the link did not come up");
  for (auto _ : state) {
    if (!link.batch(1)) return state.SkipWithError("no answer");
  }
}

void BM_ReadLoopFrames(benchmark::State& state) { frames(state, false); }
void BM_EchoFrames(benchmark::State& state) { frames(state, true); }
void BM_EventToAck(benchmark::State& state) { one(state, false); }
void BM_EchoRoundTrip(benchmark::State& state) { one(state, true); }

// Loopback figures move with the machine's load; medians of a few runs.
BENCHMARK(BM_ReadLoopFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_EchoFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_EventToAck)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_EchoRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench_support::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& m = reporter.micros;
  if (m.count("BM_ReadLoopFrames") && m.count("BM_EchoFrames")) {
    // Milliseconds per batch of kBatch frames.
    const double loop = m["BM_ReadLoopFrames"], echo = m["BM_EchoFrames"];
    std::printf("\n%-48s %12s %12s\n", "Frames through the read loop (no-op handler)", "frames/s", "us/frame");
    std::printf("%-48s %12.0f %12.2f\n", "read loop (target >= 10000 frames/s)", kBatch * 1000.0 / loop, loop * 1000.0 / kBatch);
    std::printf("%-48s %12.0f %12.2f\n", "echo client (peer and socket)", kBatch * 1000.0 / echo, echo * 1000.0 / kBatch);
    std::printf("%-48s %12s %12.2f\n", "the connection's own share", "", (loop - echo) * 1000.0 / kBatch);
  }
  if (m.count("BM_EventToAck") && m.count("BM_EchoRoundTrip")) {
    const double ack = m["BM_EventToAck"], echo = m["BM_EchoRoundTrip"];
    std::printf("\n%-48s %12s\n", "An event frame to its acknowledgement", "us");
    std::printf("%-48s %12.1f\n", "peer -> read loop -> handler -> writer -> peer", ack);
    std::printf("%-48s %12.1f\n", "peer -> echo client -> peer", echo);
    std::printf("%-48s %12.1f\n", "arrival to acknowledgement (the difference)", ack - echo);
  }
  bench_support::print_machine_load();
  benchmark::Shutdown();
  return 0;
}
