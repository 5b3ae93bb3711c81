// Keyword search over 100,000 memories, limit 20. The memories are
// sentences of 8 to 24 words drawn from a 20,000-word vocabulary with a
// Zipf-like spread, so a few words are in most memories and most words are
// in few; the queries take words of chosen frequency. One table has words
// written in Latin letters with blanks between them, the other Chinese
// sentences without blanks (a comma after every sixth word), which the
// index keeps as a few long tokens: there a query's terms are found by
// substring after the ranked hits. A third table runs the queries a user
// can paste over the Chinese memories plus 500 of 2,000 × 哈 and 9 that
// hold a Latin marker word: each query's time, its hits, and the longest
// wait of another database call (the page's task listing) meanwhile, for
// the keyword search alone and through the hybrid search. The machine's
// load follows the tables.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "machine_load.h"
#include "support/pasted_queries.h"
#include "support/temp_home.h"
#include "vectordb/vectordb.h"

namespace {

constexpr int kMemories = 100'000;
constexpr int kVocabulary = 20'000;

// chinese_and_pasted: the Chinese memories plus the long repeated ones.
enum class Script { latin, chinese, chinese_and_pasted };

std::size_t utf8_chars(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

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
    if (script == Script::chinese_and_pasted) {
      std::string ha;
      for (int k = 0; k < 2000; ++k) ha += "哈";
      for (int k = 0; k < 500; ++k) (void)db->add_brain_memory("chat", ha, 1 + k % 5);
      for (int k = 0; k < 9; ++k) (void)db->add_brain_memory("note", "zebramarker 第" + std::to_string(k) + "条", 3);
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

// The queries a user can paste: the long runs of 哈 against the rows of
// 哈, and terms of characters no memory holds, where only the marker word
// finds anything.
using testing_support::rare_terms;
using testing_support::repeated;
struct PastedQuery {
  const char* name;
  std::string text;
};
const std::vector<PastedQuery>& pasted_queries() {
  static const std::vector<PastedQuery> queries = [] {
    std::string page;  // a pasted page: 17,000 characters without a blank
    for (int r = 0; utf8_chars(page) < 17'000; ++r) page += word(r % 3000, Script::chinese);
    return std::vector<PastedQuery>{
        {"1999_ha_hei", repeated("哈", 1999) + "嘿"},
        {"2000_ha_hei", repeated("哈", 2000) + "嘿"},
        {"200_ha_hei", repeated("哈", 200) + "嘿"},
        {"63_ha_hei", repeated("哈", 63) + "嘿"},  // the longest term looked for whole
        {"999_terms", rare_terms(999, " ")},
        {"17000_chars", page},
        {"sentence", "我明天要去北京出差，帮我订一家离公司近一点的酒店"},
        {"marker_999_terms", "zebramarker OR " + rare_terms(999, " OR ")},
    };
  }();
  return queries;
}

// Calls the page's task listing over and over on a thread of its own and
// keeps the longest wait, while it lives.
class Prober {
 public:
  explicit Prober(database::Database& db)
      : thread_([this, &db] {
          while (!stop_) {
            const auto t0 = std::chrono::steady_clock::now();
            (void)db.get_tasks(50);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            longest_ = std::max(longest_.load(), ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~Prober() { finish(); }
  // Waits for the call under way, which may still be waiting for the lock.
  double finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return longest_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> longest_{0.0};
  std::thread thread_;
};

void pasted(benchmark::State& state, bool hybrid) {
  auto& c = corpus(Script::chinese_and_pasted);
  const PastedQuery& q = pasted_queries().at(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(q.name);
  static std::vector<float> embedding = [] {
    std::vector<float> e(vectordb::kDimension, 0.0f);
    e[0] = 1.0f;
    return e;
  }();
  if (hybrid && !vectordb::VECTOR_DB) {
    if (auto s = vectordb::init_vector_db(c.home.data_dir(), vectordb::kDimension); !s) {
      state.SkipWithError(s.error().c_str());
      return;
    }
  }
  size_t hits = 0;
  bool failed = false;
  Prober prober(*c.db);
  for (auto _ : state) {
    if (hybrid) {
      auto r = vectordb::hybrid_search(*c.db, q.text, embedding, 10);
      failed = !r;
      hits = r ? static_cast<size_t>(std::count_if(r->begin(), r->end(),
                                                    [](const auto& h) { return h.keyword_score > 0.0f; }))
               : 0;
    } else {
      auto r = c.db->search_memories_keyword(q.text, 20);
      failed = !r;
      hits = r ? r->size() : 0;
    }
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["failed"] = failed ? 1.0 : 0.0;
  state.counters["wait_ms"] = prober.finish();
}

// The ordinary sentence over no memories at all: the floor of a search.
void BM_SentenceOverEmptyStore(benchmark::State& state) {
  testing_support::TempHome home;
  auto db = database::Database::open();
  if (!db) return state.SkipWithError(db.error().c_str());
  const std::string& sentence = pasted_queries().at(6).text;
  for (auto _ : state) benchmark::DoNotOptimize((*db)->search_memories_keyword(sentence, 20));
}
BENCHMARK(BM_SentenceOverEmptyStore)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PastedKeywordSearch(benchmark::State& state) { pasted(state, false); }
void BM_PastedHybridSearch(benchmark::State& state) { pasted(state, true); }

// Each run is one search; the slow ones took seconds.
BENCHMARK(BM_PastedKeywordSearch)
    ->ArgName("query")
    ->DenseRange(0, 7)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PastedHybridSearch)
    ->ArgName("query")
    ->DenseRange(0, 7)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// A long OR of the commonest words: the index scores nearly every row for
// each of them, seconds unbounded; the search stops it at its time bound.
void BM_IndexOrOfCommonWords(benchmark::State& state) {
  auto& c = corpus(Script::latin);
  const int n = static_cast<int>(state.range(0));
  std::string query;
  for (int r = 0; r < n; ++r) query += (r > 0 ? " OR " : "") + word(r);
  size_t hits = 0;
  bool failed = false;
  Prober prober(*c.db);
  for (auto _ : state) {
    auto r = c.db->search_memories_keyword(query, 20);
    failed = !r;
    hits = r ? r->size() : 0;
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["failed"] = failed ? 1.0 : 0.0;
  state.counters["wait_ms"] = prober.finish();
}
BENCHMARK(BM_IndexOrOfCommonWords)
    ->ArgName("words")
    ->Arg(8)
    ->Arg(999)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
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
