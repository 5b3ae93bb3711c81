// The entity graph: memory_entities, memory_relations, entity_memory_links.
#include "core/time.h"
#include "database/brain_rows.h"

namespace database {

namespace {

// Stores a graph of entities, the typed relations between them and their links to memories. An
// entity is identified by name and type together, and meeting it again raises its mention count,
// which orders the entity lists. Relations are stored with a direction but looked up from either
// end. The graph lookup finds an entity by name and then fetches its neighbours through the public
// method, so it locks twice, one after the other.
constexpr const char* kEntityColumns =
    "id, name, entity_type, description, first_seen_at, last_seen_at, mention_count";

// at is the index of the entity's first column, which lets the mapper read an entity from the
// middle of a joined row.
MemoryEntity entity_row(sql::Row& r, int at = 0) {
  return MemoryEntity{r.i64(at),          r.text(at + 1),     r.text(at + 2), r.opt_text(at + 3),
                      r.text(at + 4),     r.text(at + 5),     r.i32(at + 6)};
}

// A default argument is not part of a function's type, so entity_row cannot serve as a
// one-argument mapper; this wrapper can.
MemoryEntity entity_row0(sql::Row& r) { return entity_row(r); }

// The caller must hold the lock. The CASE joins the opposite end of the relation: for entity 5,
// the relation 5 to 9 brings in 9, and 2 to 5 brings in 2. A relation from 5 to itself appears
// once, with 5. Heaviest relations come first.
Result<std::vector<RelatedEntity>> related_entities(sql::Connection& conn, int64_t entity_id) {
  return conn.query_list<RelatedEntity>(
      "SELECT r.id, r.source_entity_id, r.target_entity_id, r.relation_type, r.description,\n"
      "       r.weight, r.memory_id, r.created_at,\n"
      "       e.id, e.name, e.entity_type, e.description, e.first_seen_at, e.last_seen_at,\n"
      "       e.mention_count\n"
      "FROM memory_relations r JOIN memory_entities e\n"
      "  ON CASE WHEN r.source_entity_id = ?1 THEN e.id = r.target_entity_id\n"
      "          ELSE e.id = r.source_entity_id END\n"
      "WHERE r.source_entity_id = ?1 OR r.target_entity_id = ?1\n"
      "ORDER BY r.weight DESC",
      [](sql::Row& r) {
        MemoryRelation rel{r.i64(0),      r.i64(1), r.i64(2),     r.text(3),
                           r.opt_text(4), r.f64(5), r.opt_i64(6), r.text(7)};
        // Columns 0 to 7 belong to the relation, so the entity starts at 8.
        return RelatedEntity{std::move(rel), entity_row(r, 8)};
      },
      entity_id);
}

}  // namespace

// Returns the entity's id whether it was found or created. Update and insert run under one lock.
Result<int64_t> Database::upsert_entity(const std::string& name, const std::string& entity_type,
                                        const std::optional<std::string>& description) {
  auto [lock, conn] = impl_->locked();
  const std::string now = core::now_rfc3339();
  // COALESCE keeps the stored description when none is given, so a bare mention does not erase it.
  // first_seen_at is left alone.
  auto updated = conn.execute(
      "UPDATE memory_entities SET last_seen_at = ?1, mention_count = mention_count + 1, "
      "description = COALESCE(?2, description) WHERE name = ?3 AND entity_type = ?4",
      now, description, name, entity_type);
  if (!updated) return fail(updated.error());
  // An update yields no row id, so the id is looked up by the same name and type.
  if (*updated > 0) {
    return conn.query_row<int64_t>(
        "SELECT id FROM memory_entities WHERE name = ?1 AND entity_type = ?2",
        [](sql::Row& r) { return r.i64(0); }, name, entity_type);
  }
  // Reached when no row matched. The one timestamp fills both seen columns, and the count starts
  // at 1 for this first mention.
  auto r = conn.execute(
      "INSERT INTO memory_entities (name, entity_type, description, first_seen_at, last_seen_at, "
      "mention_count) VALUES (?1, ?2, ?3, ?4, ?4, 1)",
      name, entity_type, description, now);
  return brain::inserted(conn, r);
}

Result<int64_t> Database::add_relation(int64_t source_entity_id, int64_t target_entity_id,
                                       const std::string& relation_type,
                                       const std::optional<std::string>& description,
                                       std::optional<int64_t> memory_id) {
  auto [lock, conn] = impl_->locked();
  // weight is not listed, so it takes the default of the table definition; the lookup above sorts
  // by it.
  auto r = conn.execute(
      "INSERT INTO memory_relations (source_entity_id, target_entity_id, relation_type, "
      "description, memory_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      source_entity_id, target_entity_id, relation_type, description, memory_id,
      core::now_rfc3339());
  return brain::inserted(conn, r);
}

// Returns nothing, so a caller cannot tell whether a link was made. OR IGNORE passes over a clash
// with a unique key; other errors are discarded by the cast.
void Database::link_entity_to_memory(int64_t entity_id, int64_t memory_id) {
  auto [lock, conn] = impl_->locked();
  // A link to an entity or memory that is gone is worth nothing; drop it.
  (void)conn.execute(
      "INSERT OR IGNORE INTO entity_memory_links (entity_id, memory_id, created_at) "
      "VALUES (?1, ?2, ?3)",
      entity_id, memory_id, core::now_rfc3339());
}

Result<std::vector<RelatedEntity>> Database::get_related_entities(int64_t entity_id) {
  auto [lock, conn] = impl_->locked();
  return related_entities(conn, entity_id);
}

Result<std::vector<BrainMemory>> Database::get_entity_memories(int64_t entity_id) {
  auto [lock, conn] = impl_->locked();
  // The inner join returns memories that still exist, newest first.
  return conn.query_list<BrainMemory>(
      "SELECT bm.id, bm.category, bm.content, bm.importance, bm.created_at, bm.event_time, "
      "bm.updated_at FROM brain_memories bm JOIN entity_memory_links eml ON eml.memory_id = bm.id "
      "WHERE eml.entity_id = ?1 ORDER BY bm.created_at DESC",
      brain::memory_row, entity_id);
}

// Finds the text anywhere in the name, most mentioned first. The pattern is bound as a value; the
// percent signs are added around it here.
Result<std::vector<MemoryEntity>> Database::search_entities(const std::string& query,
                                                            int64_t limit) {
  auto [lock, conn] = impl_->locked();
  return conn.query_list<MemoryEntity>(
      std::string("SELECT ") + kEntityColumns +
          " FROM memory_entities WHERE name LIKE ?1 ORDER BY mention_count DESC LIMIT ?2",
      entity_row0, "%" + query + "%", limit);
}

Result<std::optional<EntityWithRelations>> Database::get_entity_graph(const std::string& name) {
  // Declared outside the block so that the result outlives the lock.
  Result<std::optional<MemoryEntity>> found;
  {
    auto [lock, conn] = impl_->locked();
    found = conn.query_opt<MemoryEntity>(
        std::string("SELECT ") + kEntityColumns + " FROM memory_entities WHERE name = ?1",
        entity_row0, name);
  }
  if (!found) return fail(found.error());
  // An unknown name is an empty optional, not an error.
  if (!*found) return std::optional<EntityWithRelations>();
  // Takes the lock itself, which is why the block above had to end first. The id is read before
  // the entity is moved into the result.
  auto relations = get_related_entities((*found)->id);
  if (!relations) return fail(relations.error());
  return std::optional<EntityWithRelations>(
      EntityWithRelations{std::move(**found), std::move(*relations)});
}

// The limit has no default here, so the caller chooses it; the most mentioned entities survive the
// cut.
Result<std::vector<MemoryEntity>> Database::get_all_entities(int64_t limit) {
  auto [lock, conn] = impl_->locked();
  return conn.query_list<MemoryEntity>(
      std::string("SELECT ") + kEntityColumns +
          " FROM memory_entities ORDER BY mention_count DESC LIMIT ?1",
      entity_row0, limit);
}

}  // namespace database
