// The brain page's commands: its records (thoughts, todos, interests,
// actions, notifications, the entity graph, memories, categories and their
// tree, chat sessions, brain skills, the demonstration data), its status,
// settings and statistics, the vector store, and the runs it starts. The
// synchronous rows run on the main thread, the asynchronous ones on the
// blocking pool. Errors are the database's texts; the commands fill only the
// defaults the page leaves to them.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <tuple>

#include "brain_thinking/brain_thinking.h"
#include "commands/registry.h"
#include "core/time.h"
#include "database/database.h"
#include "platform/app.h"
#include "vectordb/vectordb.h"

namespace commands::brain {
namespace {

Result<std::string> generate_mock_data(const DbHandle& db) {
  if (auto s = db->generate_mock_chat_data(); !s) return fail(s.error());
  return std::string("模拟数据生成成功");
}

// An absent category becomes "general", while an absent description is passed on as absent.
Result<int64_t> add_brain_skill(const DbHandle& db, const std::string& name,
                                const std::optional<std::string>& description,
                                const std::optional<std::string>& category) {
  return db->add_brain_skill(name, description, category.value_or("general"));
}

// An interest sent without a source is recorded as "manual"; the other fields have no default and
// must be sent.
Result<int64_t> add_brain_interest(const DbHandle& db, const std::string& category, const std::string& name,
                                   int32_t level, const std::optional<std::string>& source) {
  return db->add_brain_interest(category, name, level, source.value_or("manual"));
}

Result<int64_t> add_brain_action(const DbHandle& db, const std::string& title,
                                 const std::optional<std::string>& action_type,
                                 const std::optional<std::string>& content, std::optional<int64_t> related_todo_id,
                                 const std::optional<std::string>& source) {
  return db->add_brain_action(title, action_type.value_or("manual"), content, related_todo_id, source);
}

// Without days every action goes; with days the cut-off is compared as text
// with created_at, so it is written by the same formatter.
Result<uint64_t> clear_brain_actions(const DbHandle& db, std::optional<int64_t> days) {
  // An absent value and 0 are different requests: absent clears every action, while 0 puts the
  // cut-off at the present moment.
  if (!days) return db->clear_all_brain_actions();
  // A very large number of days can leave the range of the clock; the call then fails before
  // anything is deleted.
  auto cutoff = core::days_before(std::chrono::system_clock::now(), *days);
  if (!cutoff) return fail("Cut-off out of range: " + std::to_string(*days) + " days");
  // Text order matches time order only while both strings share one layout and offset, so changing
  // the format here alone would select the wrong rows.
  return db->clear_brain_actions_before(core::format_rfc3339_utc(*cutoff));
}

// An unsigned limit beyond the signed range asks for every row anyway.
int64_t signed_limit(uint64_t limit) {
  // The cap keeps the cast from going negative: 50 stays 50, while 18446744073709551615 becomes
  // 9223372036854775807 instead of -1. The explicit template argument is needed because the two
  // operands have different types.
  return static_cast<int64_t>(std::min<uint64_t>(limit, std::numeric_limits<int64_t>::max()));
}

Result<std::vector<database::MemoryEntity>> get_knowledge_graph(const DbHandle& db, uint64_t limit) {
  return db->get_all_entities(signed_limit(limit));
}

Result<std::vector<database::MemoryEntity>> search_knowledge_entities(const DbHandle& db, const std::string& query,
                                                                      uint64_t limit) {
  return db->search_entities(query, signed_limit(limit));
}

// (name, entity type, description)
using EntityTriple = std::tuple<std::string, std::string, std::optional<std::string>>;
// (source name, target name, relation type, description)
using RelationQuad = std::tuple<std::string, std::string, std::string, std::optional<std::string>>;

// Runs statement by statement without a transaction: the first failure ends
// the call and what was written before it stays.
Result<std::string> extract_entities_from_memory(const DbHandle& db, int64_t memory_id,
                                                 const std::vector<EntityTriple>& entities,
                                                 const std::vector<RelationQuad>& relations) {
  // Maps the names sent in this call to their row ids, since relations arrive by name but are
  // stored by id. It must be complete before the relation loop starts, which is why the entities
  // are handled first.
  std::map<std::string, int64_t> ids;  // a later triple of the same name wins
  for (const auto& [name, type, description] : entities) {
    auto id = db->upsert_entity(name, type, description);
    if (!id) return fail(id.error());
    db->link_entity_to_memory(*id, memory_id);
    ids[name] = *id;
  }
  std::size_t stored = 0;
  for (const auto& [source, target, type, description] : relations) {
    auto from = ids.find(source);
    auto to = ids.find(target);
    // Both ends must be among this call's entities; a name that only the database knows is not
    // looked up. Such a relation is skipped without an error and left out of the count.
    if (from == ids.end() || to == ids.end()) continue;
    if (auto r = db->add_relation(from->second, to->second, type, description, memory_id); !r) return fail(r.error());
    ++stored;
  }
  // Entities are counted as sent, relations as stored. With entities A, B and A again and
  // relations A to B and A to C, the text reports 3 entities and 1 relation, because the repeated
  // A is counted twice and C has no id.
  return "提取完成: " + std::to_string(entities.size()) + " 个实体, " + std::to_string(stored) + " 条关系";
}

// The rows of the vector store, counted over a connection of its own; a
// slot without a store holds none.
Result<int64_t> get_vector_memory_count() {
  // Testing the slot first keeps two states apart: no slot at all is an error, while a slot that
  // holds no store counts as 0 below.
  if (!vectordb::VECTOR_DB) return fail("VectorDB not initialized");
  auto store = vectordb::read_vector_db();
  if (!store) return 0;
  auto n = (*store)->count_memories();
  if (!n) return fail(n.error());
  return static_cast<int64_t>(*n);
}

// A missing app handle and an app without a data directory end in the same error, so callers need
// not test the pointer themselves.
Result<std::filesystem::path> data_dir_of(const platform::AppHandle* app) {
  auto dir = app ? app->app_data_dir() : std::nullopt;
  if (!dir) return fail("no application-data directory");
  return *dir;
}

// Fails before the store is touched when there is no directory. The dimension comes from
// vectordb's own constant, so the page cannot ask for another vector size.
Status init_vector_db(platform::AppHandle* app) {
  auto dir = data_dir_of(app);
  if (!dir) return fail("无法获取数据目录: " + dir.error());
  return vectordb::init_vector_db(*dir, vectordb::kDimension);
}

// Hands over the whole Result, not the unwrapped path, so a missing directory does not end the
// call here: the callee receives the error and decides what follows.
Result<std::string> sync_all_memories_to_vector(const DbHandle& db, platform::AppHandle* app) {
  return brain_thinking::sync_all_memories_to_vector(db, data_dir_of(app));
}

// Reads the same "owner_email" key that set_owner_email writes, so the literal has to change in
// both together. The return type keeps a failed read apart from an address that is not set.
Result<std::optional<std::string>> get_owner_email(const DbHandle& db) {
  return db->get_config_value("owner_email");
}

Status set_owner_email(const DbHandle& db, const std::string& email) { return db->set_config("owner_email", email); }

std::string unknown_action(const std::string& action) {
  return "Unknown action: " + action + ". Supported: think, todo, learn, notify_judge, summarize, memory_review";
}

// Runs in the command's own task; the page has its answer when the run has
// ended. Nothing registers the run or keeps it from overlapping another.
Result<std::string> trigger_brain_action(const DbHandle& db, const std::string& action) {
  using brain_thinking::ThinkingType;
  // An empty optional stands for the full cycle, a value for one kind of thinking. The map is
  // built once, on the first call; initialising a static local is thread-safe, and being const it
  // can then be read from several pool threads at once. Lookup is exact, so "Think" is unknown.
  static const std::map<std::string, std::optional<ThinkingType>, std::less<>> kActions = {
      {"think", std::nullopt},
      {"reflection", std::nullopt},
      {"todo", ThinkingType::TodoCheck},
      {"todo_check", ThinkingType::TodoCheck},
      {"learn", ThinkingType::Learning},
      {"learning", ThinkingType::Learning},
      {"notify_judge", ThinkingType::NotifyJudge},
      {"summarize", ThinkingType::Summarize},
      {"memory_review", ThinkingType::MemoryReview},
  };
  auto it = kActions.find(action);
  // Rejected before a thinker is built, so an unknown name starts no run.
  if (it == kActions.end()) return fail(unknown_action(action));
  const auto thinker = brain_thinking::BrainThinker::from_db(db);
  return it->second ? thinker.think(*it->second) : thinker.think_full_cycle();
}

}  // namespace
}  // namespace commands::brain

namespace commands {

// Rows that need no logic bind a Database member through db_row; those that fill a default,
// convert a value or combine calls go through a function above with handler. The quoted argument
// names are the keys the page sends, and the bindings follow the order of the target's parameters,
// so swapping two of the same type would still compile and mix up the values. arg marks a required
// value, opt one that reaches the target as an empty optional when omitted.
void register_brain_commands(CommandTable& table) {
  using D = database::Database;
  using brain::EntityTriple;
  using brain::RelationQuad;

  // Thoughts
  table.add("add_brain_thought", Kind::async,
            db_row(&D::add_brain_thought, "", arg<std::string>("thoughtType"), arg<std::string>("content"),
                    opt<std::string>("source")));
  table.add("get_brain_thoughts", Kind::async, db_row(&D::get_brain_thoughts, "", opt<int64_t>("limit")));
  table.add("delete_brain_thought", Kind::async, db_row(&D::delete_brain_thought, "", arg<int64_t>("id")));
  table.add("clear_brain_thoughts", Kind::async,
            db_row(&D::clear_brain_thoughts, "", opt<std::string>("thoughtType")));

  // Todos
  table.add("add_brain_todo", Kind::async,
            db_row(&D::add_brain_todo, "", arg<std::string>("title"), arg<int32_t>("priority"),
                    opt<std::string>("source"), opt<std::string>("todoType"), opt<std::string>("description")));
  table.add("get_brain_todos", Kind::async, db_row(&D::get_brain_todos, ""));
  table.add("update_brain_todo", Kind::async,
            db_row(&D::update_brain_todo, "", arg<int64_t>("id"), arg<std::string>("status")));
  table.add("delete_brain_todo", Kind::async, db_row(&D::delete_brain_todo, "", arg<int64_t>("id")));
  table.add("get_pending_ai_todos", Kind::async, db_row(&D::get_pending_ai_todos, ""));

  // Interests
  table.add("add_brain_interest", Kind::async,
            handler(&brain::add_brain_interest, db, arg<std::string>("category"), arg<std::string>("name"),
                    arg<int32_t>("level"), opt<std::string>("source")));
  table.add("get_brain_interests", Kind::async, db_row(&D::get_brain_interests, ""));
  table.add("update_brain_interest", Kind::async,
            db_row(&D::update_brain_interest, "", arg<int64_t>("id"), arg<std::string>("name"),
                    arg<int32_t>("level"), opt<std::string>("notes")));
  table.add("delete_brain_interest", Kind::async, db_row(&D::delete_brain_interest, "", arg<int64_t>("id")));

  // Actions
  table.add("add_brain_action", Kind::async,
            handler(&brain::add_brain_action, db, arg<std::string>("title"), opt<std::string>("actionType"),
                    opt<std::string>("content"), opt<int64_t>("relatedTodoId"), opt<std::string>("source")));
  table.add("get_brain_actions", Kind::async, db_row(&D::get_brain_actions, ""));
  table.add("update_brain_action", Kind::async,
            db_row(&D::update_brain_action, "", arg<int64_t>("id"), arg<std::string>("title"),
                    opt<std::string>("content")));
  table.add("delete_brain_action", Kind::async, db_row(&D::delete_brain_action, "", arg<int64_t>("id")));
  // Goes through a handler because the page sends a number of days and the database wants a
  // formatted time.
  table.add("clear_brain_actions", Kind::async, handler(&brain::clear_brain_actions, db, opt<int64_t>("days")));
  table.add("get_brain_actions_count", Kind::async, db_row(&D::get_brain_actions_count, ""));

  // Notifications
  table.add("get_brain_notifications", Kind::async,
            db_row(&D::get_brain_notifications, "", opt<int64_t>("limit")));
  table.add("mark_notification_read", Kind::async, db_row(&D::mark_notification_read, "", arg<int64_t>("id")));
  table.add("mark_all_notifications_read", Kind::async, db_row(&D::mark_all_notifications_read, ""));

  // The entity graph
  table.add("get_entity_subgraph", Kind::async,
            db_row(&D::get_entity_graph, "", arg<std::string>("entityName")));
  // The limit is required and unsigned here; signed_limit converts it before the database sees it.
  table.add("get_knowledge_graph", Kind::async, handler(&brain::get_knowledge_graph, db, arg<uint64_t>("limit")));
  table.add("get_entity_related_memories", Kind::async,
            db_row(&D::get_entity_memories, "", arg<int64_t>("entityId")));
  table.add("search_knowledge_entities", Kind::async,
            handler(&brain::search_knowledge_entities, db, arg<std::string>("query"), arg<uint64_t>("limit")));
  // Each entity and relation is a tuple, so its parts are identified by position: swapping source
  // and target reverses the relation without an error.
  table.add("extract_entities_from_memory", Kind::async,
            handler(&brain::extract_entities_from_memory, db, arg<int64_t>("memoryId"),
                    arg<std::vector<EntityTriple>>("entities"), arg<std::vector<RelationQuad>>("relations")));

  // Memories; the vector store follows an edit or a delete at its next
  // reconciliation, not here.
  table.add("get_brain_memories", Kind::async, db_row(&D::get_brain_memories, ""));
  table.add("update_brain_memory", Kind::async,
            db_row(&D::update_brain_memory, "", arg<int64_t>("id"), arg<std::string>("content"),
                    arg<int32_t>("importance")));
  table.add("delete_brain_memory", Kind::async, db_row(&D::delete_brain_memory, "", arg<int64_t>("id")));

  // Memories by category and type, categories, sessions, brain skills
  table.add("get_memories_by_category_prefix", Kind::sync,
            db_row(&D::get_memories_by_category_prefix, "", arg<std::string>("prefix")));
  table.add("get_memories_by_category", Kind::sync,
            db_row(&D::get_memories_by_category, "", arg<std::string>("category")));
  table.add("get_memories_by_type", Kind::sync,
            db_row(&D::get_memories_by_type, "", arg<std::string>("memoryType")));
  table.add("get_distinct_memory_categories", Kind::sync, db_row(&D::get_distinct_memory_categories, ""));
  // Unlike add_brain_interest, this row goes straight to the database, so nothing fills in a
  // missing source.
  table.add("add_brain_interest_with_source", Kind::sync,
            db_row(&D::add_brain_interest_with_source, "", arg<std::string>("category"),
                    arg<std::string>("name"), arg<int32_t>("level"), arg<std::string>("source"),
                    arg<double>("aiWeight")));
  table.add("update_interest_ai_weight", Kind::sync,
            db_row(&D::update_interest_ai_weight, "", arg<int64_t>("id"), arg<double>("weight")));
  table.add("update_session_summary", Kind::sync,
            db_row(&D::update_session_summary, "", arg<std::string>("sessionId"),
                    arg<std::string>("summary"), opt<std::string>("title")));
  table.add("get_or_create_chat_session", Kind::sync,
            db_row(&D::get_or_create_chat_session, "", arg<std::string>("sessionId")));
  table.add("get_unsummarized_sessions", Kind::sync, db_row(&D::get_unsummarized_sessions, ""));
  // Only the name is required; without parentId the database receives an empty optional, not 0.
  table.add("add_memory_category", Kind::sync,
            db_row(&D::add_memory_category, "", arg<std::string>("name"), opt<int64_t>("parentId"),
                    opt<std::string>("icon"), opt<std::string>("color"), opt<std::string>("description")));
  table.add("get_memory_category_tree", Kind::sync, db_row(&D::get_memory_category_tree, ""));
  table.add("get_category_children", Kind::sync,
            db_row(&D::get_category_children, "", opt<int64_t>("parentId")));
  table.add("get_memory_categories", Kind::sync, db_row(&D::get_memory_categories, ""));
  table.add("get_brain_skills", Kind::sync, db_row(&D::get_brain_skills, ""));
  table.add("add_brain_skill", Kind::sync,
            handler(&brain::add_brain_skill, db, arg<std::string>("name"), opt<std::string>("description"),
                    opt<std::string>("category")));
  table.add("toggle_brain_skill", Kind::sync,
            db_row(&D::toggle_brain_skill, "", arg<int64_t>("id"), arg<bool>("enabled")));
  table.add("delete_brain_skill", Kind::sync, db_row(&D::delete_brain_skill, "", arg<int64_t>("id")));
  table.add("generate_mock_data", Kind::sync, handler(&brain::generate_mock_data, db));

  // The vector store and the brain's runs
  table.add("get_vector_memory_count", Kind::async, handler(&brain::get_vector_memory_count));
  // The app handle is supplied by the program rather than by the page, which sends no arguments
  // for this command.
  table.add("init_vector_db", Kind::async, handler(&brain::init_vector_db, app));
  table.add("sync_all_memories_to_vector", Kind::async, handler(&brain::sync_all_memories_to_vector, db, app));
  table.add("trigger_brain_action", Kind::async, handler(&brain::trigger_brain_action, db, arg<std::string>("action")));

  // Status, settings and statistics
  table.add("get_brain_status", Kind::async, db_row(&D::get_brain_status, ""));
  table.add("get_brain_config", Kind::async, db_row(&D::get_brain_config, "", arg<std::string>("key")));
  table.add("set_brain_config", Kind::async,
            db_row(&D::set_brain_config, "", arg<std::string>("key"), arg<std::string>("value")));
  table.add("get_owner_email", Kind::async, handler(&brain::get_owner_email, db));
  table.add("set_owner_email", Kind::async, handler(&brain::set_owner_email, db, arg<std::string>("email")));
  table.add("get_memory_stats", Kind::async, db_row(&D::get_memory_stats, ""));
  table.add("get_brain_activity_stats", Kind::async, db_row(&D::get_brain_activity_stats, ""));
  // Both bounds are required, so the page decides them on each call and no default is filled in
  // here.
  table.add("cleanup_expired_memories", Kind::async,
            db_row(&D::cleanup_expired_memories, "", arg<int64_t>("retentionDays"), arg<int32_t>("minImportance")));
}

}  // namespace commands
