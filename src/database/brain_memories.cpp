// brain_memories: listings, writes, keyword search over brain_memories_fts
// (and by substring for CJK terms), statistics and the age-based clean-up. The full-text index follows every
// write through the table's triggers, inside the same statement.
#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "core/text.h"
#include "core/time.h"
#include "database/brain_rows.h"

namespace database {

using brain::kMemoryColumns;
using brain::memory_row;

namespace {

std::string memory_select(std::string_view tail) {
  std::string sql = "SELECT ";
  sql += kMemoryColumns;
  sql += " FROM brain_memories ";
  sql += tail;
  return sql;
}

// The score of a row found by the substring match: below what ranked
// matches usually get, yet above zero, since the memory recall keeps only
// keyword hits that score.
constexpr double kSubstringHitScore = 0.01;

bool is_cjk(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) ||    // Hangul Jamo
         (c >= 0x3040 && c <= 0x30FF) ||    // Hiragana, Katakana
         (c >= 0x3100 && c <= 0x318F) ||    // Bopomofo, Hangul compatibility Jamo
         (c >= 0x31F0 && c <= 0x31FF) ||    // Katakana phonetic extensions
         (c >= 0x3400 && c <= 0x4DBF) ||    // CJK extension A
         (c >= 0x4E00 && c <= 0x9FFF) ||    // CJK unified ideographs
         (c >= 0xAC00 && c <= 0xD7AF) ||    // Hangul syllables
         (c >= 0xF900 && c <= 0xFAFF) ||    // CJK compatibility ideographs
         (c >= 0xFF66 && c <= 0xFF9D) ||    // half-width Katakana
         (c >= 0x20000 && c <= 0x3134F);    // CJK extensions B to G
}

// The blank-separated terms of a query that hold a CJK character, each
// once, in their order. The index's tokenizer keeps a run of such
// characters as one token, so a word inside the run is never matched.
std::vector<std::string> cjk_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::size_t i = 0;
  while (i < query.size()) {
    while (i < query.size()) {
      auto [c, n] = core::utf8_decode(query, i);
      if (!core::is_white_space(c)) break;
      i += n;
    }
    const std::size_t start = i;
    bool cjk = false;
    while (i < query.size()) {
      auto [c, n] = core::utf8_decode(query, i);
      if (core::is_white_space(c)) break;
      cjk = cjk || is_cjk(c);
      i += n;
    }
    std::string term(query.substr(start, i - start));
    if (cjk && std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
  }
  return terms;
}

// "%term%" for LIKE ... ESCAPE '\', the term's own "%", "_" and "\" taken
// literally.
std::string contains_pattern(std::string_view term) {
  std::string out = "%";
  for (char c : term) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace

Result<std::vector<BrainMemory>> Database::get_brain_memories() {
  auto [lock, conn] = impl_->locked();
  return conn.query_list<BrainMemory>(memory_select("ORDER BY created_at DESC"), memory_row);
}

Result<int64_t> Database::add_brain_memory(const std::string& category, const std::string& content,
                                           int32_t importance) {
  auto [lock, conn] = impl_->locked();
  auto r = conn.execute(
      "INSERT INTO brain_memories (category, content, importance, created_at, event_time, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?4, ?4)",
      category, content, importance, core::now_rfc3339());
  return brain::inserted(conn, r);
}

Result<int64_t> Database::add_brain_memory_enhanced(
    const std::string& content, const std::string& category, int32_t importance,
    const std::string& memory_type, const std::optional<std::string>& source_url,
    const std::optional<std::string>& source_session_id, std::optional<int64_t> category_id) {
  auto [lock, conn] = impl_->locked();
  auto r = conn.execute(
      "INSERT INTO brain_memories (content, category, importance, memory_type, source_url, "
      "source_session_id, category_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      content, category, importance, memory_type, source_url, source_session_id, category_id,
      core::now_rfc3339());
  return brain::inserted(conn, r);
}

Status Database::update_brain_memory(int64_t id, const std::string& content, int32_t importance) {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(conn.execute(
      "UPDATE brain_memories SET content = ?1, importance = ?2, updated_at = ?3 WHERE id = ?4",
      content, importance, core::now_rfc3339(), id));
}

Status Database::delete_brain_memory(int64_t id) {
  auto [lock, conn] = impl_->locked();
  return sql::status_of(conn.execute("DELETE FROM brain_memories WHERE id = ?1", id));
}

Result<std::vector<CategoryCount>> Database::get_distinct_memory_categories() {
  auto [lock, conn] = impl_->locked();
  return conn.query_list<CategoryCount>(
      "SELECT category, COUNT(*) as count FROM brain_memories GROUP BY category ORDER BY count DESC",
      [](sql::Row& r) { return CategoryCount{r.text(0), r.i64(1)}; });
}

Result<std::vector<BrainMemory>> Database::get_memories_by_category(const std::string& category) {
  auto [lock, conn] = impl_->locked();
  return conn.query_list<BrainMemory>(
      memory_select("WHERE category = ?1 ORDER BY created_at DESC"), memory_row, category);
}

Result<std::vector<BrainMemory>> Database::get_memories_by_category_prefix(
    const std::string& prefix) {
  auto [lock, conn] = impl_->locked();
  return conn.query_list<BrainMemory>(
      memory_select("WHERE category LIKE ?1 ORDER BY created_at DESC"), memory_row, prefix + "-%");
}

Result<std::vector<BrainMemory>> Database::get_memories_by_type(const std::string& memory_type) {
  auto [lock, conn] = impl_->locked();
  return conn.query_list<BrainMemory>(
      memory_select("WHERE memory_type = ?1 ORDER BY importance DESC, created_at DESC"), memory_row,
      memory_type);
}

Result<std::vector<BrainMemory>> Database::get_brain_memories_by_importance(int32_t min_importance,
                                                                            int64_t limit) {
  auto [lock, conn] = impl_->locked();
  return conn.query_list<BrainMemory>(
      memory_select("WHERE importance >= ?1 ORDER BY importance DESC, created_at DESC LIMIT ?2"),
      memory_row, min_importance, limit);
}

Result<std::vector<KeywordHit>> Database::search_memories_keyword(const std::string& query,
                                                                  int64_t limit) {
  auto [lock, conn] = impl_->locked();
  auto ranked = conn.query_list<KeywordHit>(
      "SELECT bm.id, bm.content, bm.category, bm.importance, bm.created_at, -rank as bm25_score\n"
      "FROM brain_memories_fts fts JOIN brain_memories bm ON bm.id = fts.rowid\n"
      "WHERE brain_memories_fts MATCH ?1 ORDER BY rank LIMIT ?2",
      [](sql::Row& r) {
        return KeywordHit{VectorMemory{r.i64(0), r.text(1), r.text(2), r.i32(3), r.text(4)},
                          r.f64(5)};
      },
      query, limit);
  const std::vector<std::string> terms = cjk_terms(query);
  if (terms.empty()) return ranked;

  // Chinese, Japanese and Korean text: the rows that hold every such term,
  // after the ranked ones. A query the index cannot read answers these alone.
  std::vector<KeywordHit> hits = ranked ? std::move(*ranked) : std::vector<KeywordHit>{};
  const auto full = [&] { return limit >= 0 && hits.size() >= static_cast<uint64_t>(limit); };
  if (full()) return hits;
  std::string sql = "SELECT id, content, category, importance, created_at FROM brain_memories WHERE ";
  for (std::size_t k = 0; k < terms.size(); ++k) {
    const std::string n = std::to_string(k + 1);
    if (k > 0) sql += " AND ";
    sql += "(content LIKE ?" + n + " ESCAPE '\\' OR category LIKE ?" + n + " ESCAPE '\\')";
  }
  sql += " ORDER BY importance DESC, created_at DESC";
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  for (std::size_t k = 0; k < terms.size(); ++k) {
    if (auto s = stmt->bind(static_cast<int>(k + 1), contains_pattern(terms[k])); !s) return fail(s.error());
  }
  std::unordered_set<int64_t> found;
  for (const KeywordHit& hit : hits) found.insert(hit.first.id);
  while (!full()) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    sql::Row r = stmt->row();
    KeywordHit hit{VectorMemory{r.i64(0), r.text(1), r.text(2), r.i32(3), r.text(4)}, kSubstringHitScore};
    if (!r.ok()) return fail(*r.error());
    if (found.insert(hit.first.id).second) hits.push_back(std::move(hit));
  }
  return hits;
}

Result<MemoryStats> Database::get_memory_stats() {
  auto [lock, conn] = impl_->locked();
  MemoryStats s;
  s.total = brain::count_or_zero(conn, "SELECT COUNT(*) FROM brain_memories");
  if (auto r = conn.query_opt<double>("SELECT COALESCE(AVG(importance), 0) FROM brain_memories",
                                      [](sql::Row& row) { return row.f64(0); });
      r && *r) {
    s.avg_importance = **r;
  }
  auto text_or_none = [&](const char* q) -> std::optional<std::string> {
    auto r = conn.query_opt<std::optional<std::string>>(
        q, [](sql::Row& row) { return row.opt_text(0); });
    return r && *r ? **r : std::nullopt;
  };
  s.oldest = text_or_none("SELECT MIN(created_at) FROM brain_memories");
  s.newest = text_or_none("SELECT MAX(created_at) FROM brain_memories");

  auto stmt = conn.prepare(
      "SELECT category, COUNT(*) as cnt FROM brain_memories GROUP BY category ORDER BY cnt DESC");
  if (!stmt) return fail(stmt.error());
  for (;;) {
    auto more = stmt->step();
    if (!more || !*more) break;  // a stepping error ends the list with what it has
    sql::Row row = stmt->row();
    CategoryCount pair{row.text(0), row.i64(1)};
    if (row.ok()) s.categories.push_back(std::move(pair));
  }
  return s;
}

Result<uint64_t> Database::cleanup_expired_memories(int64_t days, int32_t max_importance) {
  auto cutoff = core::days_before(std::chrono::system_clock::now(), days);
  if (!cutoff) return fail("Retention period out of range: " + std::to_string(days) + " days");
  auto [lock, conn] = impl_->locked();
  return conn.execute("DELETE FROM brain_memories WHERE created_at < ?1 AND importance <= ?2",
                      core::format_rfc3339_utc(*cutoff), max_importance);
}

}  // namespace database
