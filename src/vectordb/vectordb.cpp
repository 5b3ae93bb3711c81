// The store's file work. Each operation opens its own connection; each
// write statement commits by itself, in a transaction of its own so that the
// kept vectors can follow it, and the swap of the old table for the
// converted one runs in one transaction.
#include "vectordb/vectordb.h"

#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/tunable.h"
#include "database/sql.h"

namespace vectordb {

namespace sql = database::sql;

core::ServiceSlot<VectorDbSlot> VECTOR_DB;

void to_json(core::OrderedJson& j, const SearchResult& r) {
  j = core::OrderedJson::object();
  j["memory"] = r.memory;
  j["score"] = r.score;
}

void to_json(core::OrderedJson& j, const HybridSearchResult& r) {
  j = core::OrderedJson::object();
  j["memory"] = r.memory;
  j["score"] = r.score;
  j["semantic_score"] = r.semantic_score;
  j["keyword_score"] = r.keyword_score;
}

std::string encode_embedding(std::span<const float> values) {
  std::string out(values.size() * 4, '\0');
  if constexpr (std::endian::native == std::endian::little) {
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto bits = std::bit_cast<uint32_t>(values[i]);
      for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
    }
  }
  return out;
}

namespace {

// One little-endian float from any address: a BLOB has no alignment promise.
float load_le(const unsigned char* p) {
  uint32_t bits;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&bits, p, 4);
  } else {
    bits = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  return std::bit_cast<float>(bits);
}

}  // namespace

std::vector<float> decode_embedding(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = load_le(p + 4 * i);
  return out;
}

namespace {

constexpr const char* kCreateTable = R"(CREATE TABLE IF NOT EXISTS vector_memories (
    id INTEGER PRIMARY KEY,
    content TEXT NOT NULL,
    category TEXT NOT NULL,
    importance INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    embedding BLOB NOT NULL
))";

constexpr const char* kCreateV2 = R"(CREATE TABLE IF NOT EXISTS vector_memories_v2 (
    id INTEGER PRIMARY KEY,
    content TEXT NOT NULL,
    category TEXT NOT NULL,
    importance INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    embedding BLOB NOT NULL
))";

// The embedding's position in the table, which read errors name.
constexpr int kEmbeddingColumn = 5;

using sql::Connection;

void write_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// One connection for one operation; a file it creates is private. The store
// keeps the rollback journal with full syncs: it is written when memories
// are learnt, not per message, and with a connection per operation a
// write-ahead log would be folded back and synced at every close anyway.
Result<Connection> open_store(const std::filesystem::path& path) {
  auto conn = Connection::open_private(path);
  if (!conn) return fail("Failed to open database: " + conn.error());
  return conn;
}

// Runs one statement without parameters; errors get the prefix.
Status exec(Connection& conn, std::string_view statement, const char* prefix) {
  if (auto r = conn.execute(statement); !r) return fail(prefix + r.error());
  return {};
}

std::string mismatch(const char* what, std::size_t expected, std::size_t got) {
  return std::string(what) + " dimension mismatch: expected " + std::to_string(expected) + ", got " +
         std::to_string(got);
}

// Ranking order: higher scores first, NaN after every number, and the id
// deciding among equals (the file's read order), so a partial sort gives
// exactly the head of a stable sort over the rows as read, whatever order
// the kept vectors are in. Treating NaN as equal to everything would not be
// a strict weak ordering.
struct Ranked {
  float score;
  int64_t id;
};
bool ranks_before(const Ranked& a, const Ranked& b) {
  const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.id < b.id;
}

// The cosine's last step, shared by the plain formula and the block scorer
// so that both give the same bits.
float finish_cosine(float dot, float na, float nb) {
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// Stored vectors are scored kBlock rows at a time. Each row's values sit in
// one lane of its block, so one pass over the dimension runs kBlock
// independent sums side by side: the compiler turns them into vector
// instructions, while every row's own sums still add up in index order and
// so give exactly the bits of cosine_similarity.
constexpr std::size_t kBlock = 16;
using Lanes = float __attribute__((vector_size(kBlock * sizeof(float))));

// A block is dimension * kBlock floats: value i of the block's row r at
// [i * kBlock + r].
void put_row(float* block, std::size_t dimension, std::size_t r, const unsigned char* bytes) {
  for (std::size_t i = 0; i < dimension; ++i) block[i * kBlock + r] = load_le(bytes + 4 * i);
}

// Each row's sum of squares.
void block_norms(const float* block, std::size_t dimension, Lanes& sum) {
  sum = Lanes{};
  for (std::size_t i = 0; i < dimension; ++i) {
    Lanes v;
    std::memcpy(&v, block + i * kBlock, sizeof v);
    sum += v * v;
  }
}

// Lanes past rows may hold another block's values; they are not read.
void score_block(const float* block, std::span<const float> query, float query_norm, const Lanes& norms,
                 std::size_t rows, std::vector<float>& out) {
  Lanes dot{};
  for (std::size_t i = 0; i < query.size(); ++i) {
    Lanes v;
    std::memcpy(&v, block + i * kBlock, sizeof v);
    dot += query[i] * v;
  }
  for (std::size_t r = 0; r < rows; ++r) out.push_back(finish_cosine(dot[r], query_norm, norms[r]));
}

// Room for kept vectors: one range of the limit's size, reserved but only
// backed as it fills, in huge pages where the system allows, since fresh
// memory faulted in page by page costs more than the scan on some machines.
class LaneArena {
 public:
  explicit LaneArena(std::size_t bytes) : bytes_(bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    ::madvise(p, bytes, MADV_HUGEPAGE);
    base_ = static_cast<float*>(p);
  }
  ~LaneArena() {
    if (base_) ::munmap(base_, bytes_);
  }
  LaneArena(const LaneArena&) = delete;
  LaneArena& operator=(const LaneArena&) = delete;

  std::size_t size() const { return bytes_; }

  // Hands back the pages past the first `used` bytes, which an earlier
  // and bigger store may have left backed.
  void release_after(std::size_t used) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    const std::size_t keep = (used + kHugePage - 1) / kHugePage * kHugePage;
    if (base_ && keep < bytes_) ::madvise(reinterpret_cast<char*>(base_) + keep, bytes_ - keep, MADV_DONTNEED);
  }

  // Block b, or null past the end.
  float* block(std::size_t b, std::size_t dimension) const {
    const std::size_t floats = dimension * kBlock;
    if (!base_ || (b + 1) * floats * sizeof(float) > bytes_) return nullptr;
    return base_ + b * floats;
  }

 private:
  float* base_ = nullptr;
  std::size_t bytes_ = 0;
};

// The vectors of one state of a store, ready to score, and the id of each
// slot. Blocks lie one after another in the arena; all but the last are
// full. The scan fills the slots in id order; writes of this process then
// change them in place, a removed row's slot taking the last one's row.
// Searches hold `lock` for reading while they score, writes for writing.
struct Decoded {
  std::size_t dimension;
  std::unique_ptr<LaneArena> arena;
  std::vector<Lanes> norms;  // one per block
  std::vector<int64_t> ids;
  std::unordered_map<int64_t, std::size_t> slots;  // made at the first change
  std::shared_mutex lock;

  Decoded(std::size_t dim, std::unique_ptr<LaneArena> room) : dimension(dim), arena(std::move(room)) {}
  std::size_t bytes() const { return norms.size() * dimension * kBlock * sizeof(float); }

  void score(std::span<const float> query, float query_norm, std::vector<float>& out) const {
    for (std::size_t b = 0; b < norms.size(); ++b) {
      score_block(arena->block(b, dimension), query, query_norm, norms[b], std::min(kBlock, ids.size() - b * kBlock),
                  out);
    }
  }

  // Stores the vector of id in its slot, or in a new one; false when the
  // room is full.
  bool put(int64_t id, std::span<const float> values) {
    index();
    auto found = slots.find(id);
    std::size_t slot = found != slots.end() ? found->second : ids.size();
    if (found == slots.end()) {
      if (slot % kBlock == 0) {
        if (!arena->block(slot / kBlock, dimension)) return false;
        norms.emplace_back();
      }
      ids.push_back(id);
      slots.emplace(id, slot);
    }
    float* block = arena->block(slot / kBlock, dimension);
    for (std::size_t i = 0; i < dimension; ++i) block[i * kBlock + slot % kBlock] = values[i];
    // The whole block's sums again: the same code, so the same bits as a scan.
    block_norms(block, dimension, norms[slot / kBlock]);
    return true;
  }

  void remove(int64_t id) {
    index();
    auto found = slots.find(id);
    if (found == slots.end()) return;
    const std::size_t slot = found->second, last = ids.size() - 1;
    slots.erase(found);
    if (slot != last) {
      float* to = arena->block(slot / kBlock, dimension);
      const float* from = arena->block(last / kBlock, dimension);
      for (std::size_t i = 0; i < dimension; ++i) to[i * kBlock + slot % kBlock] = from[i * kBlock + last % kBlock];
      ids[slot] = ids[last];
      slots[ids[slot]] = slot;
      block_norms(to, dimension, norms[slot / kBlock]);
    }
    ids.pop_back();
    if (ids.size() % kBlock == 0) norms.pop_back();
  }

  void clear() {
    ids.clear();
    norms.clear();
    slots.clear();
  }

 private:
  void index() {
    if (slots.size() == ids.size()) return;
    slots.clear();
    slots.reserve(ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) slots.emplace(ids[k], k);
  }
};

// One state of the file. The header bytes are the ones SQLite itself checks
// before it trusts its page cache (the change counter, the page count and
// the free list); the file's identity and modification time cover a file
// removed and made anew, whose counter starts again.
struct FileVersion {
  std::filesystem::path path;
  std::size_t dimension = 0;
  dev_t device = 0;
  ino_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  std::array<unsigned char, 16> header{};
  bool operator==(const FileVersion&) const = default;
};

// Whether `after` is the state one commit made of `before`: the same file,
// its change counter (the header's first four bytes, big-endian) one on.
bool succeeds(const FileVersion& before, const FileVersion& after) {
  auto counter = [](const FileVersion& v) {
    return uint32_t{v.header[0]} << 24 | uint32_t{v.header[1]} << 16 | uint32_t{v.header[2]} << 8 | v.header[3];
  };
  return before.path == after.path && before.dimension == after.dimension && before.device == after.device &&
         before.inode == after.inode && counter(after) == counter(before) + 1;
}

// Read while the connection holds its read lock, so no commit can come
// between this and the scan. Nothing when the header cannot tell: a file in
// write-ahead-log mode commits into the log, not into the header.
std::optional<FileVersion> file_version(sqlite3* db, const std::filesystem::path& path, std::size_t dimension) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods) {
    return std::nullopt;
  }
  unsigned char header[40];
  if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK) return std::nullopt;
  if (header[18] != 1 || header[19] != 1) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileVersion v{path, dimension, st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size),
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, {}};
  std::memcpy(v.header.data(), header + 24, v.header.size());
  return v;
}

core::Tunable<SearchCacheLimits> cache_limits_setting;

// The decoded vectors of the store searched last, kept while its file is
// unchanged. One search at a time builds a new entry, so at most the kept
// entry and one being built are in memory; other searches meanwhile scan.
class SearchCache {
 public:
  struct Claim {
    std::shared_ptr<const Decoded> hit;  // the vectors of this version
    std::shared_lock<std::shared_mutex> reading;  // held on hit while it is scored
    bool build = false;                  // else: this search should build them
    std::unique_ptr<LaneArena> room;     // for the build: the dropped entry's memory, when free
  };

  Claim claim(const FileVersion& version, std::size_t byte_limit) {
    std::lock_guard lock(mutex_);
    if (version_ && *version_ == version && vectors_ && vectors_->bytes() <= byte_limit) {
      ++hits_;
      return {vectors_, std::shared_lock(vectors_->lock), false, nullptr};
    }
    // What no longer matches the file or the limit goes at once, before a
    // new build. Its memory, already backed, serves the next build when no
    // search still reads it: fresh pages cost more than the scan here.
    std::unique_ptr<LaneArena> room;
    if (vectors_ && vectors_.use_count() == 1 && vectors_->arena->size() == byte_limit) {
      room = std::move(vectors_->arena);
    }
    version_.reset();
    vectors_.reset();
    if (building_) return {};
    building_ = true;
    if (!room) room = std::make_unique<LaneArena>(byte_limit);
    return {nullptr, {}, true, std::move(room)};
  }

  // A write of this process took the file from `before` to `after`. When the
  // kept vectors are those of `before` and no other commit came between,
  // change brings them to `after` in place; a change that does not fit
  // drops them. Otherwise they stay as they are, and the next search finds
  // that they no longer match the file.
  void follow(const FileVersion& before, const FileVersion& after, const std::function<bool(Decoded&)>& change) {
    std::lock_guard lock(mutex_);
    if (!version_ || *version_ != before || !vectors_ || !succeeds(before, after)) return;
    std::unique_lock writing(vectors_->lock);
    if (change(*vectors_)) {
      version_ = after;
      return;
    }
    writing.unlock();
    version_.reset();
    vectors_.reset();
  }

  // Ends a build; vectors is null when it was given up.
  void finish(const FileVersion& version, std::shared_ptr<Decoded> vectors) {
    std::lock_guard lock(mutex_);
    building_ = false;
    if (!vectors) return;
    version_ = version;
    vectors_ = std::move(vectors);
  }

  uint64_t hits() {
    std::lock_guard lock(mutex_);
    return hits_;
  }

 private:
  std::mutex mutex_;
  std::optional<FileVersion> version_;
  // Copies leave only under the lock, so a count of one means no search
  // holds the entry and none can take it.
  std::shared_ptr<Decoded> vectors_;
  bool building_ = false;
  uint64_t hits_ = 0;
};

SearchCache search_cache;

// Gives a claimed build back when the search ends early.
struct BuildClaim {
  const FileVersion* version = nullptr;
  ~BuildClaim() {
    if (version) search_cache.finish(*version, nullptr);
  }
};

// One write of this process in a transaction of its own (as one statement
// committing by itself would be), answering how many rows it changed. The
// file's version is read under the write lock before the commit and under a
// read lock after it, so the kept vectors follow the write only when they
// were the file's just before and nothing else committed in between.
Result<uint64_t> write_through(Connection& conn, const VectorDB& store, const std::function<Result<uint64_t>()>& write,
                               const std::function<bool(Decoded&)>& change) {
  auto tx = sql::Transaction::begin(conn, sql::Transaction::Mode::immediate);
  if (!tx) return fail(tx.error());
  const auto before = file_version(conn.raw(), store.db_path, store.dimension);
  auto changed = write();
  if (!changed) return changed;
  if (auto s = tx->commit(); !s) return fail(s.error());
  if (!before || *changed == 0) return changed;
  auto reading = conn.prepare("SELECT COUNT(*) FROM sqlite_master");
  if (!reading || !reading->step()) return changed;
  if (const auto after = file_version(conn.raw(), store.db_path, store.dimension)) {
    search_cache.follow(*before, *after, change);
  }
  return changed;
}

}  // namespace

void set_search_cache_limits(const SearchCacheLimits& limits) { cache_limits_setting.set(limits); }
SearchCacheLimits search_cache_limits() { return cache_limits_setting.get(); }

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return 0.0f;
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return finish_cosine(dot, na, nb);
}

Status VectorDB::init_table() const {
  auto conn = open_store(db_path);
  if (!conn) return fail(conn.error());

  auto exists = conn->query_row<int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'vector_memories'",
      [](sql::Row& r) { return r.i64(0); });
  if (!exists) return fail("Failed to check table existence: " + exists.error());

  bool needs_conversion = false;
  if (*exists > 0) {
    auto s = conn->prepare("PRAGMA table_info(vector_memories)");
    if (!s) return fail("Failed to get table info: " + s.error());
    for (;;) {
      auto more = s->step();
      if (!more) return fail("Failed to query columns: " + more.error());
      if (!*more) break;
      sql::Row row = s->row();
      std::string name = row.text(1);
      std::string upper = row.text(2);
      if (!row.ok()) continue;
      std::transform(upper.begin(), upper.end(), upper.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      if (name == "embedding" && upper == "TEXT") needs_conversion = true;
    }
  }

  if (needs_conversion) {
    write_line("[VectorDB] 检测到旧版 JSON 格式表，开始迁移到 BLOB 格式...");
    if (auto s = migrate_json_to_blob(*conn); !s) return s;
    write_line("[VectorDB] 迁移完成");
  } else {
    if (auto s = exec(*conn, kCreateTable, "Failed to create table: "); !s) return s;
  }
  if (auto s = exec(*conn, "CREATE INDEX IF NOT EXISTS idx_vector_memories_category ON vector_memories(category)",
                    "Failed to create category index: ");
      !s) {
    return s;
  }
  return exec(*conn, "CREATE INDEX IF NOT EXISTS idx_vector_memories_importance ON vector_memories(importance)",
              "Failed to create importance index: ");
}

Status VectorDB::migrate_json_to_blob(Connection& conn) {
  if (auto s = exec(conn, kCreateV2, "Failed to create v2 table: "); !s) return s;

  struct OldRow {
    int64_t id;
    std::string content, category;
    int32_t importance;
    std::string created_at, embedding;
  };
  std::vector<OldRow> rows;
  {
    auto s = conn.prepare("SELECT id, content, category, importance, created_at, embedding FROM vector_memories");
    if (!s) return fail("Failed to prepare migration query: " + s.error());
    for (;;) {
      auto more = s->step();
      if (!more) return fail("Failed to read old data: " + more.error());
      if (!*more) break;
      sql::Row r = s->row();
      OldRow row{r.i64(0), r.text(1), r.text(2), r.i32(3), r.text(4), r.text(5)};
      if (r.ok()) rows.push_back(std::move(row));
    }
  }

  std::size_t migrated = 0;
  {
    auto insert = conn.prepare(
        "INSERT OR REPLACE INTO vector_memories_v2 "
        "(id, content, category, importance, created_at, embedding) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!insert) return fail("Failed to insert migrated data: " + insert.error());
    for (const auto& row : rows) {
      auto doc = core::parse_json(row.embedding);
      Result<std::vector<float>> values = doc ? core::JsonReader::value<std::vector<float>>(*doc->value)
                                              : Result<std::vector<float>>(fail(doc.error()));
      if (!values) {
        write_line("[VectorDB Migration] 跳过 id=" + std::to_string(row.id) + ": JSON 解析失败: " + values.error());
        continue;
      }
      const std::string blob = encode_embedding(*values);
      insert->reset();
      Status s = insert->bind_all(row.id, row.content, row.category, row.importance, row.created_at,
                                  sql::Blob{blob});
      if (s) {
        if (auto done = insert->step(); !done) s = fail(done.error());
      }
      if (!s) return fail("Failed to insert migrated data: " + s.error());
      ++migrated;
    }
  }

  // The old table goes and the new one takes its name together or not at all.
  {
    auto tx = sql::Transaction::begin(conn);
    if (!tx) return fail("Failed to drop old table: " + tx.error());
    if (auto s = exec(conn, "DROP TABLE vector_memories", "Failed to drop old table: "); !s) return s;
    if (auto s = exec(conn, "ALTER TABLE vector_memories_v2 RENAME TO vector_memories", "Failed to rename table: ");
        !s) {
      return s;
    }
    if (auto s = tx->commit(); !s) return fail("Failed to rename table: " + s.error());
  }

  write_line("[VectorDB Migration] 成功迁移 " + std::to_string(migrated) + "/" + std::to_string(rows.size()) +
             " 条记忆（JSON → BLOB）");
  return exec(conn, "VACUUM", "Failed to vacuum: ");
}

Status VectorDB::add_memory(const VectorMemory& memory, std::span<const float> embedding) const {
  if (embedding.size() != dimension) return fail(mismatch("Embedding", dimension, embedding.size()));
  auto conn = open_store(db_path);
  if (!conn) return fail(conn.error());
  const std::string blob = encode_embedding(embedding);
  auto r = write_through(
      *conn, *this,
      [&] {
        return conn->execute(
            "INSERT OR REPLACE INTO vector_memories "
            "(id, content, category, importance, created_at, embedding) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            memory.id, memory.content, memory.category, memory.importance, memory.created_at, sql::Blob{blob});
      },
      [&](Decoded& kept) { return kept.put(memory.id, embedding); });
  if (!r) return fail("Failed to insert memory: " + r.error());
  return {};
}

Result<std::vector<SearchResult>> VectorDB::search_similar(std::span<const float> query,
                                                           std::size_t limit) const {
  if (query.size() != dimension) return fail(mismatch("Query embedding", dimension, query.size()));
  auto conn = open_store(db_path);
  if (!conn) return fail(conn.error());

  // A read left open keeps one snapshot of the file from the scan to the
  // fetch of the winners, as a single statement would; no write is held.
  auto snapshot = conn->prepare("SELECT COUNT(*) FROM sqlite_master");
  if (!snapshot) return fail("Failed to prepare statement: " + snapshot.error());
  if (auto r = snapshot->step(); !r) return fail("Failed to query: " + r.error());

  float query_norm = 0.0f;
  for (float x : query) query_norm += x * x;
  std::vector<float> scores;

  const auto version = file_version(sqlite3_db_handle(snapshot->get()), db_path, dimension);
  const std::size_t byte_limit = search_cache_limits().max_bytes;
  SearchCache::Claim claim;
  if (version && byte_limit > 0) claim = search_cache.claim(*version, byte_limit);
  BuildClaim building{claim.build ? &*version : nullptr};

  std::shared_ptr<const Decoded> vectors = claim.hit;
  std::vector<int64_t> scanned_ids;
  if (vectors) {
    scores.reserve(vectors->ids.size());
    vectors->score(query, query_norm, scores);
  } else {
    // Scoring reads only the id and the vector of each row; the other
    // columns are read for the rows returned.
    auto scan = conn->prepare("SELECT id, embedding FROM vector_memories");
    if (!scan) return fail("Failed to prepare statement: " + scan.error());
    std::shared_ptr<Decoded> decoded;
    if (claim.build) decoded = std::make_shared<Decoded>(dimension, std::move(claim.room));
    // Rows go into the arena while they fit, then into one block reused.
    std::vector<float> spare;
    float* block = nullptr;
    auto stop_keeping = [&] {
      decoded.reset();
      spare.assign(dimension * kBlock, 0.0f);
      block = spare.data();
    };
    if (!decoded) stop_keeping();
    std::size_t rows = 0;
    auto open_block = [&] {
      if (!decoded) return;
      block = decoded->arena->block(decoded->norms.size(), dimension);
      if (!block) stop_keeping();
    };
    auto close_block = [&] {
      Lanes norms;
      block_norms(block, dimension, norms);
      score_block(block, query, query_norm, norms, rows, scores);
      rows = 0;
      if (decoded) decoded->norms.push_back(norms);
    };
    sqlite3_stmt* row = scan->get();
    for (;;) {
      auto more = scan->step();
      if (!more) return fail("Failed to read row: " + more.error());
      if (!*more) break;
      const int type = sqlite3_column_type(row, 1);
      if (type != SQLITE_BLOB) {
        return fail("Failed to read row: " + sql::type_error(type, kEmbeddingColumn, "embedding"));
      }
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(row, 1));
      if (size / 4 != dimension) continue;
      if (rows == 0) open_block();
      scanned_ids.push_back(sqlite3_column_int64(row, 0));
      put_row(block, dimension, rows++, static_cast<const unsigned char*>(sqlite3_column_blob(row, 1)));
      if (rows == kBlock) close_block();
    }
    if (rows > 0) close_block();
    if (decoded) {
      decoded->arena->release_after(decoded->bytes());
      decoded->ids = std::move(scanned_ids);
      building.version = nullptr;
      claim.reading = std::shared_lock(decoded->lock);
      search_cache.finish(*version, decoded);
      vectors = std::move(decoded);
    }
  }
  const std::vector<int64_t>& ids = vectors ? vectors->ids : scanned_ids;

  std::vector<Ranked> ranked(scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i) ranked[i] = {scores[i], ids[i]};
  claim.reading = {};
  const std::size_t n = std::min(limit, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(n), ranked.end(), ranks_before);

  std::vector<SearchResult> out;
  if (n == 0) return out;
  auto fetch = conn->prepare("SELECT id, content, category, importance, created_at FROM vector_memories WHERE id = ?1");
  if (!fetch) return fail("Failed to prepare statement: " + fetch.error());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    fetch->reset();
    if (auto s = fetch->bind(1, ranked[i].id); !s) return fail("Failed to query: " + s.error());
    auto found = fetch->step();
    if (!found) return fail("Failed to read row: " + found.error());
    if (!*found) continue;
    sql::Row r = fetch->row();
    VectorMemory memory{r.i64(0), r.text(1), r.text(2), r.i32(3), r.text(4)};
    if (!r.ok()) return fail("Failed to read row: " + *r.error());
    out.push_back({std::move(memory), ranked[i].score});
  }
  return out;
}

Result<uint64_t> VectorDB::count_memories() const {
  auto conn = open_store(db_path);
  if (!conn) return fail(conn.error());
  auto n = conn->query_row<int64_t>("SELECT COUNT(*) FROM vector_memories", [](sql::Row& r) { return r.i64(0); });
  if (!n) return fail("Failed to count: " + n.error());
  return static_cast<uint64_t>(*n);
}

Result<uint64_t> VectorDB::delete_memories(std::span<const int64_t> ids) const {
  if (ids.empty()) return 0;
  auto conn = open_store(db_path);
  if (!conn) return fail(conn.error());
  uint64_t total = 0;
  for (int64_t id : ids) {
    auto r = write_through(
        *conn, *this, [&] { return conn->execute("DELETE FROM vector_memories WHERE id = ?1", id); },
        [&](Decoded& kept) {
          kept.remove(id);
          return true;
        });
    if (!r) {
      write_line("[VectorDB] 删除失败 (id=" + std::to_string(id) + "): " + r.error());
      continue;
    }
    total += *r;
  }
  return total;
}

Result<uint64_t> VectorDB::clear_memories() const {
  auto conn = open_store(db_path);
  if (!conn) return fail(conn.error());
  auto r = write_through(
      *conn, *this, [&] { return conn->execute("DELETE FROM vector_memories"); },
      [](Decoded& kept) {
        kept.clear();
        return true;
      });
  if (!r) return fail("Failed to delete: " + r.error());
  return *r;
}

Result<std::set<int64_t>> VectorDB::get_all_ids() const {
  auto conn = open_store(db_path);
  if (!conn) return fail(conn.error());
  auto s = conn->prepare("SELECT id FROM vector_memories");
  if (!s) return fail("Failed to prepare statement: " + s.error());
  std::set<int64_t> ids;
  for (;;) {
    auto more = s->step();
    if (!more || !*more) break;
    sql::Row r = s->row();
    const int64_t id = r.i64(0);
    if (r.ok()) ids.insert(id);
  }
  return ids;
}

Result<std::optional<std::string>> VectorDB::get_memory_content(int64_t id) const {
  auto conn = open_store(db_path);
  if (!conn) return fail(conn.error());
  auto content = conn->query_opt<std::string>("SELECT content FROM vector_memories WHERE id = ?1",
                                              [](sql::Row& r) { return r.text(0); }, id);
  if (!content) return fail("Failed to get memory content: " + content.error());
  return content;
}

Status init_vector_db(const std::filesystem::path& app_data_dir, std::size_t dimension) {
  const std::filesystem::path db_path = app_data_dir / "vector_memories.db";
  if (db_path.has_parent_path()) {
    if (auto s = core::create_private_dir(db_path.parent_path()); !s) {
      return fail("Failed to create directory: " + s.error());
    }
  }
  VectorDB store{db_path, dimension};
  if (auto s = store.init_table(); !s) return s;
  // Stores of older versions were created with the process umask, and the
  // web view may have made the shared folder before us.
  ::chmod(db_path.c_str(), 0600);
  if (db_path.has_parent_path()) ::chmod(db_path.parent_path().c_str(), 0700);
  if (!VECTOR_DB) VECTOR_DB.set(std::make_shared<VectorDbSlot>());
  VectorDbSlot* slot = VECTOR_DB.get();
  std::unique_lock lock(slot->lock);
  slot->store = std::move(store);
  return {};
}

namespace detail {
uint64_t search_cache_hits() { return search_cache.hits(); }
}  // namespace detail

Result<VectorDbReader> read_vector_db() {
  VectorDbSlot* slot = VECTOR_DB.get();
  if (!slot) return fail("VectorDB not initialized");
  std::shared_lock lock(slot->lock);
  if (!slot->store) return fail("向量数据库未初始化");
  return VectorDbReader(std::move(lock), *slot->store);
}

}  // namespace vectordb
