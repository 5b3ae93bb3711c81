// brain_memories: listings, writes, keyword search over brain_memories_fts
// (and by substring for CJK terms), statistics and the age-based clean-up.
// The full-text index follows every write through the table's triggers,
// inside the same statement.
#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>

#include "core/text.h"
#include "core/time.h"
#include "core/tunable.h"
#include "database/brain_rows.h"

namespace database {

using brain::kMemoryColumns;
using brain::memory_row;

namespace {

core::Tunable<KeywordSearchLimits> keyword_search_limits_setting;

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
// once, in their order: at most limits.terms of them, each cut to
// limits.term_chars characters. The index's tokenizer keeps a run of such
// characters as one token, so a word inside the run is never matched.
std::vector<std::string> cjk_terms(std::string_view query, const KeywordSearchLimits& limits) {
  std::vector<std::string> terms;
  std::size_t i = 0;
  while (i < query.size() && terms.size() < limits.terms) {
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
    std::string term(core::utf8_prefix(query.substr(start, i - start), limits.term_chars));
    if (cjk && std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
  }
  return terms;
}

bool has_ascii_letter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// The rows among the newest limits.rows ids whose content or category holds
// every term, ASCII case ignored as SQLite's LIKE ignores it: newest first,
// at most `matches`, each with kSubstringHitScore. instr is a memcmp at
// each character; a LIKE "%term%" costs the row's length times the term's
// on long repeated text, seconds over a few hundred such rows.
Result<std::vector<KeywordHit>> substring_hits(sql::Connection& conn, const std::vector<std::string>& terms,
                                               const KeywordSearchLimits& limits, int64_t matches) {
  std::string sql =
      "SELECT id, content, category, importance, created_at FROM brain_memories "
      "WHERE id > (SELECT MAX(id) FROM brain_memories) - ?1 AND ";
  for (std::size_t k = 0; k < terms.size(); ++k) {
    const std::string n = std::to_string(k + 3);
    const bool fold = has_ascii_letter(terms[k]);
    if (k > 0) sql += " AND ";
    sql += fold ? "(instr(lower(content), ?" + n + ") > 0 OR instr(lower(category), ?" + n + ") > 0)"
                : "(instr(content, ?" + n + ") > 0 OR instr(category, ?" + n + ") > 0)";
  }
  sql += " ORDER BY id DESC LIMIT ?2";
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_all(limits.rows, matches); !s) return fail(s.error());
  for (std::size_t k = 0; k < terms.size(); ++k) {
    if (auto s = stmt->bind(static_cast<int>(k + 3), core::to_lower_ascii(terms[k])); !s) return fail(s.error());
  }
  std::vector<KeywordHit> hits;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) return hits;
    sql::Row r = stmt->row();
    KeywordHit hit{VectorMemory{r.i64(0), r.text(1), r.text(2), r.i32(3), r.text(4)}, kSubstringHitScore};
    if (!r.ok()) return fail(*r.error());
    hits.push_back(std::move(hit));
  }
}

}  // namespace

void set_keyword_search_limits(const KeywordSearchLimits& limits) { keyword_search_limits_setting.set(limits); }

KeywordSearchLimits keyword_search_limits() { return keyword_search_limits_setting.get(); }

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
  const KeywordSearchLimits& limits = impl_->search_limits;
  const std::vector<std::string> terms = cjk_terms(query, limits);
  std::string warning;
  std::vector<KeywordHit> hits;
  {
    auto [lock, conn] = impl_->locked();
    Result<std::vector<KeywordHit>> ranked;
    {
      sql::TimeBound bound(conn, limits.index_time);
      ranked = conn.query_list<KeywordHit>(
          "SELECT bm.id, bm.content, bm.category, bm.importance, bm.created_at, -rank as bm25_score\n"
          "FROM brain_memories_fts fts JOIN brain_memories bm ON bm.id = fts.rowid\n"
          "WHERE brain_memories_fts MATCH ?1 ORDER BY rank LIMIT ?2",
          [](sql::Row& r) {
            return KeywordHit{VectorMemory{r.i64(0), r.text(1), r.text(2), r.i32(3), r.text(4)},
                              r.f64(5)};
          },
          query, limit);
      if (!ranked && bound.passed()) {
        ranked = fail("全文检索超过 " + std::to_string(limits.index_time.count()) + " ms 的上限，已中止");
      }
    }
    if (terms.empty()) return ranked;

    // Chinese, Japanese and Korean text: the rows that hold every such term,
    // after the ranked ones.
    if (ranked) hits = std::move(*ranked);
    const auto full = [&] { return limit >= 0 && hits.size() >= static_cast<uint64_t>(limit); };
    if (full()) return hits;
    // Enough matches that the most important of them still come first when
    // the newest rows hold many, and the ranked ones among them are spare.
    int64_t matches = -1;
    if (limit >= 0) {
      matches = std::max(limit, limits.matches);
      const auto spare = static_cast<int64_t>(hits.size());
      if (matches <= std::numeric_limits<int64_t>::max() - spare) matches += spare;
    }
    auto more = substring_hits(conn, terms, limits, matches);
    if (!more) {
      if (!ranked) return fail(more.error());
      warning = "关键词检索的子串匹配失败，只保留全文检索的结果: " + core::quote_outside(more.error());
    } else {
      if (!ranked) warning = "关键词检索的全文检索失败，只保留子串匹配的结果: " + core::quote_outside(ranked.error());
      std::stable_sort(more->begin(), more->end(), [](const KeywordHit& a, const KeywordHit& b) {
        if (a.first.importance != b.first.importance) return a.first.importance > b.first.importance;
        return a.first.created_at > b.first.created_at;
      });
      std::unordered_set<int64_t> found;
      for (const KeywordHit& hit : hits) found.insert(hit.first.id);
      for (KeywordHit& hit : *more) {
        if (full()) break;
        if (found.insert(hit.first.id).second) hits.push_back(std::move(hit));
      }
    }
  }
  // Written once the lock is let go: the row may wait for the file.
  if (!warning.empty()) log_row(*this, LogLevel::warn, "memory", warning);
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
