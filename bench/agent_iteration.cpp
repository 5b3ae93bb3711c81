// One agent iteration against the loopback peer, which answers at once, set
// beside the peer's own round trip:
//   PeerRoundTrip         the request the first iteration sends, raw HTTP
//   ModelCall             call_openai_with_stats: build, send, read
//   AgentIteration        chat_with_stats answered in its first iteration
//   AgentToolRound        a tool call then the answer (per_iteration: the
//                         wall time of one of its two iterations)
// and a last table with the iteration's own overhead: AgentIteration minus
// PeerRoundTrip (everything the program adds to the wire time), and minus
// ModelCall (the loop's work alone).
#include <benchmark/benchmark.h>

#include "median_reporter.h"
#include "support/quiet_stderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "ai/client.h"
#include "core/http.h"
#include "machine_load.h"
#include "support/model_peer.h"
#include "support/recording_dispatcher.h"

namespace {

using testing_support::ModelPeer;
using testing_support::PeerReply;

constexpr const char* kChat = "/v1/chat/completions";

using testing_support::QuietStderr;

struct Setup {
  ModelPeer peer;
  testing_support::RecordingDispatcher tools{[](const std::string& reply) -> std::optional<std::string> {
    if (reply.starts_with("__TOOL_CALL__:")) return std::string("tool result");
    return std::nullopt;
  }};
  ai::AiClient client{config()};
  std::vector<ai::ChatMessage> conversation{{"user", "今天北京天气怎么样？", std::nullopt}};
  core::http::Client raw = *core::http::Client::build(core::http::ClientOptions(std::chrono::seconds(30)));

  ai::AiConfig config() const {
    ai::AiConfig c;
    c.enabled = true;
    c.api_base_url = peer.base_url();
    c.api_key = "sk-bench-0123456789";
    c.model = "peer-model";
    return c;
  }
  core::http::Request first_request() const {
    core::http::Request r;
    r.method = "POST";
    r.url = peer.base_url() + "/chat/completions";
    r.header("Content-Type", "application/json");
    r.header("Authorization", "Bearer sk-bench-0123456789");
    r.body = ai::build_openai_request_body(client.config, client.build_system_prompt(), conversation,
                                           client.get_tool_definitions());
    return r;
  }
  // The peer keeps every request; forget them now and then.
  void tidy(int64_t i) {
    if (i % 512 == 0) peer.reset();
  }
};

const ai::LogFn kNoLog = [](const database::LogLevel&, std::string_view, std::string_view) {};

void BM_PeerRoundTrip(benchmark::State& state) {
  Setup s;
  auto request = s.first_request();
  int64_t i = 0;
  for (auto _ : state) {
    auto answer = s.raw.send(request);
    if (!answer) state.SkipWithError(answer.error().text.c_str());
    benchmark::DoNotOptimize(answer);
    s.tidy(++i);
  }
}

void BM_ModelCall(benchmark::State& state) {
  Setup s;
  QuietStderr quiet;
  int64_t i = 0;
  for (auto _ : state) {
    auto reply = s.client.call_openai_with_stats(s.conversation);
    if (!reply) state.SkipWithError(reply.error().c_str());
    benchmark::DoNotOptimize(reply);
    s.tidy(++i);
  }
}

void BM_AgentIteration(benchmark::State& state) {
  Setup s;
  QuietStderr quiet;
  int64_t i = 0;
  for (auto _ : state) {
    auto r = s.client.chat_with_stats(s.conversation, kNoLog);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
    s.tidy(++i);
  }
}

void BM_AgentToolRound(benchmark::State& state) {
  Setup s;
  QuietStderr quiet;
  PeerReply call;
  call.tool_calls = {{"web_search", R"({"query":"北京天气"})"}};
  int64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.peer.enqueue(kChat, call);
    state.ResumeTiming();
    auto r = s.client.chat_with_stats(s.conversation, kNoLog);
    if (!r || r->iterations != 2) state.SkipWithError("the run did not take two iterations");
    benchmark::DoNotOptimize(r);
    s.tidy(++i);
  }
  state.counters["per_iteration"] =
      benchmark::Counter(double(state.iterations()) * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The loopback figures move with the load of the machine; the medians of a
// few repetitions keep the differences below meaningful.
BENCHMARK(BM_PeerRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ModelCall)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_AgentIteration)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_AgentToolRound)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench_support::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& m = reporter.micros;
  if (m.count("BM_PeerRoundTrip") && m.count("BM_ModelCall") && m.count("BM_AgentIteration")) {
    double trip = m["BM_PeerRoundTrip"], call = m["BM_ModelCall"], iteration = m["BM_AgentIteration"];
    std::printf("\n%-44s %10s\n", "One agent iteration (wall time)", "us");
    std::printf("%-44s %10.1f\n", "peer round trip", trip);
    std::printf("%-44s %10.1f\n", "agent iteration", iteration);
    std::printf("%-44s %10.1f\n", "own overhead (iteration - round trip)", iteration - trip);
    std::printf("%-44s %10.1f\n", "loop work alone (iteration - model call)", iteration - call);
    bench_support::print_machine_load();
  }
  benchmark::Shutdown();
  return 0;
}
