// The hybrid ranking: the semantic hits of the store fused with the keyword
// hits of the brain memories by reciprocal rank.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/text.h"
#include "database/database.h"
#include "vectordb/vectordb.h"

namespace vectordb {
namespace detail {

namespace {

// Ranks count from 0: the first hit gets 1/61 (about 0.0164), the second 1/62 (about 0.0161). Only
// the position counts, so the two lists' differently scaled scores are never mixed.
float rank_share(std::size_t rank) { return 1.0f / ((static_cast<float>(rank) + 60.0f) + 1.0f); }

}  // namespace

std::vector<HybridSearchResult> fuse(const std::vector<SearchResult>& semantic, const KeywordHits& keyword,
                                     std::size_t limit) {
  // Entries in the order of their first appearance, semantic hits first;
  // that order settles equal fused scores.
  std::vector<HybridSearchResult> entries;
  std::unordered_map<int64_t, std::size_t> index;
  // Finds or adds the entry for a memory id. When both lists have the id, the copy from the
  // semantic hit is kept. The returned reference holds only until the next call, since push_back
  // may move the entries.
  auto entry = [&](const VectorMemory& m) -> HybridSearchResult& {
    auto [it, added] = index.try_emplace(m.id, entries.size());
    if (added) entries.push_back({m, 0.0f, 0.0f, 0.0f});
    return entries[it->second];
  };
  for (std::size_t r = 0; r < semantic.size(); ++r) {
    auto& e = entry(semantic[r].memory);
    e.score += rank_share(r);
    e.semantic_score = semantic[r].score;
  }
  for (std::size_t r = 0; r < keyword.size(); ++r) {
    auto& e = entry(keyword[r].first);
    // Adds to any semantic share: first there and third here gives 1/61 + 1/63, about 0.0323,
    // ahead of a memory that is first in one list only.
    e.score += rank_share(r);
    e.keyword_score = static_cast<float>(keyword[r].second);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const HybridSearchResult& a, const HybridSearchResult& b) {
    const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
    // NaN sorts last. With a plain > it would count as equal to every score, which breaks the
    // ordering stable_sort requires.
    if (a_nan || b_nan) return !a_nan && b_nan;
    return a.score > b.score;
  });
  if (entries.size() > limit) entries.resize(limit);
  return entries;
}

Result<std::vector<HybridSearchResult>> hybrid_search(VectorDbSlot* slot,
                                                      const std::function<Result<KeywordHits>()>& keyword,
                                                      std::span<const float> query_embedding, std::size_t limit,
                                                      const std::function<void(const std::string&)>& warn) {
  if (!slot) return fail("VectorDB not initialized");
  Result<std::vector<SearchResult>> semantic;
  {
    std::shared_lock lock(slot->lock);
    if (!slot->store) return fail("向量数据库未初始化");
    // Fetches kPerList hits rather than limit, because fusion can lift a memory from further down;
    // fuse() applies limit at the end.
    semantic = slot->store->search_similar(query_embedding, kPerList);
  }
  if (!semantic) return fail(semantic.error());
  // The keyword half takes the database lock: never while the store's is held.
  auto hits = keyword();
  // A failed keyword search only costs its half of the ranking, while a failed semantic search has
  // already ended the call.
  if (!hits) warn("混合检索的关键词检索失败，只用语义检索的结果: " + core::quote_outside(hits.error()));
  return fuse(*semantic, hits ? *hits : KeywordHits{}, limit);
}

}  // namespace detail

Result<std::vector<HybridSearchResult>> hybrid_search(database::Database& db, const std::string& query,
                                                      std::span<const float> query_embedding,
                                                      std::size_t limit) {
  // The lambdas may capture by reference because both are used only before this call returns.
  return detail::hybrid_search(
      VECTOR_DB.get(), [&] { return db.search_memories_keyword(query, static_cast<int64_t>(detail::kPerList)); },
      query_embedding, limit,
      [&](const std::string& warning) { database::log_row(db, database::LogLevel::warn, "memory", warning); });
}

}  // namespace vectordb
