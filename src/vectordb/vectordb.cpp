// The store's file work. Each operation opens its own connection and lets
// every statement commit by itself; only the swap of the old table for the
// converted one runs in a transaction.
#include "vectordb/vectordb.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "database/sql.h"

namespace vectordb {

namespace sql = database::sql;

core::WriteOnce<VectorDbSlot> VECTOR_DB;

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

// One connection for one operation; a file it creates is private.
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

// Ranking order: higher scores first, NaN after every number, and the read
// position deciding among equals, so a partial sort gives exactly the head
// of a stable sort. Treating NaN as equal to everything would not be a
// strict weak ordering.
struct Ranked {
  float score;
  uint32_t position;
};
bool ranks_before(const Ranked& a, const Ranked& b) {
  const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.position < b.position;
}

// The cosine's last step, shared by the plain formula and the block scorer
// so that both give the same bits.
float finish_cosine(float dot, float na, float nb) {
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// Scores stored vectors kBlock rows at a time. Each row's values are decoded
// straight from SQLite's bytes into one lane of the block, so one pass over
// the dimension runs kBlock independent sums side by side: the compiler
// turns them into vector instructions, while every row's own sums still add
// up in index order and so give exactly the bits of cosine_similarity.
class BlockScorer {
 public:
  static constexpr std::size_t kBlock = 16;
  using Lanes = float __attribute__((vector_size(kBlock * sizeof(float))));

  explicit BlockScorer(std::span<const float> query) : query_(query), values_(query.size() * kBlock, 0.0f) {
    for (float x : query_) query_norm_ += x * x;
  }

  // bytes holds at least dimension * 4 bytes.
  void add(int64_t id, const unsigned char* bytes) {
    float* lane = values_.data() + filled_;
    for (std::size_t i = 0; i < query_.size(); ++i) lane[i * kBlock] = load_le(bytes + 4 * i);
    ids_.push_back(id);
    if (++filled_ == kBlock) flush();
  }

  // The scores and ids, in the order the rows were added.
  std::vector<float>& scores() {
    if (filled_ > 0) flush();
    return scores_;
  }
  const std::vector<int64_t>& ids() const { return ids_; }

 private:
  void flush() {
    Lanes dot{}, norm{};
    for (std::size_t i = 0; i < query_.size(); ++i) {
      Lanes v;
      std::memcpy(&v, values_.data() + i * kBlock, sizeof v);
      dot += query_[i] * v;
      norm += v * v;
    }
    // Lanes past filled_ hold rows of the last block; they are not read.
    for (std::size_t r = 0; r < filled_; ++r) scores_.push_back(finish_cosine(dot[r], query_norm_, norm[r]));
    filled_ = 0;
  }

  std::span<const float> query_;
  float query_norm_ = 0.0f;
  std::vector<float> values_;  // values_[i * kBlock + r]: value i of the block's row r
  std::size_t filled_ = 0;
  std::vector<float> scores_;
  std::vector<int64_t> ids_;
};

}  // namespace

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
  auto r = conn->execute(
      "INSERT OR REPLACE INTO vector_memories "
      "(id, content, category, importance, created_at, embedding) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      memory.id, memory.content, memory.category, memory.importance, memory.created_at, sql::Blob{blob});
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

  // Scoring reads only the id and the vector of each row; the other
  // columns are read for the rows returned.
  auto scan = conn->prepare("SELECT id, embedding FROM vector_memories");
  if (!scan) return fail("Failed to prepare statement: " + scan.error());
  BlockScorer scorer(query);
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
    scorer.add(sqlite3_column_int64(row, 0), static_cast<const unsigned char*>(sqlite3_column_blob(row, 1)));
  }

  const std::vector<float>& scores = scorer.scores();
  std::vector<Ranked> ranked(scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i) ranked[i] = {scores[i], static_cast<uint32_t>(i)};
  const std::size_t n = std::min(limit, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(n), ranked.end(), ranks_before);

  std::vector<SearchResult> out;
  if (n == 0) return out;
  auto fetch = conn->prepare("SELECT id, content, category, importance, created_at FROM vector_memories WHERE id = ?1");
  if (!fetch) return fail("Failed to prepare statement: " + fetch.error());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    fetch->reset();
    if (auto s = fetch->bind(1, scorer.ids()[ranked[i].position]); !s) return fail("Failed to query: " + s.error());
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
    auto r = conn->execute("DELETE FROM vector_memories WHERE id = ?1", id);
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
  auto r = conn->execute("DELETE FROM vector_memories");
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

Result<VectorDbReader> read_vector_db() {
  VectorDbSlot* slot = VECTOR_DB.get();
  if (!slot) return fail("VectorDB not initialized");
  std::shared_lock lock(slot->lock);
  if (!slot->store) return fail("向量数据库未初始化");
  return VectorDbReader(std::move(lock), *slot->store);
}

}  // namespace vectordb
