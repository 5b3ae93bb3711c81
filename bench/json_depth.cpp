// Reading deeply nested JSON text through the router: time and the peak of
// heap bytes in use while it runs, against the size of the text. Accepted
// depths (up to 512) and refused ones (513, 100,000) should both stay within
// a small multiple of the input.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "lib/router.h"

namespace {

std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void note_alloc(std::size_t n) {
  long long now = g_live.fetch_add(static_cast<long long>(n)) + static_cast<long long>(n);
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// Each block carries its size in front so the free can subtract it.
void* operator new(std::size_t n) {
  auto* p = static_cast<std::size_t*>(std::malloc(n + sizeof(std::max_align_t)));
  if (!p) throw std::bad_alloc();
  *p = n;
  note_alloc(n);
  return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}
// The block's start lies before p; the compiler cannot see that it came from malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (!p) return;
  auto* base = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
  g_live.fetch_sub(static_cast<long long>(*base));
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

std::string nested_args(std::size_t depth) {
  return "{\"v\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

void BM_NestedArguments(benchmark::State& state) {
  commands::CommandTable table;
  table.add("take", commands::Kind::sync,
            commands::handler([](const core::Json&) {}, commands::arg<core::Json>("v")));
  lib::Router router(std::move(table));
  const std::string text = nested_args(static_cast<std::size_t>(state.range(0)));
  long long worst = 0;
  for (auto _ : state) {
    const long long base = g_live.load();
    g_peak = base;
    router.handle("take", text, [](commands::Answer a) { benchmark::DoNotOptimize(a); });
    worst = std::max(worst, g_peak.load() - base);
  }
  state.counters["input_bytes"] = static_cast<double>(text.size());
  state.counters["peak_heap_bytes"] = static_cast<double>(worst);
  state.counters["peak_per_input_byte"] = static_cast<double>(worst) / static_cast<double>(text.size());
}
BENCHMARK(BM_NestedArguments)->Arg(64)->Arg(511)->Arg(512)->Arg(513)->Arg(20000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
