// The one-click setups' reading of a 1 MB run-code reply (extraction and the
// JSON parse, target: under 10 ms for each bridge; the two halves apart, to
// show where the time goes) and the robot's two images drawn and encoded
// (target: under 50 ms together). Each runs ten times; the table gives the
// medians beside the machine's load.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "core/json.h"
#include "dingtalk/bot_images.h"
#include "dingtalk/setup_bridge.h"
#include "feishu/setup_bridge.h"
#include "machine_load.h"
#include "mcp/browser.h"
#include "media/image.h"
#include "median_reporter.h"

namespace {

std::string reply_of(std::size_t bytes) {
  nlohmann::json steps = nlohmann::json::array();
  // An estimate that spares serializing the array to measure it: the step's bytes plus 8 for
  // quotes, separator and escapes. Step 0 is 52 bytes long and counts as 60. The finished reply's
  // real length differs, so the benchmarks report it as a counter.
  std::size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    std::string step = "第 " + std::to_string(i) + " 步: clicked \"保存\" at https://example.com/" + std::to_string(i);
    // The length has to be taken before the next line moves the string away.
    size += step.size() + 8;
    steps.push_back(std::move(step));
  }
  // The object is serialized here and the resulting string again below, so a quote inside a step
  // becomes \" and then \\\". Undoing the outer layer is the extraction, and undoing the inner one
  // is the JSON parse.
  const std::string value = nlohmann::json{{"success", true}, {"steps", steps}}.dump();
  return "### Result\n" + nlohmann::json(value).dump() + "\n### Ran Playwright code\n```js\nawait page.evaluate()\n```\n";
}

// The literal of the "### Result" section decoded: the first half.
void BM_ExtractReply1MB(benchmark::State& state) {
  const std::string reply = reply_of(1024 * 1024);
  for (auto _ : state) {
    auto text = mcp::browser::extract_mcp_run_code_result(reply);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ExtractReply1MB)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

// The script's value parsed: the second half.
void BM_ParseValue1MB(benchmark::State& state) {
  // Extraction is finished before the loop, so the time is the parse alone. The text has lost one
  // layer of escapes and is shorter than the reply, hence its own size counter.
  const std::string text = mcp::browser::extract_mcp_run_code_result(reply_of(1024 * 1024));
  for (auto _ : state) {
    auto value = core::parse_json_value(text);
    benchmark::DoNotOptimize(value);
  }
  state.counters["text_MB"] = static_cast<double>(text.size()) / (1024 * 1024);
}
BENCHMARK(BM_ParseValue1MB)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_DingTalkReply1MB(benchmark::State& state) {
  const std::string reply = reply_of(1024 * 1024);
  std::size_t steps = 0;
  for (auto _ : state) {
    auto value = dingtalk::parse_run_code_reply(reply);
    // An empty result counts as 0 steps, so a failed parse shows in the steps counter instead of
    // passing for a quick one.
    steps = value ? (*value)["steps"].size() : 0;
    benchmark::DoNotOptimize(steps);
  }
  state.counters["reply_MB"] = static_cast<double>(reply.size()) / (1024 * 1024);
  state.counters["steps"] = static_cast<double>(steps);
  // This counter is only displayed; the yes or no comes from the rows table in main, so a changed
  // target must be changed in both places.
  state.counters["target_ms"] = 10;
}
BENCHMARK(BM_DingTalkReply1MB)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_FeishuReply1MB(benchmark::State& state) {
  const std::string reply = reply_of(1024 * 1024);
  std::size_t steps = 0;
  for (auto _ : state) {
    // This bridge's parser takes text already extracted, so both calls are timed together to match
    // the DingTalk benchmark, which hands over the raw reply.
    auto value = feishu::parse_run_code_text(mcp::browser::extract_mcp_run_code_result(reply));
    steps = value ? (*value)["steps"].size() : 0;
    benchmark::DoNotOptimize(steps);
  }
  state.counters["reply_MB"] = static_cast<double>(reply.size()) / (1024 * 1024);
  state.counters["target_ms"] = 10;
}
BENCHMARK(BM_FeishuReply1MB)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

// The slice fallback: words around the object make the whole-text parse
// fail first.
void BM_FeishuSliceFallback1MB(benchmark::State& state) {
  // JSON text cannot begin with "note", so a parse from the left fails within the first letters
  // and adds little to the time of the fallback.
  const std::string text = "note: " + mcp::browser::extract_mcp_run_code_result(reply_of(1024 * 1024)) + " done";
  for (auto _ : state) {
    auto value = feishu::parse_run_code_text(text);
    benchmark::DoNotOptimize(value);
  }
  state.counters["target_ms"] = 10;
}
BENCHMARK(BM_FeishuSliceFallback1MB)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_BotImagesInMemory(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto icon = media::image::encode_png(dingtalk::simple_icon_image());
    auto preview = media::image::encode_png(dingtalk::simple_preview_image());
    // An image that failed to encode adds 0, so png_KB drops where reading an empty result would
    // be undefined.
    bytes = (icon ? icon->size() : 0) + (preview ? preview->size() : 0);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["png_KB"] = static_cast<double>(bytes) / 1024;
  state.counters["target_ms"] = 50;
}
BENCHMARK(BM_BotImagesInMemory)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_BotImagesToFiles(benchmark::State& state) {
  // The process id keeps two simultaneous runs from writing into, or removing, each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("bench-bot-images-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    // Both files are made in one iteration because the 50 ms target covers the pair. Creating and
    // removing the directory stay outside the timing.
    benchmark::DoNotOptimize(dingtalk::generate_simple_icon(dir / "bot_icon.png"));
    benchmark::DoNotOptimize(dingtalk::generate_simple_preview(dir / "bot_preview.png"));
  }
  std::filesystem::remove_all(dir);
  state.counters["target_ms"] = 50;
}
BENCHMARK(BM_BotImagesToFiles)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize takes the flags it knows out of argv; whatever is left is reported and ends the
  // program before anything runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Passed in place of the default display reporter, it must outlive the run because the table
  // below reads the medians from it.
  bench_support::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The halves have no target of their own (0).
  const struct {
    // The name must equal the benchmark function's name, since it is the key looked up in the
    // reporter; a renamed function would silently lose its row.
    const char* name;
    double target_ms;
  } rows[] = {{"BM_ExtractReply1MB", 0},       {"BM_ParseValue1MB", 0},
              {"BM_DingTalkReply1MB", 10},     {"BM_FeishuReply1MB", 10},
              {"BM_FeishuSliceFallback1MB", 10}, {"BM_BotImagesInMemory", 50},
              {"BM_BotImagesToFiles", 50}};
  std::printf("\n%-28s %10s %10s %10s %5s\n", "Benchmark (median)", "time ms", "CPU ms", "target ms", "met");
  for (const auto& row : rows) {
    auto it = reporter.micros.find(row.name);
    // A benchmark left out by a filter flag has no entry and so gets no row.
    if (it == reporter.micros.end()) continue;
    const double cpu = reporter.cpu_micros[row.name];
    if (row.target_ms > 0) {
      // Wall time decides, not CPU time, and the comparison is strict: a median of exactly 10 ms
      // against a target of 10 prints "no". The answer is only printed and does not alter the exit
      // status.
      std::printf("%-28s %10.2f %10.2f %10.0f %5s\n", row.name, it->second, cpu, row.target_ms,
                  it->second < row.target_ms ? "yes" : "no");
    } else {
      std::printf("%-28s %10.2f %10.2f %10s %5s\n", row.name, it->second, cpu, "-", "-");
    }
  }
  bench_support::print_machine_load();
  benchmark::Shutdown();
  return 0;
}
