/*
 * Writes one memory record as JSON, replacing whatever the target held so that no stale key
 * remains.
 */
#include "database/vector_memory.h"

#include <nlohmann/json.hpp>

namespace database {

void to_json(core::OrderedJson& j, const VectorMemory& m) {
  j = core::OrderedJson::object();
  j["id"] = m.id;
  j["content"] = m.content;
  j["category"] = m.category;
  j["importance"] = m.importance;
  j["created_at"] = m.created_at;
}

}  // namespace database
