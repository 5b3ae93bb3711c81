// The tag passes bound to the thinker's database and vector store.
#include "brain_thinking/answer_tags.h"
#include "brain_thinking/brain_thinking.h"
#include "database/database.h"

namespace brain_thinking {

namespace {

// Connects the tag passes to real storage: each record operation is forwarded unchanged to the
// thinker's database, and the vector sync goes to the thinker itself. The three BrainThinker
// methods below build such a store for a single pass and hand it to the matching free function.
// The store keeps references to the thinker and its database and owns neither, so both must
// outlive it. Its constructor dereferences the thinker's handle at once, so that handle must
// already hold a database.
class DatabaseTagStore final : public TagStore {
 public:
  explicit DatabaseTagStore(const BrainThinker& thinker) : thinker_(thinker), db_(*thinker.db()) {}

  Result<int64_t> add_brain_memory_enhanced(const std::string& content, const std::string& category,
                                            int32_t importance, const std::string& memory_type,
                                            const std::optional<std::string>& source_url,
                                            const std::optional<std::string>& source_session_id,
                                            std::optional<int64_t> category_id) override {
    return db_.add_brain_memory_enhanced(content, category, importance, memory_type, source_url, source_session_id,
                                         category_id);
  }
  void sync_single_memory_to_vector(int64_t memory_id, const std::string& content, const std::string& category,
                                    int32_t importance) override {
    thinker_.sync_single_memory_to_vector(memory_id, content, category, importance);
  }
  Result<std::vector<database::BrainMemory>> get_brain_memories() override { return db_.get_brain_memories(); }
  Status update_brain_memory(int64_t id, const std::string& content, int32_t importance) override {
    return db_.update_brain_memory(id, content, importance);
  }
  Result<int64_t> add_brain_todo(const std::string& title, int32_t priority, const std::optional<std::string>& source,
                                 const std::optional<std::string>& todo_type,
                                 const std::optional<std::string>& description) override {
    return db_.add_brain_todo(title, priority, source, todo_type, description);
  }
  Result<int64_t> upsert_entity(const std::string& name, const std::string& entity_type,
                                const std::optional<std::string>& description) override {
    return db_.upsert_entity(name, entity_type, description);
  }
  Result<int64_t> add_relation(int64_t source_entity_id, int64_t target_entity_id, const std::string& relation_type,
                               const std::optional<std::string>& description,
                               std::optional<int64_t> memory_id) override {
    return db_.add_relation(source_entity_id, target_entity_id, relation_type, description, memory_id);
  }

 private:
  const BrainThinker& thinker_;
  database::Database& db_;
};

}  // namespace

// The caller owns the store but not what it refers to. Keep one store across several passes when
// they belong to the same answer; it holds no state of its own between calls.
std::unique_ptr<TagStore> database_tag_store(const BrainThinker& thinker) {
  return std::make_unique<DatabaseTagStore>(thinker);
}

// The temporary store lives until the end of the full expression, so it stays valid for the whole
// pass and is gone when the count is returned.
std::size_t BrainThinker::extract_and_save_memories(std::string_view answer, const std::string& category) const {
  return save_memories(*database_tag_store(*this), answer, category);
}

// The pass gets old importances through get_brain_memories and hands them back to
// update_brain_memory, which takes content and importance together.
std::size_t BrainThinker::extract_and_update_memories(std::string_view answer) const {
  return update_memories(*database_tag_store(*this), answer);
}

std::size_t BrainThinker::extract_and_create_todos_from_tags(std::string_view answer) const {
  return create_todos(*database_tag_store(*this), answer);
}

}  // namespace brain_thinking
