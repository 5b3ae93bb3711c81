// The memory review's prompt over a store of 10,000 memories of 500
// characters each in 20 categories, as read from a real database (target:
// under 50 ms per prompt).
#include <benchmark/benchmark.h>

#include <string>

#include "brain_thinking/brain_thinking.h"
#include "core/services.h"
#include "database/database.h"
#include "support/quiet_stderr.h"
#include "support/temp_home.h"

namespace {

constexpr int kMemories = 10000;

struct Setup {
  core::Services services;
  core::CurrentServices current{services};
  testing_support::TempHome home;
  std::vector<database::BrainMemory> memories;
  std::string error;

  Setup() {
    testing_support::QuietStderr quiet;
    auto opened = database::Database::open();
    if (!opened) {
      error = opened.error();
      return;
    }
    auto db = *opened;
    // 500 characters: 250 CJK characters and 250 ASCII digits.
    auto filled = db->execute_raw(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kMemories) +
        ") INSERT INTO brain_memories (category, content, importance, created_at) "
        "SELECT printf('分类%d', i % 20), substr(replace(hex(zeroblob(125)), '00', '记忆'), 1, 250) || "
        "substr(replace(hex(zeroblob(250)), '00', printf('%d', i % 10)), 1, 250), i % 10 + 1, "
        "printf('2026-01-01T00:%02d:%02d+00:00', i / 60 % 60, i % 60) FROM n");
    if (!filled) {
      error = filled.error();
      return;
    }
    auto read = db->get_brain_memories();
    if (!read) {
      error = read.error();
      return;
    }
    memories = std::move(*read);
  }
};

void BM_ReviewPromptOver10000Memories(benchmark::State& state) {
  static Setup* s = new Setup();
  if (!s->error.empty()) return state.SkipWithError(s->error.c_str());
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string prompt = brain_thinking::detail::memory_review_prompt(
        s->memories, "记忆总数: 10000, 分类数: 20, 平均重要度: 5.5", "2026-01-01 08:00");
    bytes = prompt.size();
    benchmark::DoNotOptimize(prompt.data());
  }
  state.counters["memories"] = static_cast<double>(s->memories.size());
  state.counters["prompt_MB"] = static_cast<double>(bytes) / (1024 * 1024);
}
BENCHMARK(BM_ReviewPromptOver10000Memories)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
