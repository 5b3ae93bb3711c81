// Next-run times for a mix of schedule phrases through both functions, and
// the due query over a table of 10,000 scheduled tasks.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/time.h"
#include "database/database.h"
#include "database/next_run.h"
#include "scheduler/scheduler.h"
#include "support/quiet_stderr.h"
#include "support/temp_home.h"

namespace {

struct Phrase {
  const char* type;
  const char* schedule;
};
// Both functions run over this same mix, which includes padding with an upper-case unit, a
// negative interval, and one-time dates with and without an offset.
constexpr Phrase kPhrases[] = {
    {"cron", "every day at 09:30"}, {"cron", "every 30 minutes"},   {"cron", "every 2 hours"},
    {"cron", "every 3 days"},       {"cron", "every day at noon"},  {"interval", "30m"},
    {"interval", " 2H "},           {"interval", "-5m"},            {"once", "2025-06-02 09:00"},
    {"once", "2025-06-02T09:00:00+08:00"},
};
// A fixed instant, 2025-06-02 01:00:00 UTC, keeps the work the same on every run. The last phrase,
// 09:00 at +08:00, falls exactly on it.
const core::SystemTime kNow = core::SystemTime(std::chrono::seconds(1748826000));

void BM_CalculateNextRun100000(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < 100000; ++i) {
      // With ten phrases, each is used 10,000 times per iteration. The reported time covers all
      // 100,000 calls, so 1 ms means 10 ns a call.
      const Phrase& p = kPhrases[i % std::size(kPhrases)];
      benchmark::DoNotOptimize(database::calculate_next_run_at(p.type, p.schedule, kNow));
    }
  }
}
BENCHMARK(BM_CalculateNextRun100000)->Unit(benchmark::kMillisecond);

void BM_NextRunFromTask100000(benchmark::State& state) {
  // The tasks are built before timing starts, so copying the phrases into their fields is not
  // measured.
  std::vector<database::ScheduledTask> tasks;
  for (const Phrase& p : kPhrases) {
    database::ScheduledTask t;
    t.task_type = p.type;
    t.schedule = p.schedule;
    tasks.push_back(t);
  }
  for (auto _ : state) {
    for (int i = 0; i < 100000; ++i)
      benchmark::DoNotOptimize(scheduler::calculate_next_run_from_task_at(tasks[i % tasks.size()], kNow));
  }
}
BENCHMARK(BM_NextRunFromTask100000)->Unit(benchmark::kMillisecond);

// A tenth of the tasks are due; the rest lie in the future or have no time.
void BM_GetDueTasksOf10000(benchmark::State& state) {
  testing_support::TempHome home;
  testing_support::QuietStderr quiet;
  auto db = database::Database::open();
  if (!db) {
    state.SkipWithError(db.error().c_str());
    return;
  }
  // The remainder of i picks the group: 10 gets the 2020 date and is due, 11 gets NULL, and 12 to
  // 19 get 2999. Over 10,000 rows that makes 1,000 due, 1,000 without a time and 8,000 in the
  // future. The dates lie far from the present because get_due_tasks is given no instant to
  // compare with.
  auto filled = (*db)->execute_raw(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
      "INSERT INTO scheduled_tasks (name, task_type, schedule, prompt, next_run, created_at, updated_at) "
      "SELECT 'task ' || i, 'interval', '30m', 'p', CASE WHEN i % 10 = 0 THEN '2020-01-01T00:00:00+00:00' "
      "WHEN i % 10 = 1 THEN NULL ELSE '2999-01-01T00:00:00+00:00' END, 'c', 'u' FROM n");
  if (!filled) {
    state.SkipWithError(filled.error().c_str());
    return;
  }
  std::size_t due = 0;
  for (auto _ : state) {
    auto r = (*db)->get_due_tasks();
    // A failed query counts as zero, so a due counter other than 1,000 shows that the last
    // iteration did not do the intended work.
    due = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["due"] = static_cast<double>(due);
}
BENCHMARK(BM_GetDueTasksOf10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
