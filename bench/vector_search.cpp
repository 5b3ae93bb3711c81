// The agent's recall on every chat turn: top-10 semantic search over 1,000,
// 10,000 and 50,000 stored vectors of 1536 values (repeated over an unchanged
// file, the first one after a write of the store, and one that keeps nothing
// between searches), and the hybrid search at 10,000,
// beside three peers over the same vectors: the raw cosine scan of
// vectors already in memory, FAISS's flat inner-product index on the
// normalised vectors (when FAISS is installed; searched alone, and made anew
// from the vectors then searched, beside the search after a write), and a memcpy of the same
// bytes (the memory floor). The closing table gives the searches as
// multiples of FAISS's, with the machine's load.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "database/database.h"
#include "machine_load.h"
#include "support/quiet_stderr.h"
#include "support/temp_home.h"
#include "vectordb/vectordb.h"

#ifdef SORVANE_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <omp.h>
#endif

namespace {

constexpr std::size_t kDim = 1536;

std::vector<float> random_vectors(std::size_t count, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(count * kDim);
  for (auto& x : v) x = dist(gen);
  return v;
}

// A store of n vectors with the memories beside them, built once per size.
struct Corpus {
  testing_support::TempHome home;
  vectordb::VectorDB store;
  std::vector<float> vectors;
  std::string error;

  explicit Corpus(std::size_t n) : store{home.data_dir() / "vector_memories.db", kDim} {
    vectors = random_vectors(n, 7);
    std::filesystem::create_directories(home.data_dir());
    if (auto s = store.init_table(); !s) {
      error = s.error();
      return;
    }
    sqlite3* db = nullptr;
    sqlite3_open(store.db_path.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO vector_memories VALUES (?1, ?2, ?3, ?4, ?5, ?6)", -1, &insert, nullptr);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string content = "memory number " + std::to_string(i + 1) + " about topic " + std::to_string(i % 997);
      const std::string blob =
          vectordb::encode_embedding(std::span<const float>(vectors.data() + i * kDim, kDim));
      sqlite3_bind_int64(insert, 1, static_cast<int64_t>(i + 1));
      sqlite3_bind_text(insert, 2, content.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, "category", -1, SQLITE_STATIC);
      sqlite3_bind_int(insert, 4, 3);
      sqlite3_bind_text(insert, 5, "2026-01-01T00:00:00+00:00", -1, SQLITE_STATIC);
      sqlite3_bind_blob(insert, 6, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) error = sqlite3_errmsg(db);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
};

Corpus& corpus(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Corpus>> built;
  auto& c = built[n];
  if (!c) c = std::make_unique<Corpus>(n);
  return *c;
}

const std::vector<float>& query() {
  static const std::vector<float> q = random_vectors(1, 99);
  return q;
}

// The top 10 once per iteration; kept says whether searches may keep the
// decoded vectors between them.
void search_loop(benchmark::State& state, bool kept) {
  auto& c = corpus(static_cast<std::size_t>(state.range(0)));
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  const auto saved = vectordb::search_cache_limits();
  if (!kept) vectordb::set_search_cache_limits({0});
  // The first search reads the file and fills what is kept; it is not timed.
  if (auto first = c.store.search_similar(query(), 10); !first) state.SkipWithError(first.error().c_str());
  for (auto _ : state) {
    auto hits = c.store.search_similar(query(), 10);
    if (!hits) {
      state.SkipWithError(hits.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(hits);
  }
  vectordb::set_search_cache_limits(saved);
}

// Repeated searches over an unchanged file.
void BM_SemanticSearch(benchmark::State& state) { search_loop(state, true); }
BENCHMARK(BM_SemanticSearch)->Arg(1'000)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

// The first search after a write of the store (the write is not timed):
// the write changes the kept vectors in place, so the search only scores.
void BM_SemanticSearchAfterWrite(benchmark::State& state) {
  auto& c = corpus(static_cast<std::size_t>(state.range(0)));
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  const vectordb::VectorMemory first{1, "memory number 1 about topic 1", "category", 3, "2026-01-01T00:00:00+00:00"};
  if (auto kept = c.store.search_similar(query(), 10); !kept) return state.SkipWithError(kept.error().c_str());
  for (auto _ : state) {
    state.PauseTiming();
    auto written = c.store.add_memory(first, std::span<const float>(c.vectors.data(), kDim));
    state.ResumeTiming();
    if (!written) return state.SkipWithError(written.error().c_str());
    auto hits = c.store.search_similar(query(), 10);
    if (!hits) return state.SkipWithError(hits.error().c_str());
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_SemanticSearchAfterWrite)->Arg(1'000)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

// Every search reading the file, with nothing kept between searches.
void BM_SemanticSearchNothingKept(benchmark::State& state) { search_loop(state, false); }
BENCHMARK(BM_SemanticSearchNothingKept)->Arg(1'000)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

// Scoring alone: the same cosine over vectors that are already decoded.
void BM_RawCosineScan(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto vectors = random_vectors(n, 7);
  std::vector<float> scores(n);
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) {
      scores[i] = vectordb::cosine_similarity(query(), std::span<const float>(vectors.data() + i * kDim, kDim));
    }
    benchmark::DoNotOptimize(scores.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RawCosineScan)->Arg(1'000)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

// Reading the stored bytes once at memory speed: the floor of any scan.
void BM_MemoryFloor(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto vectors = random_vectors(n, 7);
  std::vector<float> copy(vectors.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), vectors.data(), vectors.size() * sizeof(float));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemoryFloor)->Arg(1'000)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

#ifdef SORVANE_HAVE_FAISS
std::vector<float> normalised(std::vector<float> v) {
  for (std::size_t row = 0; row < v.size() / kDim; ++row) {
    float* p = v.data() + row * kDim;
    float norm = 0.0f;
    for (std::size_t i = 0; i < kDim; ++i) norm += p[i] * p[i];
    norm = std::sqrt(norm);
    for (std::size_t i = 0; i < kDim; ++i) p[i] /= norm;
  }
  return v;
}

// FAISS's exact flat index: inner products of normalised vectors are the
// cosines. One thread, like the store's search.
void BM_FaissFlatIP(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  omp_set_num_threads(1);
  faiss::IndexFlatIP index(kDim);
  index.add(static_cast<faiss::Index::idx_t>(n), normalised(random_vectors(n, 7)).data());
  const auto q = normalised(query());
  std::vector<float> distances(10);
  std::vector<faiss::Index::idx_t> labels(10);
  for (auto _ : state) {
    index.search(1, q.data(), 10, distances.data(), labels.data());
    benchmark::DoNotOptimize(labels.data());
  }
}
BENCHMARK(BM_FaissFlatIP)->Arg(1'000)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

// FAISS's side of a search after a write: the index filled again from the
// (normalised) vectors in memory, then the search. The index is emptied
// rather than made anew, so its memory stays mapped, as the store's kept
// vectors do.
void BM_FaissAddAndSearch(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  omp_set_num_threads(1);
  const auto vectors = normalised(random_vectors(n, 7));
  const auto q = normalised(query());
  std::vector<float> distances(10);
  std::vector<faiss::Index::idx_t> labels(10);
  faiss::IndexFlatIP index(kDim);
  // The first fill faults the memory in; it is not timed.
  index.add(static_cast<faiss::Index::idx_t>(n), vectors.data());
  for (auto _ : state) {
    index.reset();
    index.add(static_cast<faiss::Index::idx_t>(n), vectors.data());
    index.search(1, q.data(), 10, distances.data(), labels.data());
    benchmark::DoNotOptimize(labels.data());
  }
}
BENCHMARK(BM_FaissAddAndSearch)->Arg(1'000)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);
#endif

using testing_support::QuietStderr;

void BM_HybridSearch(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto& c = corpus(n);
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  std::shared_ptr<database::Database> db;
  {
    QuietStderr quiet;
    auto opened = database::Database::open();
    if (!opened) return state.SkipWithError(opened.error().c_str());
    db = *opened;
  }
  auto filled = db->execute_raw(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
      ") INSERT INTO brain_memories (id, category, content, importance, created_at) "
      "SELECT i, 'category', 'memory number ' || i || ' about topic ' || (i % 997), 3, "
      "'2026-01-01T00:00:00+00:00' FROM n");
  if (!filled) return state.SkipWithError(filled.error().c_str());
  if (auto s = vectordb::init_vector_db(c.home.data_dir(), kDim); !s) return state.SkipWithError(s.error().c_str());
  for (auto _ : state) {
    auto hits = vectordb::hybrid_search(*db, "topic 42", query(), 10);
    if (!hits) return state.SkipWithError(hits.error().c_str());
    benchmark::DoNotOptimize(hits);
  }
  db->execute_raw("DELETE FROM brain_memories");
}
BENCHMARK(BM_HybridSearch)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The usual table, then each search as a multiple of the raw scan.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      times_[r.run_name.str()] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-8s %10s %10s %8s %12s %14s %8s %10s %10s %10s\n", "rows", "search ms", "faiss ms", "ratio",
                "written ms", "faiss add ms", "ratio", "unkept ms", "floor ms", "raw ms");
    for (const char* rows : {"1000", "10000", "50000"}) {
      auto at = [&](const std::string& name) {
        auto it = times_.find(name + "/" + rows);
        return it == times_.end() ? 0.0 : it->second;
      };
      const double search = at("BM_SemanticSearch"), written = at("BM_SemanticSearchAfterWrite"),
                   unkept = at("BM_SemanticSearchNothingKept"), faiss = at("BM_FaissFlatIP"),
                   faiss_add = at("BM_FaissAddAndSearch"), floor = at("BM_MemoryFloor"), raw = at("BM_RawCosineScan");
      if (search == 0 && written == 0) continue;
      std::printf("%-8s %10.2f %10.2f %7.2fx %12.2f %14.2f %7.2fx %10.2f %10.2f %10.2f\n", rows, search, faiss,
                  faiss > 0 ? search / faiss : 0.0, written, faiss_add, faiss_add > 0 ? written / faiss_add : 0.0,
                  unkept, floor, raw);
    }
    bench_support::print_machine_load();
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
