// The answer-tag passes over one 50 KB model answer: 20 new memories, 50
// rewrites of memories among 10,000 stored ones, 10 todos, 20 entities and
// 20 relations, the rest prose. Each pass runs against the real database
// (no embedding key, so new memories are not embedded), and all five
// together against an in-memory recorder to show the scanning alone.
#include <benchmark/benchmark.h>

#include <string>

#include "brain_thinking/answer_tags.h"
#include "brain_thinking/brain_thinking.h"
#include "memory_store.h"
#include "support/quiet_stderr.h"
#include "support/recording_tag_store.h"

namespace {

constexpr int kMemories = 10000;
// Must divide into kMemories with room to spare: the quotient, 10000 / 50 = 200, is the distance
// between rewritten ids.
constexpr int kRewrites = 50;
constexpr std::size_t kAnswerBytes = 50 * 1024;

// Builds the tags first, one per line and 120 in all, then copies them into the answer with prose
// in between. The counts here are the ones the benchmarks below expect, so change both together.
std::string make_answer() {
  std::string tags;
  for (int i = 0; i < kRewrites; ++i) {
    // Ids run 1, 201, 401 up to 9801, so the rewrites are spread over the whole table and stay
    // within the 10,000 stored memories.
    tags += "【更新记忆:" + std::to_string(1 + i * (kMemories / kRewrites)) + "】主人更新过的第 " + std::to_string(i) +
            " 条记忆内容【/更新记忆】\n";
  }
  for (int i = 0; i < 20; ++i) tags += "【记忆】反思得到的第 " + std::to_string(i) + " 条洞察，值得记住【/记忆】\n";
  for (int i = 0; i < 10; ++i) tags += "【待办】研究第 " + std::to_string(i) + " 个主题【/待办】\n";
  for (int i = 0; i < 20; ++i) tags += "【实体】实体" + std::to_string(i) + "|concept|第 " + std::to_string(i) + " 个【/实体】\n";
  // The relations form a ring: entity 0 points to 1, and the modulo makes 19 point back to 0, so
  // both ends are names from the entity tags above.
  for (int i = 0; i < 20; ++i) {
    tags += "【关系】实体" + std::to_string(i) + "|实体" + std::to_string((i + 1) % 20) + "|related_to|相邻【/关系】\n";
  }
  std::string answer;
  const std::string prose = "这一段是反思的正文，讲到主人的习惯和最近的对话，没有任何标签。";
  // Prose between the tags, spread through the answer.
  std::size_t line = 0;
  for (std::size_t at = 0; at < tags.size();) {
    // Relies on every tag line ending in a line break. Without one, find would give npos, the sum
    // would wrap to 0 and the loop would start over without end.
    const std::size_t end = tags.find('\n', at) + 1;
    answer += tags.substr(at, end - at);
    at = end;
    if (++line % 4 == 0) {
      while (answer.size() < kAnswerBytes * line / 120) answer += prose;
    }
  }
  while (answer.size() < kAnswerBytes) answer += prose;
  return answer;
}

struct Setup : bench_support::MemoryStore {
  std::string answer = make_answer();

  // The random suffix varies from 0 to 119 characters; hex of 64 bytes gives 128, so there are
  // always enough. Importance cycles through 1 to 5.
  Setup()
      : MemoryStore(kMemories,
                    "SELECT 'fact', printf('记忆 %d: 用户提到过一些值得记住的事情 %s', i, "
                    "substr(hex(randomblob(64)), 1, i % 120)), i % 5 + 1, "
                    "printf('2026-01-01T00:00:%02d+00:00', i % 60)") {}
};

// Made on first use and shared by the database passes; it is never deleted, so its destructor does
// not run at exit. Nothing here undoes what a pass writes, so later iterations and benchmarks meet
// the same database.
Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

// `pass` receives the thinker, a tag store made from it and the answer, uses whichever it needs,
// and returns how many items it wrote.
template <class Pass>
void run_pass(benchmark::State& state, std::size_t expected, Pass pass) {
  Setup& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const brain_thinking::BrainThinker thinker(s.db, search::SearchConfig{});
  auto store = brain_thinking::database_tag_store(thinker);
  std::size_t written = 0;
  for (auto _ : state) {
    testing_support::QuietStderr quiet;
    written = pass(thinker, *store, s.answer);
  }
  // Guards against timing a pass that did not do its work. Only the count of the last iteration is
  // compared, after the loop, so the check costs no measured time.
  if (written != expected) state.SkipWithError(("wrote " + std::to_string(written)).c_str());
  state.counters["answer_KB"] = static_cast<double>(s.answer.size()) / 1024;
  state.counters["written"] = static_cast<double>(written);
}

void BM_SaveMemories(benchmark::State& state) {
  run_pass(state, 20, [](const auto& t, auto&, const std::string& a) { return t.extract_and_save_memories(a, "反思洞察"); });
}
BENCHMARK(BM_SaveMemories)->Unit(benchmark::kMillisecond);

void BM_UpdateMemoriesAmong10000(benchmark::State& state) {
  run_pass(state, kRewrites, [](const auto& t, auto&, const std::string& a) { return t.extract_and_update_memories(a); });
}
BENCHMARK(BM_UpdateMemoriesAmong10000)->Unit(benchmark::kMillisecond);

void BM_CreateTodos(benchmark::State& state) {
  run_pass(state, 10, [](const auto& t, auto&, const std::string& a) { return t.extract_and_create_todos_from_tags(a); });
}
BENCHMARK(BM_CreateTodos)->Unit(benchmark::kMillisecond);

void BM_EntityPass(benchmark::State& state) {
  run_pass(state, 20, [](const auto&, auto& store, const std::string& a) {
    brain_thinking::EntityIds ids;
    return brain_thinking::store_entities(store, a, ids);
  });
}
BENCHMARK(BM_EntityPass)->Unit(benchmark::kMillisecond);

// Starts with an empty id map in each iteration, so nothing collected by the entity pass is
// carried over.
void BM_RelationPass(benchmark::State& state) {
  run_pass(state, 20, [](const auto&, auto& store, const std::string& a) {
    brain_thinking::EntityIds ids;
    return brain_thinking::store_relations(store, a, ids);
  });
}
BENCHMARK(BM_RelationPass)->Unit(benchmark::kMillisecond);

// Makes its own answer and never calls setup(), so no database is involved.
void BM_AllPassesScanOnly(benchmark::State& state) {
  const std::string answer = make_answer();
  std::vector<database::BrainMemory> existing;
  // Same id range as the real table, so the ids in the rewrite tags exist here too.
  for (int64_t id = 1; id <= kMemories; ++id) existing.push_back({id, "fact", "x", 3, "t", std::nullopt, std::nullopt});
  std::size_t written = 0;
  testing_support::QuietStderr quiet;
  for (auto _ : state) {
    // Copying 10,000 memories into a fresh recorder is kept out of the time; a new one per
    // iteration stops recorded writes from piling up.
    state.PauseTiming();
    testing_support::RecordingTagStore store;
    store.existing = existing;
    brain_thinking::EntityIds ids;
    state.ResumeTiming();
    written = brain_thinking::save_memories(store, answer, "x") + brain_thinking::update_memories(store, answer) +
              brain_thinking::create_todos(store, answer) + brain_thinking::store_entities(store, answer, ids) +
              brain_thinking::store_relations(store, answer, ids);
  }
  state.counters["written"] = static_cast<double>(written);
}
BENCHMARK(BM_AllPassesScanOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
