// Keyword search over 100,000 memories, limit 20. The memories are
// sentences of 8 to 24 words drawn from a 20,000-word vocabulary with a
// Zipf-like spread, so a few words are in most memories and most words are
// in few; the queries take words of chosen frequency. One table has words
// written in Latin letters with blanks between them, the other Chinese
// sentences without blanks (a comma after every sixth word), which the
// index keeps as a few long tokens: there a query's terms are found by
// substring after the ranked hits. The machine's load follows the tables.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "database/database.h"
#include "machine_load.h"
#include "support/temp_home.h"

namespace {

constexpr int kMemories = 100'000;
constexpr int kVocabulary = 20'000;

enum class Script { latin, chinese };

std::string word(int rank, Script script = Script::latin) {
  static const char* syllables[] = {"ka", "lo", "mi", "ren", "tu", "sa", "vel", "do",
                                    "ni", "pra", "qu", "zo", "ber", "fi", "gan", "hu"};
  static const char* characters[] = {"茶", "山", "水", "花", "书", "月", "风", "雨", "云", "海", "石", "林",
                                     "光", "心", "路", "家", "春", "秋", "夜", "星", "田", "河", "雪", "竹",
                                     "灯", "门", "桥", "鸟", "鱼", "米", "纸", "窗"};
  const int base = script == Script::latin ? 16 : 32;
  std::string w;
  int n = rank + base;
  while (n > 0) {
    w += script == Script::latin ? syllables[n % base] : characters[n % base];
    n /= base;
  }
  return w;
}

struct Corpus {
  testing_support::TempHome home;
  std::shared_ptr<database::Database> db;
  std::vector<int64_t> docs_per_rank = std::vector<int64_t>(kVocabulary, 0);
  Script script;

  explicit Corpus(Script s) : script(s) {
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
      for (int n = length(rng), k = 0; n > 0; --n, ++k) {
        int r = pick(rng);
        if (script == Script::latin && !text.empty()) text += ' ';
        if (script == Script::chinese && k > 0 && k % 6 == 0) text += "，";
        text += word(r, script);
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

// One corpus at a time, each made when its first benchmark runs.
Corpus& corpus(Script script) {
  static std::unique_ptr<Corpus> c;
  if (!c || c->script != script) {
    c.reset();
    c = std::make_unique<Corpus>(script);
  }
  return *c;
}

// Words of the given vocabulary ranks (0 is the most frequent word); a
// second rank of -1 makes a one-word query.
void search(benchmark::State& state, Script script) {
  auto& c = corpus(script);
  const int a = static_cast<int>(state.range(0));
  const int b = static_cast<int>(state.range(1));
  const std::string query = word(a, script) + (b < 0 ? "" : " " + word(b, script));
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
  state.counters["docs_b"] = b < 0 ? 0.0 : static_cast<double>(c.docs_per_rank[b]);
}

void BM_KeywordSearch(benchmark::State& state) { search(state, Script::latin); }
void BM_KeywordSearchChinese(benchmark::State& state) { search(state, Script::chinese); }

BENCHMARK(BM_KeywordSearch)
    ->ArgNames({"rank_a", "rank_b"})
    ->Args({0, 1})        // the two most common words
    ->Args({5, 40})       // common and frequent
    ->Args({100, 400})    // everyday words
    ->Args({2000, 9000})  // rare words
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

// Most words of a Chinese query are inside a run of characters, so the rows
// that hold them are found by scanning the table.
BENCHMARK(BM_KeywordSearchChinese)
    ->ArgNames({"rank_a", "rank_b"})
    ->Args({0, -1})       // the most common word alone
    ->Args({100, -1})     // an everyday word alone
    ->Args({9000, -1})    // a rare word alone
    ->Args({0, 1})        // the two most common words
    ->Args({5, 40})
    ->Args({100, 400})
    ->Args({2000, 9000})  // rare words
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  bench_support::print_machine_load();
  benchmark::Shutdown();
  return 0;
}
