// Router and adaptor overhead: a no-op synchronous command (also one whose
// row declares the services set), "check_config" on a set-up database,
// and 1,000 asynchronous commands in flight at once, each answered exactly
// once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "commands/registry.h"
#include "core/services.h"
#include "database/database.h"
#include "lib/router.h"
#include "support/quiet_stderr.h"
#include "support/temp_home.h"

namespace {

// Each benchmark builds its own router from a fresh copy of this table. The string given to
// commands::arg is the key the JSON body carries, so a renamed argument here must be renamed in
// the bodies below too.
commands::CommandTable bench_table() {
  commands::CommandTable t;
  t.add("noop", commands::Kind::sync, commands::handler([] {}));
  t.add("noop_args", commands::Kind::sync,
        commands::handler([](int64_t, std::string) {}, commands::arg<int64_t>("id"),
                          commands::arg<std::string>("name")));
  t.add("noop_services", commands::Kind::sync, commands::handler([](core::Services&) {}, commands::services));
  t.add("async_echo", commands::Kind::async,
        commands::handler([](int64_t n) { return n; }, commands::arg<int64_t>("n")));
  return t;
}

void BM_SyncNoop(benchmark::State& state) {
  lib::Router router(bench_table());
  for (auto _ : state) {
    router.handle("noop", "{}", [](commands::Answer a) { benchmark::DoNotOptimize(a); });
  }
}
BENCHMARK(BM_SyncNoop);

// A no-op whose row declares the services set.
void BM_SyncNoopWithServices(benchmark::State& state) {
  // Declared before the router, which is given its address: locals are destroyed in reverse order,
  // so the services outlive the router that points to them.
  core::Services services;
  lib::Router router(bench_table());
  router.set_services(&services);
  for (auto _ : state) {
    router.handle("noop_services", "{}", [](commands::Answer a) { benchmark::DoNotOptimize(a); });
  }
}
BENCHMARK(BM_SyncNoopWithServices);

// The real row over an open database with no key anywhere: the file and
// the table are both looked at.
void BM_CheckConfig(benchmark::State& state) {
  // The home comes first because open() takes no path, and it is destroyed last, after the router
  // and the database handle.
  testing_support::TempHome home;
  std::shared_ptr<database::Database> db;
  {
    testing_support::QuietStderr quiet;
    auto opened = database::Database::open();
    if (!opened) return state.SkipWithError(opened.error().c_str());
    db = *opened;
  }
  // Rows are registered before the table is moved into the router; afterwards this local is spent.
  commands::CommandTable table;
  commands::register_config_commands(table);
  lib::Router router(std::move(table));
  router.set_database(db);
  for (auto _ : state) {
    router.handle("check_config", "{}", [](commands::Answer a) { benchmark::DoNotOptimize(a); });
  }
}
BENCHMARK(BM_CheckConfig);

// Against BM_SyncNoop, the difference is the cost of getting an integer and a non-ASCII string out
// of the body.
void BM_SyncTwoArguments(benchmark::State& state) {
  lib::Router router(bench_table());
  for (auto _ : state) {
    router.handle("noop_args", R"({"id":42,"name":"会话"})", [](commands::Answer a) { benchmark::DoNotOptimize(a); });
  }
}
BENCHMARK(BM_SyncTwoArguments);

void BM_Async1000Concurrent(benchmark::State& state) {
  lib::Router router(bench_table());
  constexpr int kCalls = 1000;
  for (auto _ : state) {
    // One counter per call, all starting at zero and made anew for each iteration, so a count from
    // an earlier round cannot hide a missing answer.
    std::vector<std::atomic<int>> answered(kCalls);
    std::mutex m;
    std::condition_variable cv;
    int left = kCalls;
    for (int i = 0; i < kCalls; ++i) {
      // The callback holds references to this iteration's locals, which is why the iteration waits
      // below before they go out of scope; i is copied because the loop changes it. The counter is
      // raised before left is lowered under the mutex, so the waiter that sees zero also sees the
      // counts.
      router.handle("async_echo", "{\"n\":" + std::to_string(i) + "}", [&, i](commands::Answer a) {
        benchmark::DoNotOptimize(a);
        answered[i].fetch_add(1);
        std::lock_guard lock(m);
        if (--left == 0) cv.notify_one();
      });
    }
    // The predicate is tested before sleeping, so answers that all arrive before this point do not
    // leave the wait hanging on a notification already sent.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return left == 0; });
    for (auto& a : answered) {
      if (a.load() != 1) state.SkipWithError("a command was not answered exactly once");
    }
  }
  // Items are commands, not rounds: 3 iterations count as 3,000. Real time is used because this
  // thread mostly sleeps while the answers come in.
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_Async1000Concurrent)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
