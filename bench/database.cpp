// Opening the main database when it holds many memories, and the cost of
// the log rows every component writes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "database/database.h"
#include "support/quiet_stderr.h"
#include "support/temp_home.h"

namespace {

using testing_support::QuietStderr;

void BM_OpenWith50000Memories(benchmark::State& state) {
  testing_support::TempHome home;
  QuietStderr quiet;
  {
    auto db = database::Database::open();
    if (!db) {
      state.SkipWithError(db.error().c_str());
      return;
    }
    auto filled = (*db)->execute_raw(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
        "INSERT INTO brain_memories (category, content, importance, created_at) "
        "SELECT 'category ' || (i % 20), 'memory number ' || i || ' about topic ' || (i % 997), "
        "1 + i % 5, '2026-01-01T00:00:00+00:00' FROM n");
    if (!filled) {
      state.SkipWithError(filled.error().c_str());
      return;
    }
  }
  for (auto _ : state) {
    auto db = database::Database::open();
    if (!db) {
      state.SkipWithError(db.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(db);
  }
}
BENCHMARK(BM_OpenWith50000Memories)->Unit(benchmark::kMillisecond);

void BM_ThousandAddLogCalls(benchmark::State& state) {
  testing_support::TempHome home;
  QuietStderr quiet;
  auto db = database::Database::open();
  if (!db) {
    state.SkipWithError(db.error().c_str());
    return;
  }
  const std::string message = "Server 'memory' started successfully";
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      auto id = (*db)->add_log("info", "mcp", message);
      if (!id) {
        state.SkipWithError(id.error().c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ThousandAddLogCalls)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
