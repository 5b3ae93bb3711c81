// The store's file work. Each operation opens its own connection through
// Conn and lets every statement commit by itself; only the swap of the old
// table for the converted one runs in a transaction.
#include "vectordb/vectordb.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

namespace vectordb {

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

// Decodes into out (resized to the number of whole groups). The bytes are
// copied, never reinterpreted in place: a BLOB has no alignment promise.
void decode_into(const void* bytes, std::size_t size, std::vector<float>& out) {
  const std::size_t n = size / 4;
  out.resize(n);
  if (n == 0) return;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data(), bytes, n * 4);
  } else {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < n; ++i) {
      uint32_t bits = 0;
      for (int b = 0; b < 4; ++b) bits |= uint32_t{p[i * 4 + b]} << (8 * b);
      out[i] = std::bit_cast<float>(bits);
    }
  }
}

}  // namespace

std::vector<float> decode_embedding(std::string_view bytes) {
  std::vector<float> out;
  decode_into(bytes.data(), bytes.size(), out);
  return out;
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return 0.0f;
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  return dot / (std::sqrt(na) * std::sqrt(nb));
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

void write_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// A prepared statement, finalized on scope exit.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(std::exchange(o.s_, nullptr)) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() {
    if (s_) sqlite3_finalize(s_);
  }
  sqlite3_stmt* get() const { return s_; }

  // true: a row; false: done; error: SQLite's text.
  Result<bool> step() {
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqlite3_errmsg(db_));
  }
  Status run() {
    for (;;) {
      auto more = step();
      if (!more) return fail(more.error());
      if (!*more) return {};
    }
  }
  Status bind_i64(int i, int64_t v) { return check(sqlite3_bind_int64(s_, i, v)); }
  Status bind_i32(int i, int32_t v) { return check(sqlite3_bind_int(s_, i, v)); }
  Status bind_text(int i, std::string_view v) {
    return check(sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  Status bind_blob(int i, std::string_view v) {
    return check(sqlite3_bind_blob64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT));
  }

  // Typed column reads: a value of another storage class is an error.
  Status expect(int col, int type) const {
    const int t = sqlite3_column_type(s_, col);
    if (t == type) return {};
    return fail(std::string("Invalid column type ") + type_name(t) + " at index: " + std::to_string(col) +
                ", name: " + sqlite3_column_name(s_, col));
  }
  Result<int64_t> i64(int col) const {
    if (auto s = expect(col, SQLITE_INTEGER); !s) return fail(s.error());
    return sqlite3_column_int64(s_, col);
  }
  Result<int32_t> i32(int col) const {
    auto v = i64(col);
    if (!v) return fail(v.error());
    if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
      return fail("Integer " + std::to_string(*v) + " out of range at index: " + std::to_string(col) +
                  ", name: " + sqlite3_column_name(s_, col));
    }
    return static_cast<int32_t>(*v);
  }
  Result<std::string> text(int col) const {
    if (auto s = expect(col, SQLITE_TEXT); !s) return fail(s.error());
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s_, col)));
  }

 private:
  Status check(int rc) {
    if (rc == SQLITE_OK) return {};
    return fail(sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* s_;
};

// One connection for one operation.
class Conn {
 public:
  static Result<Conn> open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
      std::string reason = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close(db);
      return fail("Failed to open database: " + reason);
    }
    sqlite3_busy_timeout(db, 5000);
    return Conn(db);
  }
  Conn(Conn&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (db_) sqlite3_close_v2(db_);
  }
  sqlite3* get() const { return db_; }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

Result<Stmt> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
    return fail(sqlite3_errmsg(db));
  }
  return Stmt(db, s);
}

// Runs one statement without parameters; errors get the prefix.
Status exec(sqlite3* db, std::string_view sql, const char* prefix) {
  auto s = prepare(db, sql);
  if (!s) return fail(prefix + s.error());
  if (auto r = s->run(); !r) return fail(prefix + r.error());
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

}  // namespace

Status VectorDB::init_table() const {
  auto conn = Conn::open(db_path);
  if (!conn) return fail(conn.error());
  sqlite3* db = conn->get();

  bool exists = false;
  {
    auto s = prepare(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'vector_memories'");
    if (!s) return fail("Failed to check table existence: " + s.error());
    auto row = s->step();
    if (!row) return fail("Failed to check table existence: " + row.error());
    exists = *row && sqlite3_column_int64(s->get(), 0) > 0;
  }

  bool needs_conversion = false;
  if (exists) {
    auto s = prepare(db, "PRAGMA table_info(vector_memories)");
    if (!s) return fail("Failed to get table info: " + s.error());
    for (;;) {
      auto row = s->step();
      if (!row) return fail("Failed to query columns: " + row.error());
      if (!*row) break;
      auto name = s->text(1);
      auto type = s->text(2);
      if (!name || !type) continue;
      std::string upper = *type;
      std::transform(upper.begin(), upper.end(), upper.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      if (*name == "embedding" && upper == "TEXT") needs_conversion = true;
    }
  }

  if (needs_conversion) {
    write_line("[VectorDB] 检测到旧版 JSON 格式表，开始迁移到 BLOB 格式...");
    if (auto s = migrate_json_to_blob(db); !s) return s;
    write_line("[VectorDB] 迁移完成");
  } else {
    if (auto s = exec(db, kCreateTable, "Failed to create table: "); !s) return s;
  }
  if (auto s = exec(db, "CREATE INDEX IF NOT EXISTS idx_vector_memories_category ON vector_memories(category)",
                    "Failed to create category index: ");
      !s) {
    return s;
  }
  return exec(db, "CREATE INDEX IF NOT EXISTS idx_vector_memories_importance ON vector_memories(importance)",
              "Failed to create importance index: ");
}

Status VectorDB::migrate_json_to_blob(sqlite3* db) {
  if (auto s = exec(db, kCreateV2, "Failed to create v2 table: "); !s) return s;

  struct OldRow {
    int64_t id;
    std::string content, category;
    int32_t importance;
    std::string created_at, embedding;
  };
  std::vector<OldRow> rows;
  {
    auto s = prepare(db, "SELECT id, content, category, importance, created_at, embedding FROM vector_memories");
    if (!s) return fail("Failed to prepare migration query: " + s.error());
    for (;;) {
      auto more = s->step();
      if (!more) return fail("Failed to read old data: " + more.error());
      if (!*more) break;
      auto id = s->i64(0);
      auto content = s->text(1);
      auto category = s->text(2);
      auto importance = s->i32(3);
      auto created_at = s->text(4);
      auto embedding = s->text(5);
      if (!id || !content || !category || !importance || !created_at || !embedding) continue;
      rows.push_back({*id, std::move(*content), std::move(*category), *importance, std::move(*created_at),
                      std::move(*embedding)});
    }
  }

  std::size_t migrated = 0;
  {
    auto insert = prepare(db,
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
      sqlite3_reset(insert->get());
      Status s = insert->bind_i64(1, row.id);
      if (s) s = insert->bind_text(2, row.content);
      if (s) s = insert->bind_text(3, row.category);
      if (s) s = insert->bind_i32(4, row.importance);
      if (s) s = insert->bind_text(5, row.created_at);
      if (s) s = insert->bind_blob(6, blob);
      if (s) s = insert->run();
      if (!s) return fail("Failed to insert migrated data: " + s.error());
      ++migrated;
    }
  }

  // The old table goes and the new one takes its name together or not at all.
  if (auto s = exec(db, "BEGIN", "Failed to drop old table: "); !s) return s;
  auto swap = [&]() -> Status {
    if (auto s = exec(db, "DROP TABLE vector_memories", "Failed to drop old table: "); !s) return s;
    if (auto s = exec(db, "ALTER TABLE vector_memories_v2 RENAME TO vector_memories", "Failed to rename table: ");
        !s) {
      return s;
    }
    return exec(db, "COMMIT", "Failed to rename table: ");
  };
  if (auto s = swap(); !s) {
    if (!sqlite3_get_autocommit(db)) (void)exec(db, "ROLLBACK", "");
    return s;
  }

  write_line("[VectorDB Migration] 成功迁移 " + std::to_string(migrated) + "/" + std::to_string(rows.size()) +
             " 条记忆（JSON → BLOB）");
  return exec(db, "VACUUM", "Failed to vacuum: ");
}

Status VectorDB::add_memory(const VectorMemory& memory, std::span<const float> embedding) const {
  if (embedding.size() != dimension) return fail(mismatch("Embedding", dimension, embedding.size()));
  auto conn = Conn::open(db_path);
  if (!conn) return fail(conn.error());
  auto s = prepare(conn->get(),
                   "INSERT OR REPLACE INTO vector_memories "
                   "(id, content, category, importance, created_at, embedding) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!s) return fail("Failed to insert memory: " + s.error());
  const std::string blob = encode_embedding(embedding);
  Status r = s->bind_i64(1, memory.id);
  if (r) r = s->bind_text(2, memory.content);
  if (r) r = s->bind_text(3, memory.category);
  if (r) r = s->bind_i32(4, memory.importance);
  if (r) r = s->bind_text(5, memory.created_at);
  if (r) r = s->bind_blob(6, blob);
  if (r) r = s->run();
  if (!r) return fail("Failed to insert memory: " + r.error());
  return {};
}

Result<std::vector<SearchResult>> VectorDB::search_similar(std::span<const float> query,
                                                           std::size_t limit) const {
  if (query.size() != dimension) return fail(mismatch("Query embedding", dimension, query.size()));
  auto conn = Conn::open(db_path);
  if (!conn) return fail(conn.error());
  auto s = prepare(conn->get(), "SELECT id, content, category, importance, created_at, embedding FROM vector_memories");
  if (!s) return fail("Failed to prepare statement: " + s.error());

  // Only the records and their scores are kept; each vector lives in the
  // one reused buffer while it is scored.
  std::vector<VectorMemory> memories;
  std::vector<Ranked> ranked;
  std::vector<float> vector;
  vector.reserve(dimension);
  for (;;) {
    auto more = s->step();
    if (!more) return fail("Failed to read row: " + more.error());
    if (!*more) break;
    auto id = s->i64(0);
    auto content = s->text(1);
    auto category = s->text(2);
    auto importance = s->i32(3);
    auto created_at = s->text(4);
    Status blob = s->expect(5, SQLITE_BLOB);
    const std::string* error = !id           ? &id.error()
                               : !content    ? &content.error()
                               : !category   ? &category.error()
                               : !importance ? &importance.error()
                               : !created_at ? &created_at.error()
                               : !blob       ? &blob.error()
                                             : nullptr;
    if (error) return fail("Failed to read row: " + *error);
    decode_into(sqlite3_column_blob(s->get(), 5), static_cast<std::size_t>(sqlite3_column_bytes(s->get(), 5)),
                vector);
    if (vector.size() != dimension) continue;
    ranked.push_back({cosine_similarity(query, vector), static_cast<uint32_t>(memories.size())});
    memories.push_back({*id, std::move(*content), std::move(*category), *importance, std::move(*created_at)});
  }

  const std::size_t n = std::min(limit, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(n), ranked.end(), ranks_before);
  std::vector<SearchResult> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back({std::move(memories[ranked[i].position]), ranked[i].score});
  return out;
}

Result<uint64_t> VectorDB::count_memories() const {
  auto conn = Conn::open(db_path);
  if (!conn) return fail(conn.error());
  auto s = prepare(conn->get(), "SELECT COUNT(*) FROM vector_memories");
  if (!s) return fail("Failed to count: " + s.error());
  auto row = s->step();
  if (!row) return fail("Failed to count: " + row.error());
  auto n = *row ? s->i64(0) : Result<int64_t>(0);
  if (!n) return fail("Failed to count: " + n.error());
  return static_cast<uint64_t>(*n);
}

Result<uint64_t> VectorDB::delete_memories(std::span<const int64_t> ids) const {
  if (ids.empty()) return 0;
  auto conn = Conn::open(db_path);
  if (!conn) return fail(conn.error());
  uint64_t total = 0;
  for (int64_t id : ids) {
    auto s = prepare(conn->get(), "DELETE FROM vector_memories WHERE id = ?1");
    Status r = s ? s->bind_i64(1, id) : Status(fail(s.error()));
    if (r) r = s->run();
    if (!r) {
      write_line("[VectorDB] 删除失败 (id=" + std::to_string(id) + "): " + r.error());
      continue;
    }
    total += static_cast<uint64_t>(sqlite3_changes(conn->get()));
  }
  return total;
}

Result<uint64_t> VectorDB::clear_memories() const {
  auto conn = Conn::open(db_path);
  if (!conn) return fail(conn.error());
  auto s = prepare(conn->get(), "DELETE FROM vector_memories");
  Status r = s ? s->run() : Status(fail(s.error()));
  if (!r) return fail("Failed to delete: " + r.error());
  return static_cast<uint64_t>(sqlite3_changes(conn->get()));
}

Result<std::set<int64_t>> VectorDB::get_all_ids() const {
  auto conn = Conn::open(db_path);
  if (!conn) return fail(conn.error());
  auto s = prepare(conn->get(), "SELECT id FROM vector_memories");
  if (!s) return fail("Failed to prepare statement: " + s.error());
  std::set<int64_t> ids;
  for (;;) {
    auto more = s->step();
    if (!more || !*more) break;
    if (auto id = s->i64(0)) ids.insert(*id);
  }
  return ids;
}

Result<std::optional<std::string>> VectorDB::get_memory_content(int64_t id) const {
  auto conn = Conn::open(db_path);
  if (!conn) return fail(conn.error());
  auto s = prepare(conn->get(), "SELECT content FROM vector_memories WHERE id = ?1");
  if (!s) return fail("Failed to get memory content: " + s.error());
  if (auto b = s->bind_i64(1, id); !b) return fail("Failed to get memory content: " + b.error());
  auto row = s->step();
  if (!row) return fail("Failed to get memory content: " + row.error());
  if (!*row) return std::optional<std::string>();
  auto content = s->text(0);
  if (!content) return fail("Failed to get memory content: " + content.error());
  return std::optional<std::string>(std::move(*content));
}

Status init_vector_db(const std::filesystem::path& app_data_dir, std::size_t dimension) {
  const std::filesystem::path db_path = app_data_dir / "vector_memories.db";
  if (db_path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(db_path.parent_path(), ec);
    if (ec) return fail("Failed to create directory: " + ec.message());
  }
  VectorDB store{db_path, dimension};
  if (auto s = store.init_table(); !s) return s;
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
