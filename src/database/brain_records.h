#pragma once
// The records of the brain's tables and of the chat-session rows, as the
// operations of Database answer them (see the brain section of database.h).
// Plain values: field order is JSON key order, an absent optional is written
// as null, and pairs are written as two-element arrays.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "database/vector_memory.h"

namespace database {

// ---- Status and settings ---------------------------------------------------

struct BrainStatus {
  std::string status = "Idle";
  std::optional<std::string> current_task;
  std::optional<std::string> last_action_time;
  bool auto_run_enabled = true;
  bool operator==(const BrainStatus&) const = default;
};
void to_json(core::OrderedJson& j, const BrainStatus& s);

// ---- Memories --------------------------------------------------------------

struct BrainMemory {
  int64_t id = 0;
  std::string category;
  std::string content;
  int32_t importance = 0;
  std::string created_at;
  std::optional<std::string> event_time;
  std::optional<std::string> updated_at;
  bool operator==(const BrainMemory&) const = default;
};
void to_json(core::OrderedJson& j, const BrainMemory& m);

// (category text, number of memories)
using CategoryCount = std::pair<std::string, int64_t>;

struct MemoryStats {
  int64_t total = 0;
  double avg_importance = 0.0;
  std::optional<std::string> oldest;
  std::optional<std::string> newest;
  std::vector<CategoryCount> categories;  // largest count first
  bool operator==(const MemoryStats&) const = default;
};
void to_json(core::OrderedJson& j, const MemoryStats& s);

// A keyword hit: the memory and its BM25 score, larger is better.
using KeywordHit = std::pair<VectorMemory, double>;

// ---- Thoughts, actions, notifications, dashboard ---------------------------

struct BrainThought {
  int64_t id = 0;
  std::string thought_type;
  std::string content;
  std::optional<std::string> source;
  std::string created_at;
  bool operator==(const BrainThought&) const = default;
};
void to_json(core::OrderedJson& j, const BrainThought& t);

struct BrainAction {
  int64_t id = 0;
  std::string title;
  std::string action_type;
  std::optional<std::string> content;
  std::optional<int64_t> related_todo_id;
  std::optional<std::string> source;
  std::string status;
  std::string created_at;
  bool operator==(const BrainAction&) const = default;
};
void to_json(core::OrderedJson& j, const BrainAction& a);

struct BrainNotification {
  int64_t id = 0;
  std::string title;
  std::string content;
  std::string ntype;
  bool is_read = false;  // the stored value is not 0
  std::optional<std::string> source;
  std::string created_at;
  bool operator==(const BrainNotification&) const = default;
};
void to_json(core::OrderedJson& j, const BrainNotification& n);

// "today" is the local calendar day of the machine (TZ honoured).
struct BrainActivityStats {
  int64_t today_thoughts = 0;
  int64_t today_memories = 0;
  int64_t today_actions = 0;
  int64_t today_todos_done = 0;
  int64_t total_memories = 0;
  int64_t total_thoughts = 0;
  int64_t total_actions = 0;
  int64_t unread_notifications = 0;
  std::vector<std::string> recent_logs;  // newest brain log messages, at most 5
  bool operator==(const BrainActivityStats&) const = default;
};
void to_json(core::OrderedJson& j, const BrainActivityStats& s);

// ---- Categories ------------------------------------------------------------

struct MemoryCategory {
  int64_t id = 0;
  std::string name;
  std::optional<int64_t> parent_id;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  std::optional<std::string> description;
  std::string created_at;
  bool operator==(const MemoryCategory&) const = default;
};
void to_json(core::OrderedJson& j, const MemoryCategory& c);

// A node of the category tree. Nodes derived from memory category texts
// (when no category is declared) have negative ids and no icon, colour or
// description.
struct CategoryTreeNode {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  std::optional<std::string> description;
  int64_t memory_count = 0;        // memories of this node alone
  int64_t total_memory_count = 0;  // memories of the whole subtree
  std::vector<CategoryTreeNode> children;  // by name
  bool operator==(const CategoryTreeNode&) const = default;
};
void to_json(core::OrderedJson& j, const CategoryTreeNode& n);

// ---- Entity graph ----------------------------------------------------------

struct MemoryEntity {
  int64_t id = 0;
  std::string name;
  std::string entity_type;
  std::optional<std::string> description;
  std::string first_seen_at;
  std::string last_seen_at;
  int32_t mention_count = 0;
  bool operator==(const MemoryEntity&) const = default;
};
void to_json(core::OrderedJson& j, const MemoryEntity& e);

struct MemoryRelation {
  int64_t id = 0;
  int64_t source_entity_id = 0;
  int64_t target_entity_id = 0;
  std::string relation_type;
  std::optional<std::string> description;
  double weight = 1.0;
  std::optional<int64_t> memory_id;
  std::string created_at;
  bool operator==(const MemoryRelation&) const = default;
};
void to_json(core::OrderedJson& j, const MemoryRelation& r);

// A relation and the entity at its other end.
using RelatedEntity = std::pair<MemoryRelation, MemoryEntity>;

struct EntityWithRelations {
  MemoryEntity entity;
  std::vector<RelatedEntity> relations;
  bool operator==(const EntityWithRelations&) const = default;
};
void to_json(core::OrderedJson& j, const EntityWithRelations& e);

// ---- Todos, interests, brain skills ----------------------------------------

struct BrainTodo {
  int64_t id = 0;
  std::string title;
  std::optional<std::string> description;
  int32_t priority = 0;
  std::string status;
  std::optional<std::string> source;
  std::optional<std::string> todo_type;
  std::string created_at;
  std::optional<std::string> due_at;  // never read by the pending list
  bool operator==(const BrainTodo&) const = default;
};
void to_json(core::OrderedJson& j, const BrainTodo& t);

struct BrainInterest {
  int64_t id = 0;
  std::string category;
  std::string name;
  int32_t level = 0;
  std::optional<std::string> notes;
  std::string source;      // "manual" when stored as NULL
  double ai_weight = 1.0;  // 1.0 when stored as NULL
  bool operator==(const BrainInterest&) const = default;
};
void to_json(core::OrderedJson& j, const BrainInterest& i);

struct BrainSkill {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  std::string category;  // "general" when stored as NULL
  bool enabled = false;  // the stored value equals 1
  std::string installed_at;
  bool operator==(const BrainSkill&) const = default;
};
void to_json(core::OrderedJson& j, const BrainSkill& s);

// ---- Chat sessions ---------------------------------------------------------

struct ChatSession {
  int64_t id = 0;
  std::string session_id;
  std::optional<std::string> title;
  int32_t message_count = 0;
  bool is_summarized = false;  // the stored value equals 1
  std::optional<std::string> summary;
  std::optional<std::string> summary_at;
  std::string created_at;
  std::string updated_at;
  bool operator==(const ChatSession&) const = default;
};
void to_json(core::OrderedJson& j, const ChatSession& s);

}  // namespace database
