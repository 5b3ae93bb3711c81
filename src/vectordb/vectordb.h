#pragma once
// The vector memory store: one embedding per long-term memory in its own
// SQLite file, vector_memories.db in the application-data directory, beside
// a copy of the memory's fields; searched by cosine similarity and, fused
// with the keyword search of the brain memories, by reciprocal rank.
//
// Embeddings are BLOBs of little-endian 32-bit floats (1536 of them, 6144
// bytes, in every store the program opens). A table of an older version
// that kept them as JSON text is converted when the store opens.
//
// Ownership and threads: VectorDB is a small value (a path and a
// dimension). Every operation that touches the file opens its own
// connection for that call alone (busy time-out 5000 ms, no pragmas, each
// write statement committing by itself, in a transaction of its own; a file
// it has to create gets mode 0600) and closes it before it returns, so
// operations run side by side from any thread and SQLite's file locking
// orders their writes. The SQLite work runs on the calling thread: call the
// operations off the runtime threads.
//
// VECTOR_DB is the process-wide slot for the one open store. It stays empty
// until the first successful init_vector_db; from then on it holds a
// reader-writer lock around the store. Users take the lock for reading for
// the length of their use (read_vector_db); init_vector_db takes it for
// writing only to swap the store in. hybrid_search releases its read lock
// before the keyword half takes the database lock, so the two are never
// nested.
//
// Errors are the texts the caller passes on: "Failed to open database: " +
// SQLite's reason, "Query embedding dimension mismatch: expected 1536, got
// 3", "VectorDB not initialized" before the first open, and so on.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/services.h"
#include "database/vector_memory.h"

namespace database {
class Database;
namespace sql {
class Connection;
}
}  // namespace database

namespace vectordb {

using database::VectorMemory;

// The dimension of every store the program opens.
inline constexpr std::size_t kDimension = 1536;

// One semantic hit (not the web-search hit of the search engine).
struct SearchResult {
  VectorMemory memory;
  float score = 0;  // cosine similarity to the query
  bool operator==(const SearchResult&) const = default;
};
void to_json(core::OrderedJson& j, const SearchResult& r);

// One fused hit. semantic_score and keyword_score are 0 when the memory was
// not among that list's hits.
struct HybridSearchResult {
  VectorMemory memory;
  float score = 0;  // the fused reciprocal-rank score
  float semantic_score = 0;
  float keyword_score = 0;
  bool operator==(const HybridSearchResult&) const = default;
};
void to_json(core::OrderedJson& j, const HybridSearchResult& r);

// Each value as its 4 little-endian bytes, one after another.
std::string encode_embedding(std::span<const float> values);
// Successive groups of 4 bytes; a shorter trailing group is ignored.
std::vector<float> decode_embedding(std::string_view bytes);

// dot / (|a| |b|), each sum taken in 32-bit floats in index order; 0 when a
// norm is 0 or the lengths differ.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

// Searches keep the decoded vectors of the store searched last while its
// file is unchanged, so a repeated search only scores. The writes of
// add_memory, delete_memories and clear_memories change the kept vectors in
// place; any other commit (another connection or process, a file made
// anew) makes the next search read the file again. Either way a search
// scores exactly what a search keeping nothing would. A store whose vectors
// take more than max_bytes, or a file in write-ahead-log mode, is read on
// every search (0 turns keeping off). Any thread.
struct SearchCacheLimits {
  std::size_t max_bytes = std::size_t{512} << 20;
};
void set_search_cache_limits(const SearchCacheLimits& limits);
SearchCacheLimits search_cache_limits();

struct VectorDB {
  std::filesystem::path db_path;
  std::size_t dimension = 0;

  // Creates the table and its two indexes, or converts an older table whose
  // embedding column is declared TEXT.
  Status init_table() const;
  // The conversion itself, on the connection init_table opened. Rows whose
  // JSON does not parse are skipped with a line on standard error; the drop
  // of the old table and the rename of the new one happen in one
  // transaction, so a failure between them cannot lose the store.
  static Status migrate_json_to_blob(database::sql::Connection& conn);

  // An upsert keyed by the memory id. A vector of another length than
  // dimension fails before the file is opened.
  Status add_memory(const VectorMemory& memory, std::span<const float> embedding) const;
  // Every stored vector of the right length scored against the query, best
  // first; equal scores keep ascending id order and NaN scores come last.
  // The scan reads only ids and vectors (or takes them from the kept ones,
  // see SearchCacheLimits) and scores several rows at a time with the bits
  // of cosine_similarity; the other columns are read for the rows returned. An unreadable vector, or an unreadable field of a row
  // returned, ends the search with an error.
  Result<std::vector<SearchResult>> search_similar(std::span<const float> query_embedding,
                                                   std::size_t limit) const;
  Result<uint64_t> count_memories() const;
  // One delete per id; a failing id is reported on standard error and the
  // others go on. Answers how many rows went.
  Result<uint64_t> delete_memories(std::span<const int64_t> ids) const;
  // Every row in one statement, for the reset; answers how many went.
  Result<uint64_t> clear_memories() const;
  // Unreadable rows are skipped; a failing step ends the list early.
  Result<std::set<int64_t>> get_all_ids() const;
  Result<std::optional<std::string>> get_memory_content(int64_t id) const;
};

// The slot's content: the lock and the store it guards.
struct VectorDbSlot {
  std::shared_mutex lock;
  std::optional<VectorDB> store;
};
extern core::ServiceSlot<VectorDbSlot> VECTOR_DB;

// Opens app_data_dir/vector_memories.db (creating missing directories; the
// last one is made or kept at mode 0700, the file at 0600), runs
// init_table and puts the store into VECTOR_DB, replacing a held one.
// A failure leaves VECTOR_DB as it was.
Status init_vector_db(const std::filesystem::path& app_data_dir, std::size_t dimension);

// The open store under the read lock, held while the reader lives.
class VectorDbReader {
 public:
  VectorDbReader(std::shared_lock<std::shared_mutex> lock, const VectorDB& store)
      : lock_(std::move(lock)), store_(&store) {}
  const VectorDB& operator*() const { return *store_; }
  const VectorDB* operator->() const { return store_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  const VectorDB* store_;
};
// Fails with "VectorDB not initialized" before the first open and with
// "向量数据库未初始化" when the slot holds no store.
Result<VectorDbReader> read_vector_db();

// The 20 best semantic hits (under the read lock) fused with the 20 best
// keyword hits of the brain memories (after the lock is released); a
// failing keyword search counts as no keyword hits and writes one "warn"
// row (source "memory") with its error. Each list adds
// 1 / (rank + 61) per memory, rank counted from 0. Best first, at most
// limit and never more than 40 results.
Result<std::vector<HybridSearchResult>> hybrid_search(database::Database& db, const std::string& query,
                                                      std::span<const float> query_embedding,
                                                      std::size_t limit);

namespace detail {
// How many searches scored kept vectors instead of reading the file, since
// the process started.
uint64_t search_cache_hits();
// Hits taken from each list before the fusion.
inline constexpr std::size_t kPerList = 20;
using KeywordHits = std::vector<std::pair<VectorMemory, double>>;
// hybrid_search on a given slot (null: not yet created) with the keyword
// half given as a call, run after the read lock is released; warn hears
// why the keyword half found nothing, once, when it failed.
Result<std::vector<HybridSearchResult>> hybrid_search(VectorDbSlot* slot,
                                                      const std::function<Result<KeywordHits>()>& keyword,
                                                      std::span<const float> query_embedding, std::size_t limit,
                                                      const std::function<void(const std::string&)>& warn);
// The fusion step alone.
std::vector<HybridSearchResult> fuse(const std::vector<SearchResult>& semantic, const KeywordHits& keyword,
                                     std::size_t limit);
}  // namespace detail

}  // namespace vectordb
