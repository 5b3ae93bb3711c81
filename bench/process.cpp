// The process layer set beside the system call it wraps:
//   SpawnTrueDirect    posix_spawn of /bin/true and waitpid, nothing else
//   SpawnTrueLayer     core::process::run of /bin/true: three pipes, its own
//                      group, the registry, the poll loop, the reap
//   Read100MB/Dropped  100 MB of standard output read through the pipes and
//                      dropped (a cap of zero)
//   Read100MB/Kept     the same, kept in memory
// and a last table with the spawn ratio and the read rates.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>

#include "core/process.h"

extern char** environ;

namespace {

namespace proc = core::process;
using namespace std::chrono_literals;

constexpr long long k100MB = 100ll * 1000 * 1000;

void BM_SpawnTrueDirect(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int st;
    waitpid(pid, &st, 0);
  }
}

void BM_SpawnTrueLayer(benchmark::State& state) {
  proc::Command c{{"/bin/true"}, proc::current_environment(), {}};
  proc::RunOptions o;
  o.deadline = 10s;
  for (auto _ : state) {
    auto r = proc::run(c, o);
    if (!r || !r->status.success()) {
      state.SkipWithError("run failed");
      break;
    }
  }
}

void BM_Read100MB(benchmark::State& state) {
  bool keep = state.range(0) != 0;
  proc::Command c{{"head", "-c", std::to_string(k100MB), "/dev/zero"}, proc::current_environment(), {}};
  proc::RunOptions o;
  o.deadline = 120s;
  o.stdout_cap = keep ? static_cast<std::size_t>(k100MB) : 0;
  for (auto _ : state) {
    auto r = proc::run(c, o);
    if (!r || static_cast<long long>(r->out.bytes.size() + r->out.dropped) != k100MB) {
      state.SkipWithError("not all bytes came");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * k100MB);
}

BENCHMARK(BM_SpawnTrueDirect)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SpawnTrueLayer)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Read100MB)->ArgName("kept")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Repetitions(3)->ReportAggregatesOnly(true);

// Keeps the median wall time of each repeated benchmark for the last table.
class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        const auto& name = run.run_name;
        seconds[name.function_name + (name.args.empty() ? "" : "/" + name.args)] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;  // per iteration
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& s = reporter.seconds;
  if (s.count("BM_SpawnTrueDirect") && s.count("BM_SpawnTrueLayer")) {
    double direct = s["BM_SpawnTrueDirect"] * 1e6, layer = s["BM_SpawnTrueLayer"] * 1e6;
    std::printf("\n%-40s %12s\n", "Spawn to exit of /bin/true (median)", "us");
    std::printf("%-40s %12.1f\n", "posix_spawn + waitpid", direct);
    std::printf("%-40s %12.1f\n", "core::process::run", layer);
    std::printf("%-40s %12.2f\n", "ratio (layer / direct)", layer / direct);
  }
  const char* reads[][2] = {{"BM_Read100MB/kept:0", "dropped (cap 0)"}, {"BM_Read100MB/kept:1", "kept"}};
  bool header = false;
  for (auto& [key, label] : reads) {
    if (!s.count(key)) continue;
    if (!header) std::printf("\n%-40s %12s\n", "100 MB of standard output (median)", "MB/s");
    header = true;
    std::printf("%-40s %12.0f\n", label, k100MB / 1e6 / s[key]);
  }
  benchmark::Shutdown();
  return 0;
}
