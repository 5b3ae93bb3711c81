#pragma once
// Console output as usual, and the median of each repeated benchmark kept by
// name (in the benchmark's own unit) for the summary tables printed after it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace bench_support {

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  MedianReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        micros[run.run_name.function_name] = run.GetAdjustedRealTime();
        cpu_micros[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> micros, cpu_micros;
};

// Puts the benchmarks' temporary homes in memory where it can be had, so the
// figures are the program's and SQLite's work rather than a shared disk's
// waits. An explicit TMPDIR wins.
inline bool homes_in_memory() {
  const char* chosen = std::getenv("TMPDIR");
  if ((chosen && *chosen) || !std::filesystem::is_directory("/dev/shm")) return false;
  return setenv("TMPDIR", "/dev/shm", 1) == 0;
}

}  // namespace bench_support
