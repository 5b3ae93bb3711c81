// MCP traffic through the manager against real child processes:
//   EchoRoundTrip    call_mcp_tool of "echo" on the npm reference server, each
//                    call timed for the median and 99th percentile; beside
//                    it the manager's call on the calling thread
//   BigResult        reading and parsing a 5 MB one-line tools/call answer
//   EverythingStart  spawn, handshake and the three lists of the reference
//                    server
// and a last table setting the echo round trip beside the official
// TypeScript SDK client calling the same server build over stdio.
//
//   bench_mcp [--calls=N] [benchmark flags]   N timed SDK calls (default 2000)
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/process.h"
#include "database/database.h"
#include "mcp/mcp.h"
#include "support/quiet_stderr.h"

namespace {

namespace fs = std::filesystem;
namespace proc = core::process;
using namespace std::chrono_literals;

const fs::path kSource = SORVANE_SOURCE_DIR;
const fs::path kPeers = kSource / "tests/peers";
const std::string kEverything = (kPeers / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string();
const std::string kScripted = (kSource / "tests/support/mcp/scripted_server.mjs").string();
constexpr std::size_t k5MB = 5u << 20;

Status start(const std::string& name, const std::string& args) {
  auto guard = mcp::lock_mcp_manager();
  if (!guard) return fail(guard.error());
  return (*guard)->start_server({.name = name, .server_type = "stdio", .command = "node", .args = args}, std::nullopt);
}

struct Spread {
  double median = 0, p99 = 0;
};
Spread spread(std::vector<double> us) {
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, std::size_t(q * double(us.size())))]; };
  return {at(0.5), at(0.99)};
}

// Every timed call of the last run of each echo benchmark.
std::vector<double> echo_us[2];

// arg 0: call_mcp_tool, which runs each call on a thread of its own;
// arg 1: the manager's call_tool on the calling thread, to show that cost.
void EchoRoundTrip(benchmark::State& state) {
  testing_support::QuietStderr quiet;
  if (auto s = start("everything", "'" + kEverything + "'"); !s) return state.SkipWithError(s.error().c_str());
  const bool own_thread = state.range(0) == 0;
  const core::Json args{{"message", "hi"}};
  auto call = [&]() -> Result<std::string> {
    if (own_thread) return mcp::call_mcp_tool("everything", "echo", args);
    auto guard = mcp::lock_mcp_manager();
    if (!guard) return fail(guard.error());
    return (*guard)->call_tool("everything", "echo", args);
  };
  for (int k = 0; k < 50; ++k) (void)call();  // warm up node's JIT
  auto& us = echo_us[own_thread ? 0 : 1];
  us.clear();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = call();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!r || *r != "Echo: hi") {
      state.SkipWithError(r ? ("unexpected answer: " + *r).c_str() : r.error().c_str());
      break;
    }
  }
  Spread s = spread(us);
  state.counters["median_us"] = s.median;
  state.counters["p99_us"] = s.p99;
  mcp::stop_all_mcp_servers();
}
BENCHMARK(EchoRoundTrip)->ArgName("calling_thread")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime()
    ->Iterations(2000);

void BigResult(benchmark::State& state) {
  testing_support::QuietStderr quiet;
  if (auto s = start("big", "'" + kScripted + "' big"); !s) return state.SkipWithError(s.error().c_str());
  for (auto _ : state) {
    auto r = mcp::call_mcp_tool("big", "echo", core::Json::object());
    if (!r || r->size() != k5MB) {
      state.SkipWithError("wrong answer");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k5MB));
  mcp::stop_all_mcp_servers();
}
BENCHMARK(BigResult)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void EverythingStart(benchmark::State& state) {
  testing_support::QuietStderr quiet;
  for (auto _ : state) {
    if (auto s = start("everything", "'" + kEverything + "'"); !s) {
      state.SkipWithError(s.error().c_str());
      break;
    }
    state.PauseTiming();
    mcp::stop_all_mcp_servers();
    state.ResumeTiming();
  }
}
BENCHMARK(EverythingStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The official client's timings from the peers' script, one line per call.
Result<std::vector<double>> sdk_echo_us(int calls) {
  proc::Command c{{"node", (kPeers / "sdk_echo_timing.mjs").string(), kEverything, std::to_string(calls), "50"},
                  proc::current_environment(),
                  {}};
  proc::RunOptions o;
  o.deadline = 10min;
  auto r = proc::run(c, o);
  if (!r) return fail(r.error());
  if (!r->status.success()) return fail("the SDK timing script failed: " + r->err.bytes);
  std::vector<double> us;
  std::istringstream in(r->out.bytes);
  for (double v; in >> v;) us.push_back(v);
  return us;
}

int take_calls_flag(int& argc, char** argv) {
  int calls = 2000;
  for (int k = 1; k < argc; ++k) {
    if (std::strncmp(argv[k], "--calls=", 8) == 0) {
      calls = std::max(1, std::atoi(argv[k] + 8));
      std::copy(argv + k + 1, argv + argc, argv + k);
      --argc;
      break;
    }
  }
  return calls;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = take_calls_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (!echo_us[0].empty()) {
    auto sdk = sdk_echo_us(calls);
    Spread ours = spread(echo_us[0]);
    auto row = [](const char* label, std::size_t n, Spread s) {
      std::printf("%-44s %8zu %12.1f %12.1f\n", label, n, s.median, s.p99);
    };
    std::printf("\n%-44s %8s %12s %12s\n", "tools/call echo on server-everything", "calls", "median us", "p99 us");
    row("call_mcp_tool", echo_us[0].size(), ours);
    if (!echo_us[1].empty()) row("manager call_tool on the calling thread", echo_us[1].size(), spread(echo_us[1]));
    if (sdk) {
      Spread theirs = spread(*sdk);
      row("official TypeScript SDK client", sdk->size(), theirs);
      if (theirs.median > 0 && theirs.p99 > 0) {
        std::printf("%-44s %8s %12.2f %12.2f\n", "ratio (call_mcp_tool / SDK)", "", ours.median / theirs.median,
                    ours.p99 / theirs.p99);
      }
    } else {
      std::printf("official TypeScript SDK client: %s\n", sdk.error().c_str());
    }
  }
  benchmark::Shutdown();
  return 0;
}
