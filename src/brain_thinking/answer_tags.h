#pragma once
// The tags by which the brain's model answers say what to write: new
// memories, rewritten memories, new todos, entities and relations. Each is
// an open marker, a body and a close marker inline in free text:
//   "【记忆】" body "【/记忆】", "【更新记忆:" id "】" body "【/更新记忆】",
//   "【待办】" body "【/待办】", "【实体】" name|type|description "【/实体】",
//   "【关系】" source|target|type|description "【/关系】".
// Markers are matched as UTF-8 byte sequences; a body runs to the first close
// marker of its name (tags do not nest) and is trimmed of Unicode white
// space. An open marker without a close marker after it ends that pass.
//
// The passes write through a TagStore: the database (with the vector store
// for new memories) in the program, a recorder in tests. They never fail:
// a malformed tag is skipped, a failed write is reported on standard error
// (or skipped, for todos and lookups) and what was written before it stays.
// Each pass answers how many records it wrote.
//
// Pure functions over the store they are given; thread-safe as the store is.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "database/brain_records.h"

namespace brain_thinking {

// Marker texts; "【" is U+3010 and "】" U+3011, the colons are ASCII.
inline constexpr std::string_view kMemoryOpen = "【记忆】", kMemoryClose = "【/记忆】";
inline constexpr std::string_view kRewriteOpen = "【更新记忆:", kRewriteClose = "【/更新记忆】";
inline constexpr std::string_view kTodoOpen = "【待办】", kTodoClose = "【/待办】";
inline constexpr std::string_view kEntityOpen = "【实体】", kEntityClose = "【/实体】";
inline constexpr std::string_view kRelationOpen = "【关系】", kRelationClose = "【/关系】";
inline constexpr std::string_view kBracketClose = "】";

// The writes of the tag passes, named after the database operations they
// stand for.
class TagStore {
 public:
  virtual ~TagStore() = default;
  virtual Result<int64_t> add_brain_memory_enhanced(const std::string& content, const std::string& category,
                                                    int32_t importance, const std::string& memory_type,
                                                    const std::optional<std::string>& source_url,
                                                    const std::optional<std::string>& source_session_id,
                                                    std::optional<int64_t> category_id) = 0;
  // The memory just stored, into the vector store; reports on its own.
  virtual void sync_single_memory_to_vector(int64_t memory_id, const std::string& content,
                                            const std::string& category, int32_t importance) = 0;
  virtual Result<std::vector<database::BrainMemory>> get_brain_memories() = 0;
  virtual Status update_brain_memory(int64_t id, const std::string& content, int32_t importance) = 0;
  virtual Result<int64_t> add_brain_todo(const std::string& title, int32_t priority,
                                         const std::optional<std::string>& source,
                                         const std::optional<std::string>& todo_type,
                                         const std::optional<std::string>& description) = 0;
  virtual Result<int64_t> upsert_entity(const std::string& name, const std::string& entity_type,
                                        const std::optional<std::string>& description) = 0;
  virtual Result<int64_t> add_relation(int64_t source_entity_id, int64_t target_entity_id,
                                       const std::string& relation_type,
                                       const std::optional<std::string>& description,
                                       std::optional<int64_t> memory_id) = 0;
};

// Body limits in bytes, both ends included.
inline constexpr std::size_t kMemoryMinBytes = 11, kMemoryMaxBytes = 4999;
inline constexpr std::size_t kTodoMinBytes = 4, kTodoMaxBytes = 199;

// New memories: bodies of kMemoryMinBytes..kMemoryMaxBytes bytes become
// "knowledge" memories of importance 7 in `category`, each synchronised into
// the vector store at once; the sync's outcome does not change the count.
std::size_t save_memories(TagStore& store, std::string_view answer, const std::string& category);

// Rewrites: the id must read as a strict 64-bit integer; the memory keeps its
// importance. The memory table is read at most once, before the first
// well-formed tag; when that read fails every rewrite tag is skipped.
std::size_t update_memories(TagStore& store, std::string_view answer);

// New todos: bodies of kTodoMinBytes..kTodoMaxBytes bytes become "research"
// todos of priority 5 from "ai_learning".
std::size_t create_todos(TagStore& store, std::string_view answer);

// An entity's name (trimmed) to the id its last entity tag got.
using EntityIds = std::map<std::string, int64_t, std::less<>>;

// Entities with a non-empty name and type; each stored one enters `ids`.
std::size_t store_entities(TagStore& store, std::string_view answer, EntityIds& ids);

// Relations: each end is the id in `ids`, else the "concept" entity of that
// name (upserted, not added to `ids`); empty fields are taken as they are.
std::size_t store_relations(TagStore& store, std::string_view answer, const EntityIds& ids);

namespace detail {

// One tag found by the scan: the trimmed body and where the scan goes on.
struct Tag {
  std::string_view body;
  std::size_t next = 0;
};
// The first tag opened by `open` at or after `from` and closed by `close`;
// none when either marker is missing.
std::optional<Tag> next_tag(std::string_view text, std::size_t from, std::string_view open, std::string_view close);

// The head of a tag, open text "】": the text between, where it begins and
// where its "】" starts; none when no open marker or no "】" follows.
struct Head {
  std::string_view text;
  std::size_t begin = 0;
  std::size_t close = 0;
};
std::optional<Head> next_head(std::string_view text, std::size_t from, std::string_view open);

// A tag whose head carries an id, open id "】": the id and where its "】"
// starts. A head that is not a strict 64-bit integer (after trimming, when
// asked) is passed over and the search goes on right after its open marker;
// none when no open marker or no "】" follows.
struct IdHead {
  int64_t id = 0;
  std::size_t close = 0;
};
std::optional<IdHead> next_id_head(std::string_view text, std::size_t from, std::string_view open, bool trim);

}  // namespace detail

}  // namespace brain_thinking

namespace brain_thinking {

class BrainThinker;

// The program's store: the thinker's database, and its single vector sync
// for each new memory. Lives no longer than the thinker.
std::unique_ptr<TagStore> database_tag_store(const BrainThinker& thinker);

}  // namespace brain_thinking
