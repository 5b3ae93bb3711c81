#pragma once
// The memory record as the vector store keeps it, and as the keyword search
// of the brain memories answers its hits. The embedding is stored beside it
// and is never part of it. The vector store names it vectordb::VectorMemory;
// it lives here because the store is built on this storage, not below it.
// A plain value; thread rules are those of values.
#include <cstdint>
#include <string>

#include "core/json.h"

namespace database {

struct VectorMemory {
  int64_t id = 0;
  std::string content;
  std::string category;
  int32_t importance = 0;
  std::string created_at;
  bool operator==(const VectorMemory&) const = default;
};

// Keys in field order.
void to_json(core::OrderedJson& j, const VectorMemory& m);

}  // namespace database
