#pragma once
// Console output as usual, and the median of each repeated benchmark kept by
// name (in the benchmark's own unit) for the summary tables printed after it.
#include <benchmark/benchmark.h>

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

}  // namespace bench_support
