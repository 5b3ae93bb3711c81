// Model answers scanned by the five tag passes against a recording store:
// no crash, no memory body outside 11..4999 bytes, no todo outside 4..199,
// counts that match the writes, and every text written is a trimmed piece
// of the answer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brain_thinking/answer_tags.h"
#include "core/text.h"
#include "support/quiet_stderr.h"
#include "support/recording_tag_store.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_piece(std::string_view answer, const std::string& text) {
  return answer.find(text) != std::string_view::npos && core::trim_white_space(text) == text;
}

// The passes print a line per write; keep the replay's output readable.
const bool quiet = (testing_support::quiet_stderr_keeping_reports(), true);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)quiet;
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  testing_support::RecordingTagStore store;
  // Memories 1..3 exist; writes whose text holds "!" fail.
  for (int64_t id = 1; id <= 3; ++id) store.existing.push_back({id, "cat", "old", 4, "t", std::nullopt, std::nullopt});
  store.failing = [](const std::string&, const std::string& text) -> std::optional<std::string> {
    if (text.find('!') != std::string::npos) return "refused";
    return std::nullopt;
  };

  const std::size_t saved = brain_thinking::save_memories(store, answer, "cat");
  check(saved == store.memories.size() && store.synced.size() == saved);
  for (const auto& m : store.memories) {
    check(m.content.size() >= brain_thinking::kMemoryMinBytes && m.content.size() <= brain_thinking::kMemoryMaxBytes);
    check(is_piece(answer, m.content) && m.importance == 7 && m.memory_type == "knowledge");
  }

  const std::size_t updated = brain_thinking::update_memories(store, answer);
  check(updated == store.updates.size() && store.listings <= 1);
  for (const auto& u : store.updates) {
    check(u.id >= 1 && u.id <= 3 && u.importance == 4 && !u.content.empty() && is_piece(answer, u.content));
  }

  const std::size_t todos = brain_thinking::create_todos(store, answer);
  check(todos == store.todos.size());
  for (const auto& t : store.todos) {
    check(t.title.size() >= brain_thinking::kTodoMinBytes && t.title.size() <= brain_thinking::kTodoMaxBytes);
    check(is_piece(answer, t.title) && t.priority == 5);
  }

  brain_thinking::EntityIds ids;
  const std::size_t entities = brain_thinking::store_entities(store, answer, ids);
  check(entities == store.entities.size() && ids.size() <= entities);
  for (const auto& e : store.entities) check(!e.name.empty() && !e.entity_type.empty());
  const std::size_t relations = brain_thinking::store_relations(store, answer, ids);
  check(relations == store.relations.size());
  return 0;
}
