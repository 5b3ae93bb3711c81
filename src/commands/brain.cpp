// Brain commands that are one storage operation each: memories by category
// and type, categories and their tree, chat sessions, interests with their
// source and weight, brain skills and the demonstration data. The
// asynchronous brain commands join this area with the brain itself.
// Synchronous; run on the main thread. Errors are the database's texts.
#include "commands/registry.h"
#include "database/database.h"
#include "vectordb/vectordb.h"

namespace commands::brain {
namespace {

Result<std::string> generate_mock_data(const DbHandle& db) {
  if (auto s = db->generate_mock_chat_data(); !s) return fail(s.error());
  return std::string("模拟数据生成成功");
}

Result<int64_t> add_brain_skill(const DbHandle& db, const std::string& name,
                                const std::optional<std::string>& description,
                                const std::optional<std::string>& category) {
  return db->add_brain_skill(name, description, category.value_or("general"));
}

// The rows of the vector store, counted over a connection of its own.
Result<int64_t> get_vector_memory_count() {
  auto store = vectordb::read_vector_db();
  if (!store) return fail(store.error());
  auto n = (*store)->count_memories();
  if (!n) return fail(n.error());
  return static_cast<int64_t>(*n);
}

}  // namespace
}  // namespace commands::brain

namespace commands {

void register_brain_commands(CommandTable& table) {
  using D = database::Database;
  // A member operation of the shared handle, called with the read arguments.
  auto on_db = [](auto member) {
    return [member](const DbHandle& handle, auto&&... args) {
      return ((*handle).*member)(std::forward<decltype(args)>(args)...);
    };
  };
  table.add("get_memories_by_category_prefix", Kind::sync,
            handler(on_db(&D::get_memories_by_category_prefix), db, arg<std::string>("prefix")));
  table.add("get_memories_by_category", Kind::sync,
            handler(on_db(&D::get_memories_by_category), db, arg<std::string>("category")));
  table.add("get_memories_by_type", Kind::sync,
            handler(on_db(&D::get_memories_by_type), db, arg<std::string>("memoryType")));
  table.add("get_distinct_memory_categories", Kind::sync, handler(on_db(&D::get_distinct_memory_categories), db));
  table.add("add_brain_interest_with_source", Kind::sync,
            handler(on_db(&D::add_brain_interest_with_source), db, arg<std::string>("category"),
                    arg<std::string>("name"), arg<int32_t>("level"), arg<std::string>("source"),
                    arg<double>("aiWeight")));
  table.add("update_interest_ai_weight", Kind::sync,
            handler(on_db(&D::update_interest_ai_weight), db, arg<int64_t>("id"), arg<double>("weight")));
  table.add("update_session_summary", Kind::sync,
            handler(on_db(&D::update_session_summary), db, arg<std::string>("sessionId"),
                    arg<std::string>("summary"), opt<std::string>("title")));
  table.add("get_or_create_chat_session", Kind::sync,
            handler(on_db(&D::get_or_create_chat_session), db, arg<std::string>("sessionId")));
  table.add("get_unsummarized_sessions", Kind::sync, handler(on_db(&D::get_unsummarized_sessions), db));
  table.add("add_memory_category", Kind::sync,
            handler(on_db(&D::add_memory_category), db, arg<std::string>("name"), opt<int64_t>("parentId"),
                    opt<std::string>("icon"), opt<std::string>("color"), opt<std::string>("description")));
  table.add("get_memory_category_tree", Kind::sync, handler(on_db(&D::get_memory_category_tree), db));
  table.add("get_category_children", Kind::sync,
            handler(on_db(&D::get_category_children), db, opt<int64_t>("parentId")));
  table.add("get_memory_categories", Kind::sync, handler(on_db(&D::get_memory_categories), db));
  table.add("get_brain_skills", Kind::sync, handler(on_db(&D::get_brain_skills), db));
  table.add("add_brain_skill", Kind::sync,
            handler(&brain::add_brain_skill, db, arg<std::string>("name"), opt<std::string>("description"),
                    opt<std::string>("category")));
  table.add("toggle_brain_skill", Kind::sync,
            handler(on_db(&D::toggle_brain_skill), db, arg<int64_t>("id"), arg<bool>("enabled")));
  table.add("delete_brain_skill", Kind::sync, handler(on_db(&D::delete_brain_skill), db, arg<int64_t>("id")));
  table.add("generate_mock_data", Kind::sync, handler(&brain::generate_mock_data, db));
  table.add("get_vector_memory_count", Kind::async, handler(&brain::get_vector_memory_count));
}

}  // namespace commands
