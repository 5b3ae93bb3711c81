// Scanning model answers for tags and writing what they carry.
#include "brain_thinking/answer_tags.h"
#include "brain_thinking/brain_line.h"

#include <unordered_map>

#include "core/diag.h"
#include "core/text.h"

namespace brain_thinking {

namespace {

// Given to the stored row and to the vector entry alike, so that the two agree.
constexpr int32_t kSavedImportance = 7;

// The trimmed fields of a body split at every "|".
std::vector<std::string> fields(std::string_view body) {
  // There is always at least one field: an empty body gives one empty text, "a||b" gives "a", ""
  // and "b", and a trailing bar adds an empty last field.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = body.find('|', start);
    // Without a further bar, npos goes in as the length, which substr takes as "up to the end".
    out.emplace_back(core::trim_white_space(body.substr(start, bar == std::string_view::npos ? bar : bar - start)));
    if (bar == std::string_view::npos) return out;
    start = bar + 1;
  }
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

namespace detail {

// Finds the first open marker at or after from and the first close marker behind it. With the
// markers [T] and [/T], the text "[T] hi [/T]" gives the body "hi" and next = 11, just past the
// close. An open marker without a close ends the search, and a second open marker before the close
// is part of the body. The body is a view, so the text must outlive the Tag.
std::optional<Tag> next_tag(std::string_view text, std::size_t from, std::string_view open, std::string_view close) {
  const std::size_t start = text.find(open, from);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t body = start + open.size();
  const std::size_t end = text.find(close, body);
  if (end == std::string_view::npos) return std::nullopt;
  return Tag{core::trim_white_space(text.substr(body, end - body)), end + close.size()};
}

// Gives the raw text between the open marker and the next bracket close. The last position is that
// of the bracket itself, so callers add its length to get behind it.
std::optional<Head> next_head(std::string_view text, std::size_t from, std::string_view open) {
  const std::size_t start = text.find(open, from);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t begin = start + open.size();
  const std::size_t end = text.find(kBracketClose, begin);
  if (end == std::string_view::npos) return std::nullopt;
  return Head{text.substr(begin, end - begin), begin, end};
}

// Skips heads whose text is not a number. With trim off, the text goes to the parser with its
// surrounding blanks.
std::optional<IdHead> next_id_head(std::string_view text, std::size_t from, std::string_view open, bool trim) {
  while (const auto head = next_head(text, from, open)) {
    if (const auto id = core::parse_strict_int64(trim ? core::trim_white_space(head->text) : head->text)) {
      return IdHead{*id, head->close};
    }
    // Goes on right behind the open marker, not behind the bracket: a broken head may have
    // swallowed a good one, as in "open x open 5]", where the second try finds 5.
    from = head->begin;
  }
  return std::nullopt;
}

}  // namespace detail

// Stores each memory tag of fitting length and returns how many rows were saved; a failed one is
// logged and the next is tried.
std::size_t save_memories(TagStore& store, std::string_view answer, const std::string& category) {
  std::size_t saved = 0;
  for (auto tag = detail::next_tag(answer, 0, kMemoryOpen, kMemoryClose); tag;
       tag = detail::next_tag(answer, tag->next, kMemoryOpen, kMemoryClose)) {
    // Both limits are inclusive and count bytes: ten Chinese characters of three UTF-8 bytes each
    // count as 30.
    if (tag->body.size() < kMemoryMinBytes || tag->body.size() > kMemoryMaxBytes) continue;
    const std::string content(tag->body);
    brain_line("Saving memory: " + std::string(core::utf8_prefix(content, 50)) + "...");
    auto id = store.add_brain_memory_enhanced(content, category, kSavedImportance, "knowledge", std::nullopt,
                                              std::nullopt, std::nullopt);
    if (!id) {
      brain_line("Failed to save memory: " + id.error());
      continue;
    }
    ++saved;
    brain_line("Memory saved with id: " + std::to_string(*id));
    // Comes after the insert because it needs the new id. The count is already raised, so it tells
    // of stored rows, not of vector entries.
    store.sync_single_memory_to_vector(*id, content, category, kSavedImportance);
  }
  return saved;
}

// Replaces the text of existing memories named by id and returns how many were changed.
std::size_t update_memories(TagStore& store, std::string_view answer) {
  // id -> importance, read once; an answer rewrites few memories of many.
  std::optional<Result<std::unordered_map<int64_t, int32_t>>> importance_of;
  std::size_t updated = 0;
  std::size_t pos = 0;
  while (const auto head = detail::next_id_head(answer, pos, kRewriteOpen, false)) {
    const int64_t id = head->id;
    const std::size_t body_begin = head->close + kBracketClose.size();
    const std::size_t close = answer.find(kRewriteClose, body_begin);
    // A rewrite without its close marker ends the scan; updates made before it stand.
    if (close == std::string_view::npos) break;
    // Moved on before the checks below, so that a skipped rewrite is not found again.
    pos = close + kRewriteClose.size();
    const std::string_view body = core::trim_white_space(answer.substr(body_begin, close - body_begin));
    // Passing an empty body on would blank the memory.
    if (body.empty()) continue;

    // Read at the first rewrite that has a body, so an answer without one costs no query. A
    // failure is kept as well, which skips the remaining rewrites without asking storage again.
    if (!importance_of) {
      auto memories = store.get_brain_memories();
      if (memories) {
        std::unordered_map<int64_t, int32_t> map;
        map.reserve(memories->size());
        for (const auto& m : *memories) map.emplace(m.id, m.importance);
        importance_of = std::move(map);
      } else {
        importance_of = fail(memories.error());
      }
    }
    if (!*importance_of) continue;
    // The update call takes an importance along with the text, so the old value is passed back to
    // keep it. An id that is not in the map is skipped.
    const auto found = (*importance_of)->find(id);
    if (found == (*importance_of)->end()) continue;
    if (auto s = store.update_brain_memory(id, std::string(body), found->second); s) {
      ++updated;
      brain_line("Updated memory ID:" + std::to_string(id));
    } else {
      brain_line("Failed to update memory " + std::to_string(id) + ": " + s.error());
    }
  }
  return updated;
}

std::size_t create_todos(TagStore& store, std::string_view answer) {
  std::size_t created = 0;
  for (auto tag = detail::next_tag(answer, 0, kTodoOpen, kTodoClose); tag;
       tag = detail::next_tag(answer, tag->next, kTodoOpen, kTodoClose)) {
    if (tag->body.size() < kTodoMinBytes || tag->body.size() > kTodoMaxBytes) continue;
    const std::string title(tag->body);
    if (!store.add_brain_todo(title, 5, "ai_learning", "research", std::nullopt)) continue;
    ++created;
    brain_line("Created todo from learning: " + title);
  }
  return created;
}

// Expects "name | type | description". Name and type must not be empty, and fields after the third
// are ignored. "Rust | language |" is stored without a description, because its third field is
// empty.
std::size_t store_entities(TagStore& store, std::string_view answer, EntityIds& ids) {
  std::size_t stored = 0;
  for (auto tag = detail::next_tag(answer, 0, kEntityOpen, kEntityClose); tag;
       tag = detail::next_tag(answer, tag->next, kEntityOpen, kEntityClose)) {
    std::vector<std::string> parts = fields(tag->body);
    if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) continue;
    const std::string& name = parts[0];
    const std::string& type = parts[1];
    const auto description = parts.size() >= 3 ? non_empty(parts[2]) : std::nullopt;
    auto id = store.upsert_entity(name, type, description);
    if (!id) {
      brain_line("Entity save err: " + id.error());
      continue;
    }
    // A name that comes up again takes the newest id. store_relations looks names up here, so it
    // should run after this call and with the same map.
    ids.insert_or_assign(name, *id);
    ++stored;
    brain_line("Entity: " + name + " (" + type + ")");
  }
  return stored;
}

// Expects "source | target | type | description", the last being optional, and links two entities
// by id.
std::size_t store_relations(TagStore& store, std::string_view answer, const EntityIds& ids) {
  // A name missing from ids is upserted as a plain "concept". The map is const and does not learn
  // the new id, so the same name goes through the upsert again at its next mention.
  auto id_of = [&](const std::string& name) -> std::optional<int64_t> {
    if (auto it = ids.find(name); it != ids.end()) return it->second;
    auto id = store.upsert_entity(name, "concept", std::nullopt);
    if (!id) return std::nullopt;
    return *id;
  };
  std::size_t stored = 0;
  for (auto tag = detail::next_tag(answer, 0, kRelationOpen, kRelationClose); tag;
       tag = detail::next_tag(answer, tag->next, kRelationOpen, kRelationClose)) {
    std::vector<std::string> parts = fields(tag->body);
    if (parts.size() < 3) continue;
    const std::string& source = parts[0];
    const std::string& target = parts[1];
    const std::string& type = parts[2];
    const auto description = parts.size() >= 4 ? non_empty(parts[3]) : std::nullopt;
    const auto source_id = id_of(source);
    const auto target_id = id_of(target);
    // A relation needs both ends, so one that could not be resolved drops the tag and the scan
    // goes on.
    if (!source_id || !target_id) continue;
    if (auto r = store.add_relation(*source_id, *target_id, type, description, std::nullopt); r) {
      ++stored;
      brain_line("Relation: " + source + " --[" + type + "]--> " + target);
    } else {
      brain_line("Relation save err: " + r.error());
    }
  }
  return stored;
}

}  // namespace brain_thinking
