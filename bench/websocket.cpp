// Round trips of the WebSocket client against the loopback fixture server,
// which echoes every message: one text message out and its echo back, at
// a few sizes, plain and over TLS.
#include <utility>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>

#include "core/asio_runtime.h"
#include "core/websocket.h"
#include "support/web_fixture.h"

namespace {

namespace asio = boost::asio;
using core::websocket::Socket;
using testing_support::WebFixture;
using testing_support::WsFrame;
using testing_support::WsScript;

// Sends `rounds` messages one after another, each after the echo of the last.
asio::awaitable<bool> round_trips(Socket& s, const std::string& message, int64_t rounds) {
  for (int64_t i = 0; i < rounds; ++i) {
    if (!co_await s.send_text(message)) co_return false;
    auto echo = co_await s.receive();
    if (!echo || echo->data.size() != message.size()) co_return false;
  }
  co_return true;
}

void BM_RoundTrip(benchmark::State& state, bool tls) {
  WebFixture::Options options;
  options.tls = tls;
  WebFixture site(options);
  WsScript echo;
  echo.respond = [](const WsFrame& f) { return std::vector<WsFrame>{f}; };
  site.ws_route("/echo", echo);
  core::websocket::Options client;
  if (tls) client.ca_file = testing_support::TestCa::shared().ca_file();
  const std::string url = (tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(site.port()) + "/echo";
  auto opened = asio::co_spawn(core::io_context(), Socket::connect(url, client), asio::use_future).get();
  if (!opened) {
    state.SkipWithError(opened.error().text.c_str());
    return;
  }
  const std::string message(static_cast<std::size_t>(state.range(0)), 'm');
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    // Batches of 50 keep the cost of waiting from the benchmark thread out.
    const auto began = std::chrono::steady_clock::now();
    if (!asio::co_spawn(core::io_context(), round_trips(*opened, message, 50), asio::use_future).get()) {
      state.SkipWithError("a round trip failed");
      return;
    }
    spent += std::chrono::steady_clock::now() - began;
  }
  state.counters["round_trip_us"] =
      std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(state.iterations() * 50);
}

BENCHMARK_CAPTURE(BM_RoundTrip, ws, false)->Arg(16)->Arg(1024)->Arg(64 * 1024)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RoundTrip, wss, true)->Arg(16)->Arg(1024)->Arg(64 * 1024)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
