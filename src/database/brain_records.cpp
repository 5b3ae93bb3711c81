// JSON forms of the brain records: keys in field order.
#include "database/brain_records.h"

#include <nlohmann/json.hpp>

namespace database {

// Turns each brain record into a JSON object, with one overload per struct that nlohmann's library
// finds by argument-dependent lookup when a record is assigned to a JSON value. Every overload
// first replaces j with an empty object, so nothing it held before survives, then assigns one key
// per field in the order the output shows them. Records held in vectors or pairs pass through the
// same overloads, so changing one shape also changes the shapes that contain it. An absent
// optional keeps its key.
void to_json(core::OrderedJson& j, const BrainStatus& s) {
  j = core::OrderedJson::object();
  j["status"] = s.status;
  j["current_task"] = s.current_task;
  j["last_action_time"] = s.last_action_time;
  j["auto_run_enabled"] = s.auto_run_enabled;
}

// Readers must accept null for event_time and updated_at: add_brain_memory fills both with the
// creation time, but add_brain_memory_enhanced names neither in its insert.
void to_json(core::OrderedJson& j, const BrainMemory& m) {
  j = core::OrderedJson::object();
  j["id"] = m.id;
  j["category"] = m.category;
  j["content"] = m.content;
  j["importance"] = m.importance;
  j["created_at"] = m.created_at;
  j["event_time"] = m.event_time;
  j["updated_at"] = m.updated_at;
}

// For an empty table get_memory_stats gives total 0, average 0, null for oldest and newest, and an
// empty categories array.
void to_json(core::OrderedJson& j, const MemoryStats& s) {
  j = core::OrderedJson::object();
  j["total"] = s.total;
  j["avg_importance"] = s.avg_importance;
  j["oldest"] = s.oldest;
  j["newest"] = s.newest;
  // Each entry is an array, not an object: three memories in "work" and one in "home" give
  // [["work",3],["home",1]].
  j["categories"] = s.categories;
}

void to_json(core::OrderedJson& j, const BrainThought& t) {
  j = core::OrderedJson::object();
  j["id"] = t.id;
  j["thought_type"] = t.thought_type;
  j["content"] = t.content;
  j["source"] = t.source;
  j["created_at"] = t.created_at;
}

void to_json(core::OrderedJson& j, const BrainAction& a) {
  j = core::OrderedJson::object();
  j["id"] = a.id;
  j["title"] = a.title;
  j["action_type"] = a.action_type;
  j["content"] = a.content;
  j["related_todo_id"] = a.related_todo_id;
  j["source"] = a.source;
  j["status"] = a.status;
  j["created_at"] = a.created_at;
}

void to_json(core::OrderedJson& j, const BrainNotification& n) {
  j = core::OrderedJson::object();
  j["id"] = n.id;
  j["title"] = n.title;
  j["content"] = n.content;
  j["ntype"] = n.ntype;
  j["is_read"] = n.is_read;
  j["source"] = n.source;
  j["created_at"] = n.created_at;
}

void to_json(core::OrderedJson& j, const BrainActivityStats& s) {
  j = core::OrderedJson::object();
  j["today_thoughts"] = s.today_thoughts;
  j["today_memories"] = s.today_memories;
  j["today_actions"] = s.today_actions;
  j["today_todos_done"] = s.today_todos_done;
  j["total_memories"] = s.total_memories;
  j["total_thoughts"] = s.total_thoughts;
  j["total_actions"] = s.total_actions;
  j["unread_notifications"] = s.unread_notifications;
  j["recent_logs"] = s.recent_logs;
}

// The flat form of a category: the parent appears just as an id or null, while CategoryTreeNode
// nests the children themselves.
void to_json(core::OrderedJson& j, const MemoryCategory& c) {
  j = core::OrderedJson::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["parent_id"] = c.parent_id;
  j["icon"] = c.icon;
  j["color"] = c.color;
  j["description"] = c.description;
  j["created_at"] = c.created_at;
}

void to_json(core::OrderedJson& j, const CategoryTreeNode& n) {
  j = core::OrderedJson::object();
  j["id"] = n.id;
  j["name"] = n.name;
  j["icon"] = n.icon;
  j["color"] = n.color;
  j["description"] = n.description;
  j["memory_count"] = n.memory_count;
  j["total_memory_count"] = n.total_memory_count;
  // Recurses through this same overload for each child, so the call depth follows the depth of the
  // tree; a leaf has an empty vector, which writes [] and ends the descent.
  j["children"] = n.children;
}

void to_json(core::OrderedJson& j, const MemoryEntity& e) {
  j = core::OrderedJson::object();
  j["id"] = e.id;
  j["name"] = e.name;
  j["entity_type"] = e.entity_type;
  j["description"] = e.description;
  j["first_seen_at"] = e.first_seen_at;
  j["last_seen_at"] = e.last_seen_at;
  j["mention_count"] = e.mention_count;
}

// Both ends are written as bare ids; the entity at the other end is added when the relation is
// part of an EntityWithRelations.
void to_json(core::OrderedJson& j, const MemoryRelation& r) {
  j = core::OrderedJson::object();
  j["id"] = r.id;
  j["source_entity_id"] = r.source_entity_id;
  j["target_entity_id"] = r.target_entity_id;
  j["relation_type"] = r.relation_type;
  j["description"] = r.description;
  j["weight"] = r.weight;
  j["memory_id"] = r.memory_id;
  j["created_at"] = r.created_at;
}

void to_json(core::OrderedJson& j, const EntityWithRelations& e) {
  j = core::OrderedJson::object();
  j["entity"] = e.entity;
  // Each element becomes a two-element array, the relation object first and the related entity
  // second, so clients read them by position: [[{relation},{entity}], ...].
  j["relations"] = e.relations;
}

void to_json(core::OrderedJson& j, const BrainTodo& t) {
  j = core::OrderedJson::object();
  j["id"] = t.id;
  j["title"] = t.title;
  j["description"] = t.description;
  j["priority"] = t.priority;
  j["status"] = t.status;
  j["source"] = t.source;
  j["todo_type"] = t.todo_type;
  j["created_at"] = t.created_at;
  j["due_at"] = t.due_at;
}

void to_json(core::OrderedJson& j, const BrainInterest& i) {
  j = core::OrderedJson::object();
  j["id"] = i.id;
  j["category"] = i.category;
  j["name"] = i.name;
  j["level"] = i.level;
  j["notes"] = i.notes;
  j["source"] = i.source;
  j["ai_weight"] = i.ai_weight;
}

void to_json(core::OrderedJson& j, const BrainSkill& s) {
  j = core::OrderedJson::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["description"] = s.description;
  j["category"] = s.category;
  j["enabled"] = s.enabled;
  j["installed_at"] = s.installed_at;
}

void to_json(core::OrderedJson& j, const ChatSession& s) {
  j = core::OrderedJson::object();
  j["id"] = s.id;
  j["session_id"] = s.session_id;
  j["title"] = s.title;
  j["message_count"] = s.message_count;
  j["is_summarized"] = s.is_summarized;
  j["summary"] = s.summary;
  j["summary_at"] = s.summary_at;
  j["created_at"] = s.created_at;
  j["updated_at"] = s.updated_at;
}

}  // namespace database
