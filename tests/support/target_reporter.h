#pragma once
// A console reporter for benchmarks with targets: Google Benchmark's table,
// then one line per named case with its time per call, the target and
// "ok" or "OVER".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class TargetReporter : public benchmark::ConsoleReporter {
 public:
  // Case names as Google Benchmark prints them, with targets in ms.
  explicit TargetReporter(std::vector<std::pair<std::string, double>> targets) : targets_(std::move(targets)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (!r.error_occurred && r.iterations > 0) {
        ms_[r.benchmark_name()] = r.GetAdjustedRealTime() * 1000.0 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-32s %10s %10s  %s\n", "case", "ms", "target", "");
    for (const auto& [name, target] : targets_) {
      auto it = ms_.find(name);
      if (it == ms_.end()) {
        std::printf("%-32s %10s %10g  not run\n", name.c_str(), "-", target);
      } else {
        std::printf("%-32s %10.4f %10g  %s\n", name.c_str(), it->second, target,
                    it->second <= target ? "ok" : "OVER");
      }
    }
  }

 private:
  std::vector<std::pair<std::string, double>> targets_;
  std::map<std::string, double> ms_;
};

}  // namespace testing_support
