// The brain's web search over large browser replies: cleaning a 2 MB page
// snapshot (target: under 10 ms) and unwrapping a 1 MB run-code reply.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "brain_thinking/brain_thinking.h"
#include "mcp/browser.h"

namespace {

// An outline of about 2 MB: result blocks of headings, links, paragraphs
// and generic lines, with a banner and a notice now and then.
std::string snapshot_of(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    if (i % 50 == 0) out += "- banner:\n  - link \"首页\" [ref=e1]\n  - navigation:\n- main:\n";
    out += "  - heading \"第 " + std::to_string(i) + " 条结果的标题\" [level=2] [ref=e" + std::to_string(i) + "]\n";
    out += "  - link \"https://example.com/page/" + std::to_string(i) + "\" [ref=f" + std::to_string(i) + "]\n";
    out += "  - paragraph: 这一段是搜索结果的摘要文字，讲到主题的一些细节和最新进展。\n";
    out += "  - generic [ref=g" + std::to_string(i) + "]: text: 附加的说明\n";
    if (i % 40 == 0) out += "  - text: 本站使用 Cookie\n  - text: 被跳过\n- region:\n";
  }
  return out;
}

void BM_CleanSnapshot2MB(benchmark::State& state) {
  const std::string snapshot = snapshot_of(2 * 1024 * 1024);
  std::size_t out = 0;
  for (auto _ : state) {
    const std::string cleaned = brain_thinking::BrainThinker::clean_search_snapshot(snapshot);
    out = cleaned.size();
    benchmark::DoNotOptimize(cleaned.data());
  }
  state.counters["input_MB"] = static_cast<double>(snapshot.size()) / (1024 * 1024);
  state.counters["output_B"] = static_cast<double>(out);
  state.counters["target_ms"] = 10;
}
BENCHMARK(BM_CleanSnapshot2MB)->Unit(benchmark::kMillisecond);

void BM_ExtractRunCodeResult1MB(benchmark::State& state) {
  std::string value = "[";
  for (int i = 0; value.size() < 1024 * 1024; ++i) {
    if (i) value += ",";
    value += "{\"title\":\"第 " + std::to_string(i) + " 条\",\"url\":\"https://example.com/" + std::to_string(i) + "\"}";
  }
  value += "]";
  const std::string reply =
      "### Result\n" + nlohmann::json(value).dump() + "\n### Ran Playwright code\n```js\nawait page.evaluate()\n```\n";
  std::size_t out = 0;
  for (auto _ : state) {
    const std::string inner = mcp::browser::extract_mcp_run_code_result(reply);
    out = inner.size();
    benchmark::DoNotOptimize(inner.data());
  }
  state.counters["reply_MB"] = static_cast<double>(reply.size()) / (1024 * 1024);
  state.counters["value_MB"] = static_cast<double>(out) / (1024 * 1024);
}
BENCHMARK(BM_ExtractRunCodeResult1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
