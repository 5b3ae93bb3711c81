// A downloaded Feishu image turned into its data URL: the Base64 encoding
// of a 10 MB image through the program's one encoder. Target: 1 GB/s or
// better of input bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "core/base64.h"

namespace {

std::string image_bytes(std::size_t n) {
  std::mt19937_64 rng(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

void BM_Base64TenMegabytes(benchmark::State& state) {
  const std::string bytes = image_bytes(10'000'000);
  for (auto _ : state) {
    auto text = core::base64_encode(bytes);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Base64TenMegabytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
