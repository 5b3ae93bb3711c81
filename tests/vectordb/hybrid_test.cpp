// The fused ranking of semantic and keyword hits.
#include <gtest/gtest.h>

#include "core/services.h"
#include "database/database.h"
#include "support/temp_home.h"
#include "vectordb/vectordb.h"

namespace {

using vectordb::HybridSearchResult;
using vectordb::SearchResult;
using vectordb::VectorMemory;
using Keyword = std::vector<std::pair<VectorMemory, double>>;

// The default content marks a record of the semantic list, and keyword lists pass other text, so a
// test can tell whose copy ended up in the fused hit.
VectorMemory mem(int64_t id, const std::string& content = "store copy") {
  return VectorMemory{id, content, "fact", 2, "t"};
}

std::vector<SearchResult> semantic_ids(std::initializer_list<int64_t> ids) {
  std::vector<SearchResult> out;
  float score = 0.9f;
  // The score is lowered before it is stored, so the list runs 0.89, 0.88, 0.87. The fused score
  // depends on the place in the list and not on these values.
  for (int64_t id : ids) out.push_back({mem(id), score -= 0.01f});
  return out;
}

Keyword keyword_ids(std::initializer_list<int64_t> ids) {
  Keyword out;
  double score = 12.0;
  for (int64_t id : ids) out.push_back({mem(id, "keyword copy"), score -= 1.0});
  return out;
}

std::vector<int64_t> ids(const std::vector<HybridSearchResult>& hits) {
  std::vector<int64_t> out;
  for (const auto& h : hits) out.push_back(h.memory.id);
  return out;
}

TEST(HybridFusion, TopOfBothListsScoresTwoSixtyFirsts) {
  // Counting places from 0, each list adds 1/(place + 61). Id 7 is first in both and gets 2/61,
  // about 0.0328. Ids 3 and 9 are second in one list each and tie at 1/62, where the semantic one
  // goes first.
  const std::vector<SearchResult> semantic = {{mem(7), 0.83f}, {mem(3), 0.5f}};
  const Keyword keyword = {{mem(7, "keyword copy"), 4.25}, {mem(9, "keyword copy"), 3.0}};
  auto hits = vectordb::detail::fuse(semantic, keyword, 10);
  ASSERT_EQ(ids(hits), (std::vector<int64_t>{7, 3, 9}));
  EXPECT_FLOAT_EQ(hits[0].score, 2.0f / 61.0f);
  EXPECT_NEAR(hits[0].score, 0.0328, 1e-4);
  EXPECT_EQ(hits[0].semantic_score, 0.83f);
  EXPECT_EQ(hits[0].keyword_score, 4.25f);
  EXPECT_EQ(hits[0].memory.content, "store copy") << "the store's copy wins";
  EXPECT_FLOAT_EQ(hits[1].score, 1.0f / 62.0f);
  // The half that did not find a memory reports a score of 0. Id 9 is absent from the semantic
  // list, so its record can come from the keyword list alone.
  EXPECT_EQ(hits[1].keyword_score, 0.0f);
  EXPECT_FLOAT_EQ(hits[2].score, 1.0f / 62.0f);
  EXPECT_EQ(hits[2].semantic_score, 0.0f);
  EXPECT_EQ(hits[2].memory.content, "keyword copy");
}

TEST(HybridFusion, OneListAloneAndTheBounds) {
  auto alone = vectordb::detail::fuse(semantic_ids({4, 2, 8}), {}, 10);
  ASSERT_EQ(ids(alone), (std::vector<int64_t>{4, 2, 8}));
  for (std::size_t r = 0; r < alone.size(); ++r) {
    EXPECT_EQ(alone[r].score, 1.0f / (static_cast<float>(r) + 61.0f));
    EXPECT_EQ(alone[r].keyword_score, 0.0f);
  }
  // Two disjoint full lists give 40 entries at most, whatever the limit.
  std::vector<SearchResult> semantic;
  // Ids 0 to 19 and 100 to 119 share nothing, so no two entries merge and 20 plus 20 stay 40.
  Keyword keyword;
  for (int64_t i = 0; i < 20; ++i) {
    semantic.push_back({mem(i), 0.5f});
    keyword.push_back({mem(100 + i), 1.0});
  }
  EXPECT_EQ(vectordb::detail::fuse(semantic, keyword, 1000).size(), 40u);
  // Ids 0 and 100 tie at 1/61. Ids 1 and 101 tie at 1/62, and the last place goes to the semantic
  // one.
  EXPECT_EQ(ids(vectordb::detail::fuse(semantic, keyword, 3)), (std::vector<int64_t>{0, 100, 1}))
      << "equal fused scores keep semantic before keyword";
  EXPECT_TRUE(vectordb::detail::fuse(semantic, keyword, 0).empty());

  // A memory low in one list and high in the other can beat both tops.
  auto mixed = vectordb::detail::fuse(semantic_ids({1, 2, 3}), keyword_ids({3, 4}), 10);
  // Id 3 is third in one list and first in the other: 1/63 + 1/61 is about 0.032, against 0.016
  // for id 1. Ids 2 and 4 tie at 1/62.
  EXPECT_EQ(ids(mixed), (std::vector<int64_t>{3, 1, 2, 4}));
}

TEST(HybridSearch, SlotStatesAndTheKeywordHalf) {
  std::vector<float> q(1536, 0.0f);
  q[0] = 1.0f;
  // Stays false through the two calls without a store, which shows that the keyword search is not
  // started when the semantic half cannot run.
  bool keyword_ran = false;
  auto no_keywords = [&]() -> Result<vectordb::detail::KeywordHits> {
    keyword_ran = true;
    return vectordb::detail::KeywordHits{};
  };
  std::vector<std::string> warnings;
  auto warn = [&](const std::string& w) { warnings.push_back(w); };
  auto none = vectordb::detail::hybrid_search(nullptr, no_keywords, q, 5, warn);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "VectorDB not initialized");
  vectordb::VectorDbSlot slot;
  // A slot without a store is told apart from no slot at all by its error text.
  auto unset = vectordb::detail::hybrid_search(&slot, no_keywords, q, 5, warn);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error(), "向量数据库未初始化");
  EXPECT_FALSE(keyword_ran);

  testing_support::TempHome home;
  slot.store = vectordb::VectorDB{home.root() / "vector_memories.db", 1536};
  ASSERT_TRUE(slot.store->init_table());
  // Memory 1 is the query itself and scores 1. Memory 2 is all ones and scores 1/sqrt(1536), about
  // 0.026, so the semantic order is 1, 2.
  ASSERT_TRUE(slot.store->add_memory(mem(1), q));
  ASSERT_TRUE(slot.store->add_memory(mem(2), std::vector<float>(1536, 1.0f)));

  // A failing keyword search leaves the semantic hits alone and says why
  // once; it runs with the store's lock released.
  auto failing = [&]() -> Result<vectordb::detail::KeywordHits> {
    // Taking the lock exclusively works only when the search has let go of its read lock. It has
    // to be released again here, or the next search could not read the store.
    EXPECT_TRUE(slot.lock.try_lock()) << "the read lock is still held";
    slot.lock.unlock();
    return fail("fts5: syntax error near \"?\"");
  };
  auto alone = vectordb::detail::hybrid_search(&slot, failing, q, 5, warn);
  ASSERT_TRUE(alone) << alone.error();
  ASSERT_EQ(ids(*alone), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ((*alone)[0].score, 1.0f / 61.0f);
  EXPECT_FLOAT_EQ((*alone)[0].semantic_score, 1.0f);
  EXPECT_EQ((*alone)[1].keyword_score, 0.0f);
  EXPECT_EQ(warnings, std::vector<std::string>{"混合检索的关键词检索失败，只用语义检索的结果: fts5: syntax error near \"?\""});
  // Emptied so that the last check covers just the two searches that follow, neither of which may
  // warn.
  warnings.clear();

  auto some = [&]() -> Result<vectordb::detail::KeywordHits> { return keyword_ids({2, 5}); };
  auto fused = vectordb::detail::hybrid_search(&slot, some, q, 5, warn);
  ASSERT_TRUE(fused);
  // Id 2 is second and first, 1/62 + 1/61, and passes id 1 at 1/61. Id 5, known to the keyword
  // list alone, follows at 1/62.
  EXPECT_EQ(ids(*fused), (std::vector<int64_t>{2, 1, 5}));

  // The semantic half's error is the search's error.
  std::vector<float> wrong(3, 1.0f);
  auto bad = vectordb::detail::hybrid_search(&slot, some, wrong, 5, warn);
  // The halves are not treated alike: keyword hits are available here too, but they are not
  // returned in place of the semantic error.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Query embedding dimension mismatch: expected 1536, got 3");
  EXPECT_TRUE(warnings.empty()) << warnings.front();
}

// Through the memories' own keyword search: a long query keeps its keyword
// hit, and a keyword half that fails leaves one warn row in the logs.
TEST(HybridSearch, TheMemoriesKeywordHalf) {
  core::Services services;
  core::CurrentServices current{services};
  testing_support::TempHome home;
  auto opened = database::Database::open();
  ASSERT_TRUE(opened) << opened.error();
  database::Database& db = **opened;
  // The memory goes into the database alone and the vector store stays empty, so a hit for it can
  // come only from the keyword half.
  auto marker = db.add_brain_memory("note", "zebramarker is here", 3);
  ASSERT_TRUE(marker) << marker.error();
  auto slot = std::make_shared<vectordb::VectorDbSlot>();
  slot->store = vectordb::VectorDB{home.root() / "vector_memories.db", 1536};
  ASSERT_TRUE(slot->store->init_table());
  vectordb::VECTOR_DB.set(services, slot);
  std::vector<float> q(1536, 0.0f);
  q[0] = 1.0f;

  std::string terms;  // 999 terms of characters no memory holds
  static const char* stems[] = {"甲", "乙", "丙", "丁", "戊", "己", "庚", "辛", "壬", "癸"};
  // The three digits of k pick three characters, so 907 gives the stems at 9, 0 and 7, and the 999
  // terms all differ. The leading OR joins the first of them to the word in front.
  for (int k = 0; k < 999; ++k) terms += std::string(" OR ") + stems[k / 100] + stems[k / 10 % 10] + stems[k % 10];
  auto hits = vectordb::hybrid_search(db, "zebramarker" + terms, q, 10);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(ids(*hits), std::vector<int64_t>{*marker});
  EXPECT_GT((*hits)[0].keyword_score, 0.0f) << "the recall keeps it";

  auto none = vectordb::hybrid_search(db, "what's up?", q, 10);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  std::vector<std::string> warnings;
  // The long query above logged nothing if the single row found here is the one from the query
  // with the question mark. Rows from other sources are left out of the count.
  auto logs = db.get_logs(-1, std::string("warn"), 0);
  ASSERT_TRUE(logs) << logs.error();
  for (const auto& row : *logs) {
    if (row.source == "memory") warnings.push_back(row.message);
  }
  ASSERT_EQ(warnings.size(), 1u);
  // Just the start is compared; the rest of the message is SQLite's own wording.
  EXPECT_TRUE(warnings[0].starts_with("混合检索的关键词检索失败，只用语义检索的结果: fts5: syntax error near"))
      << warnings[0];
}

}  // namespace
