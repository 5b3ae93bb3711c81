// Building model request bodies: a long conversation (10,000 messages) and
// a message with 20 one-megabyte images, in both wire formats, plus the
// context budget over the long conversation.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ai/client.h"

namespace {

// Even indexes become user messages and odd ones assistant messages, so the roles alternate from
// message 0 (user) to 9999 (assistant). The quotes and the line break in each text make the body
// builders do real JSON escaping.
std::vector<ai::ChatMessage> long_conversation() {
  std::vector<ai::ChatMessage> out;
  out.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    out.push_back({i % 2 ? "assistant" : "user",
                   "第 " + std::to_string(i) + " 条消息: the quick brown fox jumps over the lazy dog, "
                   "\"quoted\" and a line break\nto escape.",
                   std::nullopt});
  }
  return out;
}

// One user message whose 20 images are equal strings: a 22-byte prefix plus 1,048,576 letters, so
// about 21 MB of image text in all.
std::vector<ai::ChatMessage> image_message() {
  std::string image = "data:image/png;base64," + std::string(1 << 20, 'A');
  return {{"user", "describe these", std::vector<std::string>(20, image)}};
}

// Counts message texts and image strings only. Roles, tools, the system prompt and JSON
// punctuation are left out, so the throughput derived from it is input consumed, not body
// produced.
std::size_t bytes_of(const std::vector<ai::ChatMessage>& messages) {
  std::size_t n = 0;
  for (const auto& m : messages) {
    n += m.content.size();
    if (m.images) {
      for (const auto& i : *m.images) n += i.size();
    }
  }
  return n;
}

// `make` runs once, before the timed loop, so building the conversation costs nothing in the
// result. The copy inside the loop is timed, and with the image message that means some 21 MB per
// iteration.
void BM_OpenAiBody(benchmark::State& state, std::vector<ai::ChatMessage> (*make)()) {
  ai::AiConfig config;
  const auto messages = make();
  const core::Json tools = core::Json::array();
  for (auto _ : state) {
    auto copy = messages;  // the calls take their conversation over
    benchmark::DoNotOptimize(ai::build_openai_request_body(config, config.system_prompt, std::move(copy), tools));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes_of(messages)));
  state.counters["messages"] = double(messages.size());
}

void BM_ClaudeBody(benchmark::State& state, std::vector<ai::ChatMessage> (*make)()) {
  ai::AiConfig config;
  const auto messages = make();
  for (auto _ : state) {
    auto copy = messages;
    benchmark::DoNotOptimize(ai::build_claude_request_body(config, config.system_prompt, std::move(copy), true));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes_of(messages)));
  state.counters["messages"] = double(messages.size());
}

void BM_ContextBudget(benchmark::State& state) {
  const auto messages = long_conversation();
  // The budget's diagnostic lines would flood the table.
  std::fflush(stderr);
  // Keeps a second descriptor for the real stderr, since dup2 below replaces descriptor 2 for the
  // whole process.
  int saved = dup(2);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 2);
  for (auto _ : state) {
    auto copy = messages;
    benchmark::DoNotOptimize(ai::apply_context_budget("system", std::move(copy)));
  }
  // Flushed while descriptor 2 still points at /dev/null; text still buffered after the restore
  // would land in the table.
  std::fflush(stderr);
  dup2(saved, 2);
  close(null);
  close(saved);
  state.counters["messages"] = double(messages.size());
}

BENCHMARK_CAPTURE(BM_OpenAiBody, conversation_10000, &long_conversation)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenAiBody, images_20x1MB, &image_message)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClaudeBody, conversation_10000, &long_conversation)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClaudeBody, images_20x1MB, &image_message)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContextBudget)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
