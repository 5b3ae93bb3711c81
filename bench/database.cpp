// Opening the main database: a first start on a new file beside a start on
// an existing one, and one that holds many memories; the cost of the log
// rows every component writes, as add_log calls and through the log
// facade's writer (the caller's time, and the time until all are on disk),
// beside the sqlite3 program inserting as many rows in one transaction. The
// closing table sets the writer against that program, with the machine's
// load.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <filesystem>
#include <map>

#include "database/database.h"
#include "log_center/log_center.h"
#include "machine_load.h"
#include "support/sqlite_cli.h"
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
      auto id = (*db)->add_log(database::LogLevel::info, "mcp", message);
      if (!id) {
        state.SkipWithError(id.error().c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ThousandAddLogCalls)->Unit(benchmark::kMillisecond);

// Database::open_at on a file that does not exist yet: the whole schema, the
// upgrades and the seed.
void BM_OpenAtNewFile(benchmark::State& state) {
  testing_support::TempHome home;
  QuietStderr quiet;
  const auto file = home.root() / "fresh.db";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(file);
    state.ResumeTiming();
    auto db = database::Database::open_at(file);
    if (!db) return state.SkipWithError(db.error().c_str());
    benchmark::DoNotOptimize(db);
  }
}
BENCHMARK(BM_OpenAtNewFile)->Unit(benchmark::kMillisecond);

// The same on a file that an earlier open has set up.
void BM_OpenAtExistingFile(benchmark::State& state) {
  testing_support::TempHome home;
  QuietStderr quiet;
  const auto file = home.root() / "kept.db";
  if (auto db = database::Database::open_at(file); !db) return state.SkipWithError(db.error().c_str());
  for (auto _ : state) {
    auto db = database::Database::open_at(file);
    if (!db) return state.SkipWithError(db.error().c_str());
    benchmark::DoNotOptimize(db);
  }
}
BENCHMARK(BM_OpenAtExistingFile)->Unit(benchmark::kMillisecond);

// 1,000 lines from one thread through the log facade. "caller" times the
// 1,000 calls alone; "on disk" until the writer has stored the last one.
void log_thousand(benchmark::State& state, bool until_on_disk) {
  testing_support::TempHome home;
  QuietStderr quiet;
  auto db = database::Database::open();
  if (!db) return state.SkipWithError(db.error().c_str());
  log_center::LogCenter center(*db);
  const std::string message = "Server 'memory' started successfully";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) center.info(log_center::LogSource::mcp, message);
    if (until_on_disk) center.flush();
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    center.flush();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
void BM_ThousandLogLinesCaller(benchmark::State& state) { log_thousand(state, false); }
void BM_ThousandLogLinesOnDisk(benchmark::State& state) { log_thousand(state, true); }
BENCHMARK(BM_ThousandLogLinesCaller)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThousandLogLinesOnDisk)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The peer: the sqlite3 program inserting the same 1,000 rows into the same
// table in one transaction, its start included.
void BM_ThousandRowsSqliteCli(benchmark::State& state) {
  testing_support::TempHome home;
  QuietStderr quiet;
  const auto file = home.config_dir() / "vantrel.db";
  if (auto db = database::Database::open(); !db) return state.SkipWithError(db.error().c_str());
  std::string script = "BEGIN;\n";
  for (int i = 0; i < 1000; ++i) {
    script += "INSERT INTO logs (level, source, message, created_at) VALUES ('info', 'mcp', "
              "'Server ''memory'' started successfully', strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now'));\n";
  }
  script += "COMMIT;\n";
  for (auto _ : state) {
    try {
      testing_support::sqlite_cli(file, script);
    } catch (const std::exception& e) {
      return state.SkipWithError(e.what());
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ThousandRowsSqliteCli)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (!r.error_occurred && r.iterations > 0) ms_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double ours = ms_["BM_ThousandLogLinesOnDisk"], cli = ms_["BM_ThousandRowsSqliteCli"];
    std::printf("\n%-36s %10s %14s %8s %8s\n", "1,000 queued log lines written", "ours ms", "sqlite3 CLI ms",
                "ratio", "goal");
    std::printf("%-36s %10.2f %14.2f %7.2fx %8s\n", "", ours, cli, cli > 0 ? ours / cli : 0.0, "3x");
    bench_support::print_machine_load();
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
