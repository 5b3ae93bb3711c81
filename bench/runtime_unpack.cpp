// Unpacking a runtime archive from memory: a 40 MB, 5,000-entry gzip tar
// (a mix of text-like and incompressible files in 50 directories, with a
// link per directory) made once, then unpacked into a fresh directory per
// iteration. The table shows the time per archive and the rate over its
// uncompressed bytes.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "runtime_manager/download.h"
#include "support/tar_builder.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TarEntry;

constexpr int kEntries = 5000;
// Half the files compress to almost nothing, so this gives about 40 MB of archive.
constexpr std::size_t kTotal = 78u << 20;

struct Fixture {
  std::string archive;
  std::size_t bytes = 0;
  int entries = 0;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    std::vector<TarEntry> entries;
    const int dirs = 50, links = dirs, files = kEntries - dirs - links;
    const std::size_t each = kTotal / files;
    uint32_t x = 1;
    for (int d = 0; d < dirs; ++d) {
      const std::string dir = "node-v20.11.0-linux-x64/lib/m" + std::to_string(d) + "/";
      entries.push_back(TarEntry::dir(dir));
      entries.push_back(TarEntry::symlink(dir + "link", "f0"));
    }
    for (int i = 0; i < files; ++i) {
      std::string data(each, '\0');
      if (i % 2) {
        for (char& c : data) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
      } else {
        for (std::size_t k = 0; k < data.size(); ++k) data[k] = "function f() { return 42; }\n"[k % 28];
      }
      out.bytes += data.size();
      entries.push_back(TarEntry::file(
          "node-v20.11.0-linux-x64/lib/m" + std::to_string(i % dirs) + "/f" + std::to_string(i / dirs), std::move(data)));
    }
    out.entries = static_cast<int>(entries.size());
    out.archive = testing_support::make_tar_gz(entries);
    return out;
  }();
  return f;
}

void BM_UnpackFromMemory(benchmark::State& state) {
  const Fixture& f = fixture();
  const fs::path root = testing_support::make_temp_dir("sorvane-bench-unpack-");
  int round = 0;
  for (auto _ : state) {
    const fs::path target = root / std::to_string(round++);
    auto r = runtime_manager::unpack_runtime_archive(f.archive, target);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
  fs::remove_all(root);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
  state.counters["entries"] = f.entries;
  state.counters["archive_MB"] = static_cast<double>(f.archive.size()) / 1e6;
  state.counters["unpacked_MB"] = static_cast<double>(f.bytes) / 1e6;
}
BENCHMARK(BM_UnpackFromMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
