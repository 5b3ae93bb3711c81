// Keyword search over 100,000 memories: a two-word query, limit 20. The
// memories are sentences of 8 to 24 words drawn from a 20,000-word
// vocabulary with a Zipf-like spread, so a few words are in most memories
// and most words are in few; the queries pair words of chosen frequency.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "database/database.h"
#include "support/temp_home.h"

namespace {

constexpr int kMemories = 100'000;
constexpr int kVocabulary = 20'000;

std::string word(int rank) {
  static const char* syllables[] = {"ka", "lo", "mi", "ren", "tu", "sa", "vel", "do",
                                    "ni", "pra", "qu", "zo", "ber", "fi", "gan", "hu"};
  std::string w;
  int n = rank + 16;
  while (n > 0) {
    w += syllables[n % 16];
    n /= 16;
  }
  return w;
}

struct Corpus {
  testing_support::TempHome home;
  std::shared_ptr<database::Database> db;
  std::vector<int64_t> docs_per_rank = std::vector<int64_t>(kVocabulary, 0);

  Corpus() {
    auto opened = database::Database::open();
    if (!opened) throw std::runtime_error(opened.error());
    db = *opened;
    std::mt19937 rng(20240510);
    // Zipf with exponent 1: P(rank r) proportional to 1 / (r + 1).
    std::vector<double> weights(kVocabulary);
    for (int r = 0; r < kVocabulary; ++r) weights[r] = 1.0 / (r + 1);
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    std::uniform_int_distribution<int> length(8, 24);
    const char* categories[] = {"work", "life", "study-math", "travel", "hobby-photo"};
    (void)db->execute_raw("BEGIN");
    for (int i = 0; i < kMemories; ++i) {
      std::string text;
      std::vector<bool> seen(kVocabulary, false);
      for (int n = length(rng); n > 0; --n) {
        int r = pick(rng);
        if (!text.empty()) text += ' ';
        text += word(r);
        if (!seen[r]) {
          seen[r] = true;
          ++docs_per_rank[r];
        }
      }
      (void)db->add_brain_memory(categories[i % 5], text, 1 + i % 5);
    }
    (void)db->execute_raw("COMMIT");
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

// Two words of the given vocabulary ranks (0 is the most frequent word).
void BM_KeywordSearch(benchmark::State& state) {
  auto& c = corpus();
  const int a = static_cast<int>(state.range(0));
  const int b = static_cast<int>(state.range(1));
  const std::string query = word(a) + " " + word(b);
  size_t hits = 0;
  for (auto _ : state) {
    auto r = c.db->search_memories_keyword(query, 20);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    hits = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["docs_a"] = static_cast<double>(c.docs_per_rank[a]);
  state.counters["docs_b"] = static_cast<double>(c.docs_per_rank[b]);
}
BENCHMARK(BM_KeywordSearch)
    ->ArgNames({"rank_a", "rank_b"})
    ->Args({0, 1})        // the two most common words
    ->Args({5, 40})       // common and frequent
    ->Args({100, 400})    // everyday words
    ->Args({2000, 9000})  // rare words
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
