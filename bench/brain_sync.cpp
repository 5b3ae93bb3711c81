// The brain's reconciliation of the vector store when nothing changed:
// 10,000 memories, each already stored with the same content, so no
// embedding is requested and the cost is the table read plus one content
// lookup per memory (a connection of its own each time). Beside it the same
// lookups over one connection, to show what the per-lookup opening costs.
// Target: a whole unchanged reconciliation under 2 s.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <string>

#include "brain_thinking/brain_thinking.h"
#include "memory_store.h"
#include "support/quiet_stderr.h"
#include "vectordb/vectordb.h"

namespace {

constexpr int kMemories = 10000;

struct Setup : bench_support::MemoryStore {
  Setup()
      : MemoryStore(kMemories,
                    "SELECT 'fact', printf('记忆 %d: 用户提到过一些值得记住的事情，内容长短不一 %s', i, "
                    "substr(hex(randomblob(64)), 1, i % 120)), i % 5 + 1, "
                    "printf('2026-01-01T00:00:%02d+00:00', i % 60)") {
    if (!error.empty()) return;
    testing_support::QuietStderr quiet;
    // A key and an endpoint nobody listens on: a request would fail loudly.
    (void)db->set_config("ai_api_base_url", "http://127.0.0.1:9/v1");
    (void)db->set_config("ai_api_key", "sk-bench-0123456789");
    if (auto s = vectordb::init_vector_db(home.data_dir(), vectordb::kDimension); !s) {
      error = s.error();
      return;
    }
    fill_store();
  }

  // Every memory's record, written in one transaction straight into the file.
  void fill_store() {
    const auto path = home.data_dir() / "vector_memories.db";
    sqlite3* conn = nullptr;
    sqlite3_open(path.c_str(), &conn);
    sqlite3_exec(conn, ("ATTACH '" + (home.config_dir() / "vantrel.db").string() + "' AS main_db").c_str(), nullptr,
                 nullptr, nullptr);
    const std::string zeros(vectordb::kDimension * 4, '\0');
    sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(conn,
                       "INSERT INTO vector_memories (id, content, category, importance, created_at, embedding) "
                       "SELECT id, content, category, importance, created_at, ?1 FROM main_db.brain_memories",
                       -1, &s, nullptr);
    sqlite3_bind_blob(s, 1, zeros.data(), static_cast<int>(zeros.size()), SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_DONE) error = sqlite3_errmsg(conn);
    sqlite3_finalize(s);
    sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(conn);
  }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

void BM_ReconcileUnchanged10000(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const brain_thinking::BrainThinker thinker(s.db, search::SearchConfig{});
  for (auto _ : state) {
    testing_support::QuietStderr quiet;
    thinker.sync_recent_memories_to_vector();
  }
  state.counters["memories"] = kMemories;
  state.counters["target_s"] = 2;
}
BENCHMARK(BM_ReconcileUnchanged10000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ContentLookupsConnectionEach10000(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  auto reader = vectordb::read_vector_db();
  for (auto _ : state) {
    for (int id = 1; id <= kMemories; ++id) benchmark::DoNotOptimize((*reader)->get_memory_content(id));
  }
}
BENCHMARK(BM_ContentLookupsConnectionEach10000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ContentLookupsOneConnection10000(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  sqlite3* conn = nullptr;
  sqlite3_open((s.home.data_dir() / "vector_memories.db").c_str(), &conn);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(conn, "SELECT content FROM vector_memories WHERE id = ?1", -1, &stmt, nullptr);
  for (auto _ : state) {
    for (int id = 1; id <= kMemories; ++id) {
      sqlite3_reset(stmt);
      sqlite3_bind_int64(stmt, 1, id);
      if (sqlite3_step(stmt) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
}
BENCHMARK(BM_ContentLookupsOneConnection10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
