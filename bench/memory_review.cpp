// The memory review over a store of 10,000 memories of 500 characters each
// in 20 categories, in a real database: building the prompt (target: under
// 50 ms), and each pass of a 50 KB answer of update, deletion and importance
// tags for ids of that store.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "brain_thinking/brain_thinking.h"
#include "memory_store.h"
#include "support/quiet_stderr.h"

namespace {

constexpr int kMemories = 10000;

struct Setup : bench_support::MemoryStore {
  std::vector<database::BrainMemory> memories;

  // 500 characters each: 250 CJK characters and 250 ASCII digits.
  Setup()
      : MemoryStore(kMemories,
                    "SELECT printf('分类%d', i % 20), substr(replace(hex(zeroblob(125)), '00', '记忆'), 1, 250) || "
                    "substr(replace(hex(zeroblob(250)), '00', printf('%d', i % 10)), 1, 250), i % 10 + 1, "
                    "printf('2026-01-01T00:%02d:%02d+00:00', i / 60 % 60, i % 60)") {
    if (!error.empty()) return;
    auto read = db->get_brain_memories();
    if (!read) {
      error = read.error();
      return;
    }
    memories = std::move(*read);
    // The untouched store, put back before each run of a pass.
    if (auto kept = db->execute_raw("CREATE TABLE seed AS SELECT * FROM brain_memories"); !kept) error = kept.error();
  }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

// Update, deletion and importance tags for distinct memories, in turns,
// until the answer holds 50 KB; the ids it touches go into `touched`.
std::string answer_of(const std::vector<database::BrainMemory>& memories, database::Database& db) {
  std::string answer = "整理报告：合并重复的记忆，删除过时的记忆，调整重要度。\n";
  std::string ids;
  for (std::size_t i = 0; answer.size() < 50 * 1024 && i + 2 < memories.size(); i += 3) {
    const std::string a = std::to_string(memories[i].id), b = std::to_string(memories[i + 1].id),
                      c = std::to_string(memories[i + 2].id);
    answer += "【更新记忆:" + a + "】合并后的完整内容，整合了两条记忆的精华，编号 " + a + "【/更新记忆】\n";
    answer += "【删除记忆:" + b + "】已并入 " + a + "【/删除记忆】\n";
    answer += "【调整重要度:" + c + ":" + std::to_string(i % 10 + 1) + "】长期有价值【/调整重要度】\n";
    ids += (ids.empty() ? "" : ",") + a + "," + b + "," + c;
  }
  (void)db.execute_raw("CREATE TABLE touched AS SELECT id FROM seed WHERE id IN (" + ids + ")");
  return answer;
}

// One pass over the answer: 0 updates, 1 deletions, 2 importance changes.
void BM_ReviewPassOver50KbAnswer(benchmark::State& state) {
  Setup* s = &setup();
  if (!s->error.empty()) return state.SkipWithError(s->error.c_str());
  static const std::string answer = answer_of(s->memories, *s->db);
  static const brain_thinking::BrainThinker thinker(s->db, search::SearchConfig{});
  const auto pass = state.range(0);
  state.SetLabel(pass == 0 ? "updates" : pass == 1 ? "deletions" : "importance");
  std::size_t applied = 0;
  testing_support::QuietStderr quiet;
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* sql : {"DELETE FROM brain_memories WHERE id IN (SELECT id FROM touched)",
                            "INSERT INTO brain_memories SELECT * FROM seed WHERE id IN (SELECT id FROM touched)"}) {
      if (auto restored = s->db->execute_raw(sql); !restored) return state.SkipWithError(restored.error().c_str());
    }
    state.ResumeTiming();
    applied = pass == 0   ? thinker.extract_and_update_memories(answer)
              : pass == 1 ? brain_thinking::detail::delete_memories(*s->db, answer)
                          : brain_thinking::detail::adjust_importance(*s->db, answer);
  }
  state.counters["answer_KB"] = static_cast<double>(answer.size()) / 1024;
  state.counters["applied"] = static_cast<double>(applied);
}
BENCHMARK(BM_ReviewPassOver50KbAnswer)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReviewPromptOver10000Memories(benchmark::State& state) {
  Setup* s = &setup();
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
