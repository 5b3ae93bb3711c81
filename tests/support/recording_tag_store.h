#pragma once
// A TagStore that records every write in memory instead of a database, with
// memories it starts from and a way to make chosen writes fail. Header-only,
// so the fuzz targets can use it without the test support library.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brain_thinking/answer_tags.h"

namespace testing_support {

class RecordingTagStore final : public brain_thinking::TagStore {
 public:
  struct Memory {
    int64_t id;
    std::string content, category;
    int32_t importance;
    std::string memory_type;
    std::optional<std::string> source_url, source_session_id;
    std::optional<int64_t> category_id;
  };
  struct Todo {
    std::string title;
    int32_t priority;
    std::optional<std::string> source, todo_type, description;
  };
  struct Entity {
    int64_t id;
    std::string name, entity_type;
    std::optional<std::string> description;
  };
  struct Relation {
    int64_t source, target;
    std::string relation_type;
    std::optional<std::string> description;
    std::optional<int64_t> memory_id;
  };
  struct Update {
    int64_t id;
    std::string content;
    int32_t importance;
  };

  // Stays as the test set it: added and updated memories go to the vectors below and don't show up
  // in a later listing.
  std::vector<database::BrainMemory> existing;  // what get_brain_memories answers
  std::optional<std::string> listing_error;      // makes get_brain_memories fail
  // Returns an error text to make that write fail ("memory", "todo",
  // "entity", "relation", "update"), given the write's main text.
  std::function<std::optional<std::string>(const std::string& what, const std::string& text)> failing;

  std::vector<Memory> memories;
  // Memory ids in the order they were synced, repeats included; the text and importance passed
  // along are dropped.
  std::vector<int64_t> synced;
  std::vector<Update> updates;
  std::vector<Todo> todos;
  std::vector<Entity> entities;  // one per successful upsert call
  std::vector<Relation> relations;
  // Counts failed listings too, as it goes up before listing_error is looked at.
  int listings = 0;

  Result<int64_t> add_brain_memory_enhanced(const std::string& content, const std::string& category,
                                            int32_t importance, const std::string& memory_type,
                                            const std::optional<std::string>& source_url,
                                            const std::optional<std::string>& source_session_id,
                                            std::optional<int64_t> category_id) override {
    if (auto e = fails("memory", content)) return fail(*e);
    memories.push_back({next_id_, content, category, importance, memory_type, source_url, source_session_id,
                        category_id});
    // The counter moves only after the push, so the recorded id and the returned one agree: the
    // first write gets 1000, the next new row of whatever kind 1001.
    return next_id_++;
  }
  void sync_single_memory_to_vector(int64_t memory_id, const std::string&, const std::string&, int32_t) override {
    synced.push_back(memory_id);
  }
  Result<std::vector<database::BrainMemory>> get_brain_memories() override {
    ++listings;
    if (listing_error) return fail(*listing_error);
    return existing;
  }
  // The id isn't looked up in existing or memories, so an update to an unknown id succeeds and is
  // recorded.
  Status update_brain_memory(int64_t id, const std::string& content, int32_t importance) override {
    if (auto e = fails("update", content)) return fail(*e);
    updates.push_back({id, content, importance});
    return {};
  }
  Result<int64_t> add_brain_todo(const std::string& title, int32_t priority, const std::optional<std::string>& source,
                                 const std::optional<std::string>& todo_type,
                                 const std::optional<std::string>& description) override {
    if (auto e = fails("todo", title)) return fail(*e);
    todos.push_back({title, priority, source, todo_type, description});
    return next_id_++;
  }
  // Name and type together identify an entity, compared exactly. Upserting ("Ann", "person") twice
  // on a fresh store gives 1000 both times and leaves two entries, each with its own description;
  // ("Ann", "place") then gets 1001.
  Result<int64_t> upsert_entity(const std::string& name, const std::string& entity_type,
                                const std::optional<std::string>& description) override {
    if (auto e = fails("entity", name)) return fail(*e);
    for (const auto& e : entities) {
      if (e.name == name && e.entity_type == entity_type) {
        // The push may move the vector, and e with it.
        const int64_t id = e.id;
        entities.push_back({id, name, entity_type, description});
        return id;
      }
    }
    entities.push_back({next_id_, name, entity_type, description});
    return next_id_++;
  }
  // The endpoints are recorded as given, without checking that such entities exist, and an
  // identical relation is added again under a new id.
  Result<int64_t> add_relation(int64_t source_entity_id, int64_t target_entity_id, const std::string& relation_type,
                               const std::optional<std::string>& description,
                               std::optional<int64_t> memory_id) override {
    if (auto e = fails("relation", relation_type)) return fail(*e);
    relations.push_back({source_entity_id, target_entity_id, relation_type, description, memory_id});
    return next_id_++;
  }

 private:
  // An unset hook means no write fails; calling an empty std::function would throw.
  std::optional<std::string> fails(const std::string& what, const std::string& text) const {
    return failing ? failing(what, text) : std::nullopt;
  }
  // Starting memories with ids below 1000 can't collide with the ids handed out here.
  int64_t next_id_ = 1000;
};

}  // namespace testing_support
