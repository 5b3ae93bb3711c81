// brain_memories: listings, writes, keyword search, statistics, clean-up.
#include <algorithm>
#include <climits>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/services.h"
#include "db_test_util.h"
#include "support/pasted_queries.h"

namespace {

using database::BrainMemory;
using dbtest::Fresh;
using dbtest::must;

// A negative duration gives a stamp in the future.
std::string ago(std::chrono::seconds s) {
  return core::format_rfc3339_utc(std::chrono::system_clock::now() - s);
}
// A day is a fixed 24 hours here, and a negative count lies ahead of now. The clean-up test uses
// -2 for a row dated two days from now.
std::string days_ago(int64_t d) { return ago(std::chrono::hours(24 * d)); }

// Inserts a row with a chosen stamp behind the handle's back (the full-text
// triggers still fire).
int64_t put(database::Database& db, const std::string& category, const std::string& content,
            int importance, const std::string& created_at, const std::string& type = "general") {
  // The values are pasted between quotes as they are, so callers must pass text without a single
  // quote. The one text with an apostrophe below goes in through add_brain_memory instead.
  must(db.execute_raw("INSERT INTO brain_memories (category, content, importance, created_at, "
                      "memory_type) VALUES ('" + category + "', '" + content + "', " +
                      std::to_string(importance) + ", '" + created_at + "', '" + type + "')"));
  // Ids grow with each insert into these tables, so the highest one belongs to the row just
  // written.
  return must(db.query_scalar("SELECT MAX(id) FROM brain_memories"));
}

// A failed listing is recorded as a test failure here. Returning an empty list therefore cannot
// pass for a case that expects no rows.
std::vector<int64_t> ids(const Result<std::vector<BrainMemory>>& r) {
  std::vector<int64_t> out;
  if (!r) {
    ADD_FAILURE() << r.error();
    return out;
  }
  return dbtest::ids_of(*r);
}

// A hit is a pair of memory and score. This keeps the ranking order and drops the scores.
std::vector<int64_t> hit_ids(const std::vector<database::KeywordHit>& hits) {
  std::vector<int64_t> out;
  for (const auto& h : hits) out.push_back(h.first.id);
  return out;
}

TEST(BrainMemories, EmptyTable) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // With no rows the average must be 0.0, although SQL's AVG gives NULL there. The oldest and
  // newest stamps do stay null.
  core::OrderedJson stats = must(db.get_memory_stats());
  EXPECT_EQ(stats.dump(),
            R"({"total":0,"avg_importance":0.0,"oldest":null,"newest":null,"categories":[]})");
  EXPECT_TRUE(must(db.get_brain_memories()).empty());
  EXPECT_TRUE(must(db.get_distinct_memory_categories()).empty());
  EXPECT_TRUE(must(db.get_brain_memories_by_importance(0, -1)).empty());
  EXPECT_TRUE(must(db.search_memories_keyword("anything", 20)).empty());
}

TEST(BrainMemories, AddAndEnhancedAddStampDifferently) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // The plain add fills event_time and updated_at with the creation stamp. The enhanced add below
  // leaves both empty.
  auto plain = must(db.add_brain_memory("work", "quarterly planning meeting", 3));
  auto rows = must(db.get_brain_memories());
  ASSERT_EQ(rows.size(), 1u);
  const auto& m = rows[0];
  EXPECT_EQ(m.id, plain);
  dbtest::expect_now_stamp(m.created_at);
  EXPECT_EQ(m.event_time, std::optional<std::string>(m.created_at));
  EXPECT_EQ(m.updated_at, std::optional<std::string>(m.created_at));
  EXPECT_EQ(hit_ids(must(db.search_memories_keyword("quarterly", 5))), std::vector<int64_t>{plain})
      << "searchable at once";

  // Content comes first here, category second.
  auto rich = must(db.add_brain_memory_enhanced("read about tide pools", "learning", 2, "web",
                                                "https://example.org/tides", "sess-9", std::nullopt));
  // Only the enhanced row is found, because the plain one has the type general.
  auto got = must(db.get_memories_by_type("web"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, rich);
  EXPECT_EQ(got[0].category, "learning");
  EXPECT_EQ(got[0].content, "read about tide pools");
  EXPECT_EQ(got[0].event_time, std::nullopt);
  EXPECT_EQ(got[0].updated_at, std::nullopt);
  // The JSON of a memory shows none of these columns, so they are read through the shell. quote()
  // prints a missing value as the word NULL, where a bare column would print nothing.
  EXPECT_EQ(f.cli("SELECT memory_type, source_url, source_session_id, quote(category_id), "
                  "is_vectorized FROM brain_memories WHERE id = " + std::to_string(rich) + ";"),
            "web|https://example.org/tides|sess-9|NULL|0\n");
  EXPECT_EQ(f.cli("SELECT memory_type FROM brain_memories WHERE id = " + std::to_string(plain) + ";"),
            "general\n");

  core::OrderedJson j = got[0];
  EXPECT_EQ(j.dump(), "{\"id\":" + std::to_string(rich) +
                          ",\"category\":\"learning\",\"content\":\"read about tide pools\","
                          "\"importance\":2,\"created_at\":\"" + got[0].created_at +
                          "\",\"event_time\":null,\"updated_at\":null}");
}

TEST(BrainMemories, UpdateReindexesAndKeepsCreation) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // The row starts three days old, so a creation stamp rewritten by the update would differ from
  // the one read before it.
  auto id = put(db, "home", "water the tomatoes", 1, days_ago(3));
  auto before = must(db.get_brain_memories())[0];
  must(db.update_brain_memory(id, "repaint the fence", 4));
  auto after = must(db.get_brain_memories())[0];
  EXPECT_EQ(after.created_at, before.created_at);
  EXPECT_EQ(after.importance, 4);
  ASSERT_TRUE(after.updated_at);
  dbtest::expect_now_stamp(*after.updated_at);
  // The full-text index has to follow the update in both directions. If the old entry stayed, the
  // memory would still be found by words it no longer contains.
  EXPECT_TRUE(must(db.search_memories_keyword("tomatoes", 5)).empty());
  EXPECT_EQ(hit_ids(must(db.search_memories_keyword("fence", 5))), std::vector<int64_t>{id});

  // Ids without a row: success, nothing changes.
  must(db.update_brain_memory(id + 100, "ghost", 9));
  must(db.delete_brain_memory(id + 100));
  EXPECT_EQ(must(db.get_brain_memories()).size(), 1u);

  must(db.delete_brain_memory(id));
  EXPECT_TRUE(must(db.get_brain_memories()).empty());
  EXPECT_TRUE(must(db.search_memories_keyword("fence", 5)).empty()) << "index entry removed";
}

TEST(BrainMemories, ListingOrdersAndFilters) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // The ages put the rows in the order e, d, c, b, a, g from newest to oldest. This differs from
  // the order of insertion, so a listing by id would not pass.
  auto a = put(db, "study-math", "a", 2, days_ago(5), "fact");
  auto b = put(db, "study-history-ww2", "b", 5, days_ago(4), "fact");
  auto c = put(db, "study", "c", 5, days_ago(3), "fact");
  auto d = put(db, "studying", "d", 4, days_ago(2), "note");
  auto e = put(db, "Study-X", "e", 4, days_ago(1), "fact");
  auto g = put(db, "stu_y-z", "g", 1, days_ago(6), "note");

  EXPECT_EQ(ids(db.get_brain_memories()), (std::vector<int64_t>{e, d, c, b, a, g}));
  // The sub-categories study-math and study-history-ww2 are not included, since this lookup
  // compares the whole name.
  EXPECT_EQ(ids(db.get_memories_by_category("study")), (std::vector<int64_t>{c}));
  EXPECT_EQ(ids(db.get_memories_by_category("Study")), (std::vector<int64_t>{}))
      << "exact match";

  struct PrefixCase {
    const char* prefix;
    std::vector<int64_t> want;
  };
  // The prefix is followed by a hyphen and then a wildcard. So study becomes study-%, which leaves
  // out both study itself and studying, while ignoring case lets Study-X in. In stu_y the
  // underscore also matches the d of study, so it finds those rows as well as stu_y-z.
  const PrefixCase prefixes[] = {
      {"study", {e, b, a}},      // sub-categories only, ASCII case ignored
      {"study-history", {b}},
      {"study-history-ww2", {}},
      {"stud_", {e, b, a}},      // "_" is a wildcard
      {"s%", {e, b, a, g}},      // so is "%"
      {"stu_y", {e, b, a, g}},
      {"", {}},                  // "-%" needs a leading "-"
  };
  for (const auto& p : prefixes) {
    EXPECT_EQ(ids(db.get_memories_by_category_prefix(p.prefix)), p.want) << "prefix " << p.prefix;
  }

  // c and b share importance 5 and c is a day newer. e follows with 4 and a with 2, although e is
  // the newest of the four.
  EXPECT_EQ(ids(db.get_memories_by_type("fact")), (std::vector<int64_t>{c, b, e, a}))
      << "importance first, then newest";

  struct ImportanceCase {
    int min;
    int64_t limit;
    std::vector<int64_t> want;
  };
  // The minimum is inclusive, so 4 admits e and d. The limit applies after sorting, which is why 4
  // with a limit of 2 keeps the two rows of importance 5. A limit of -1 means no bound and 0 gives
  // nothing.
  const ImportanceCase importance[] = {
      {4, 5, {c, b, e, d}},
      {4, 2, {c, b}},
      {4, 0, {}},
      {1, -1, {c, b, e, d, a, g}},
      {6, 10, {}},
  };
  for (const auto& i : importance) {
    EXPECT_EQ(ids(db.get_brain_memories_by_importance(i.min, i.limit)), i.want)
        << "min " << i.min << " limit " << i.limit;
  }
}

TEST(BrainMemories, CategoriesAndStatistics) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // The rows of work are not inserted in date order, so the newest stamp has to be found by
  // comparison and not by taking the last row.
  put(db, "work", "x", 1, "2024-01-02T00:00:00+00:00");
  put(db, "work", "y", 2, "2024-03-01T00:00:00+00:00");
  put(db, "work", "z", 4, "2024-02-01T00:00:00+00:00");
  put(db, "life", "w", 3, "2023-12-31T23:59:59.5+00:00");
  auto cats = must(db.get_distinct_memory_categories());
  // The larger count comes first. Sorted by name, life would precede work.
  EXPECT_EQ(cats, (std::vector<database::CategoryCount>{{"work", 3}, {"life", 1}}));
  core::OrderedJson cj = cats;
  EXPECT_EQ(cj.dump(), R"([["work",3],["life",1]])");

  auto s = must(db.get_memory_stats());
  EXPECT_EQ(s.total, 4);
  // The importances 1, 2, 4 and 3 add up to 10 over four rows.
  EXPECT_DOUBLE_EQ(s.avg_importance, 2.5);
  // The stamp comes back exactly as stored, with its fraction of a second.
  EXPECT_EQ(s.oldest, std::optional<std::string>("2023-12-31T23:59:59.5+00:00"));
  EXPECT_EQ(s.newest, std::optional<std::string>("2024-03-01T00:00:00+00:00"));
  EXPECT_EQ(s.categories, cats);

  // A category that is not text cannot be read: the statistics skip that
  // pair, while a listing fails whole.
  must(db.execute_raw("INSERT INTO brain_memories (category, content, importance, created_at) "
                      "VALUES (X'01', 'blob', 1, '2024-01-01T00:00:00+00:00')"));
  s = must(db.get_memory_stats());
  // The total counts rows without reading their category, so the new row is included even though
  // its pair is missing below.
  EXPECT_EQ(s.total, 5);
  EXPECT_EQ(s.categories, cats);
  auto listing = db.get_brain_memories();
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), "Invalid column type Blob at index: 1, name: category");
}

TEST(BrainMemories, ImportanceBeyond32BitsFailsTheListing) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  put(db, "a", "fine", 1, days_ago(1));
  put(db, "a", "huge", 1, days_ago(2));
  // SQLite stores the number without complaint, as its integers have 64 bits. Reading it back
  // fails, because 3000000000 exceeds 2147483647, the largest signed 32-bit value.
  must(db.execute_raw("UPDATE brain_memories SET importance = 3000000000 WHERE content = 'huge'"));
  auto r = db.get_memories_by_category("a");
  // The other row is readable, but a single bad one fails the whole listing.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Integer 3000000000 out of range at index: 3, name: importance");
  // The query has no CJK term, so there is no substring part whose hits could stand in for the
  // failed index part.
  EXPECT_FALSE(db.search_memories_keyword("huge", 5));
}

TEST(BrainMemories, KeywordSearchFollowsTheQuerySyntax) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  auto garden = put(db, "home", "the garden needs water", 2, days_ago(1));
  auto gardening = put(db, "hobby", "gardening books from the library", 3, days_ago(2));
  auto quiet = put(db, "travel", "a quiet garden in Kyoto", 4, days_ago(3));
  auto reversed = put(db, "home", "garden quiet corner", 1, days_ago(4));
  auto travel_word = put(db, "home", "travel insurance renewal", 1, days_ago(5));
  auto cjk = put(db, "兴趣", "我喜欢摄影", 1, days_ago(6));

  // The wanted ids form a set because this test is about which rows match. Ranking is checked in
  // the next test.
  struct Case {
    std::string query;
    std::set<int64_t> want;
  };
  // garden matches whole words only, and the star is what brings in gardening. A column filter
  // such as category:travel skips the insurance row, whose category is home, while the bare word
  // travel finds it through its content.
  const Case cases[] = {
      {"garden", {garden, quiet, reversed}},
      {"GARDEN", {garden, quiet, reversed}},
      {"garden*", {garden, gardening, quiet, reversed}},
      {"quiet garden", {quiet, reversed}},  // every word, any order
      {"\"quiet garden\"", {quiet}},        // the phrase only
      {"garden NOT quiet", {garden}},
      {"water OR books", {garden, gardening}},
      {"category:travel", {quiet}},         // not the content word
      {"travel", {quiet, travel_word}},
      {"摄影", {cjk}},                       // inside a CJK run: by substring
      {"我喜欢摄影", {cjk}},
      {"nothingmatches", {}},
  };
  for (const auto& c : cases) {
    auto hits = db.search_memories_keyword(c.query, 20);
    ASSERT_TRUE(hits) << c.query << ": " << hits.error();
    auto got = hit_ids(*hits);
    EXPECT_EQ(std::set<int64_t>(got.begin(), got.end()), c.want) << c.query;
    for (const auto& h : *hits) EXPECT_GT(h.second, 0.0) << c.query;
  }

  // Each hit carries the memory's own fields.
  auto one = must(db.search_memories_keyword("Kyoto", 1));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].first.category, "travel");
  EXPECT_EQ(one[0].first.content, "a quiet garden in Kyoto");
  EXPECT_EQ(one[0].first.importance, 4);
  core::OrderedJson j = one[0];
  ASSERT_TRUE(j.is_array());
  // A search hit lists content before category and has no event_time or updated_at, unlike the
  // JSON of a listed memory.
  EXPECT_EQ(j[0].dump(), "{\"id\":" + std::to_string(quiet) +
                             ",\"content\":\"a quiet garden in Kyoto\",\"category\":\"travel\","
                             "\"importance\":4,\"created_at\":\"" + one[0].first.created_at + "\"}");
}

TEST(BrainMemories, KeywordSearchRanksAndLimits) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // The ages run against the expected ranking: the weakest match is the newest row. An order by
  // date would put it first and fail the test.
  auto weak = put(db, "misc", "kettle and a long list of other unrelated words here", 1, days_ago(1));
  auto strong = put(db, "kettle", "kettle kettle", 1, days_ago(2));
  auto mid = put(db, "misc", "the kettle whistles", 1, days_ago(3));
  auto hits = must(db.search_memories_keyword("kettle", 20));
  // The strongest row has the word in its category and twice in a short text. The other two have
  // it once each, and the shorter text ranks higher.
  EXPECT_EQ(hit_ids(hits), (std::vector<int64_t>{strong, mid, weak}));
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_GT(hits[0].second, hits[1].second);
  EXPECT_GT(hits[1].second, hits[2].second);
  // The limit takes the best hits, so the weakest is the one dropped. As in the listings, 0 gives
  // nothing and -1 gives everything.
  EXPECT_EQ(hit_ids(must(db.search_memories_keyword("kettle", 2))), (std::vector<int64_t>{strong, mid}));
  EXPECT_TRUE(must(db.search_memories_keyword("kettle", 0)).empty());
  EXPECT_EQ(must(db.search_memories_keyword("kettle", -1)).size(), 3u);
}

// The index keeps a run of CJK characters as one token, so words inside a
// run are found by substring after the ranked hits.
TEST(BrainMemories, CjkTermsAreFoundInsideRuns) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  auto oolong = put(db, "饮品", "我喜欢喝乌龙茶", 2, days_ago(3));
  auto red = put(db, "饮品", "乌龙茶和红茶都好", 5, days_ago(5));
  auto newer_red = put(db, "购物", "我买了红茶,绿茶", 5, days_ago(1));
  auto green = put(db, "drinks", "I like green tea", 3, days_ago(2));
  auto trip = put(db, "旅行-日本", "a trip in spring", 1, days_ago(4));
  // The source text doubles the backslash, so the stored text has one. Punctuation and spaces set
  // the character 茶 apart here, which makes it a word of its own in the index.
  auto percent = put(db, "misc", "100%茶 a_茶 c:\\茶", 1, days_ago(6));
  auto quiz = put(db, "misc", "ab茶", 1, days_ago(7));

  struct Case {
    std::string query;
    std::vector<int64_t> want;  // in order
  };
  // For 茶 the index finds only percent, which therefore leads despite its importance of 1. The
  // substring rows follow: newer_red and red with importance 5, the newer one first, then oolong
  // with 2 and quiz with 1.
  const Case cases[] = {
      // A ranked hit first (茶 stands as a word there), then most important, then newest.
      {"茶", {percent, newer_red, red, oolong, quiz}},
      {"乌龙茶", {red, oolong}},
      {"喝 茶", {oolong}},                                // every term
      {"喝\u3000乌龙", {oolong}},                        // an ideographic space separates too
      {"日本", {trip}},                                   // the category
      {"红茶,绿茶", {newer_red}},                          // FTS5 cannot read it: the substring rows alone
      {"%茶", {percent}},                                 // "%", "_" and the backslash are literal
      {"_茶", {percent}},
      {"\\茶", {percent}},
      {"乌龙茶 tea", {red, oolong}},                       // only the CJK terms go by substring
      {"我喜欢喝乌龙茶", {oolong}},                        // the ranked hit, not twice
      {"咖啡", {}},
      {"tea", {green}},
  };
  for (const auto& c : cases) {
    auto hits = db.search_memories_keyword(c.query, 20);
    ASSERT_TRUE(hits) << c.query << ": " << hits.error();
    EXPECT_EQ(hit_ids(*hits), c.want) << c.query;
    for (const auto& h : *hits) EXPECT_GT(h.second, 0.0) << c.query;
  }
  auto tea = must(db.search_memories_keyword("乌龙茶", 20));
  ASSERT_EQ(tea.size(), 2u);
  // A substring hit has no rank of its own and gets the fixed score 0.01. The tests below use that
  // value to tell which part a hit came from.
  EXPECT_EQ(tea[0].second, 0.01);
  // The first hit is the row of importance 5, although the other one is newer. Its fields must be
  // filled in just as they are for a hit from the index.
  EXPECT_EQ(tea[0].first.content, "乌龙茶和红茶都好");
  EXPECT_EQ(tea[0].first.category, "饮品");
  EXPECT_EQ(tea[0].first.importance, 5);

  // The ranked hit comes first, the substring rows fill up to the limit.
  auto both = must(db.search_memories_keyword("我喜欢喝乌龙茶 OR 红茶", 20));
  ASSERT_FALSE(both.empty());
  // The whole text of this row is one token, equal to the first term, so the index finds it. The
  // rows with 红茶 inside a longer run come from the substring part.
  EXPECT_EQ(both[0].first.id, oolong);
  EXPECT_GT(both[0].second, 0.01) << "the index's own score";
  // The index hit takes the first of the two places and the best substring row gets the other.
  EXPECT_EQ(hit_ids(must(db.search_memories_keyword("茶", 2))), (std::vector<int64_t>{percent, newer_red}));
  EXPECT_TRUE(must(db.search_memories_keyword("茶", 0)).empty());
  // With no limit, the one index hit and the four substring rows all come back, and percent is not
  // repeated.
  EXPECT_EQ(must(db.search_memories_keyword("茶", -1)).size(), 5u);
}

// The "warn" rows of the memory search, oldest first.
std::vector<std::string> search_warnings(database::Database& db) {
  std::vector<std::string> out;
  // The log lists the newest row first, so putting each message at the front turns the order
  // round. Rows from other sources are skipped, since they say nothing about the search.
  for (const auto& row : must(db.get_logs(-1, std::string("warn"), 0))) {
    if (row.source == "memory") out.insert(out.begin(), row.message);
  }
  return out;
}

using testing_support::rare_terms;
using testing_support::repeated;

// `count` rows of 2,000 × 哈, newer as i grows, importance 1 + (count - i) % 3.
void put_repeated_rows(database::Database& db, int count) {
  // The recursive query counts i from 0 to count - 1. The blob's hex text is 2,000 pairs of zeros,
  // and each pair is replaced by one character. The stamps are i minutes after midnight, so 300
  // rows run from 00:00 to 04:59 and no two share a stamp.
  must(db.execute_raw("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(count - 1) +
                      ") INSERT INTO brain_memories (category, content, importance, created_at) "
                      "SELECT 'chat', replace(hex(zeroblob(2000)), '00', '哈'), 1 + (" + std::to_string(count) +
                      " - i) % 3, printf('2026-01-01T%02d:%02d:00+00:00', i / 60, i % 60) FROM n"));
}

// What a user can paste: a thousand terms, or one term past SQLite's
// 50,000-byte pattern bound. The index's hits stay, and nothing fails.
TEST(BrainMemories, LongQueriesKeepTheIndexHits) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  put_repeated_rows(db, 300);
  auto marker = put(db, "note", "zebramarker is here", 1, days_ago(1));
  // The character takes three bytes in UTF-8, so 17,000 of them make 51,000 bytes, just past the
  // bound. The assertion below guards that margin if the count is changed.
  const std::string page = repeated("哈", 17'000);
  ASSERT_GT(page.size(), 50'000u);
  struct Case {
    const char* name;
    std::string query;
    std::size_t hits;  // the marker's first when there are any
  };
  // The rare terms occur in no row, so the second case leaves the marker alone. In the third the
  // marker takes one place and repeated rows fill the other 19 up to the limit.
  const Case cases[] = {
      {"999 terms", rare_terms(999, " "), 0},
      {"marker or 999 terms", "zebramarker OR " + rare_terms(999, " OR "), 1},
      {"marker or a pasted page", "zebramarker OR " + page, 20},  // the page's first characters match too
  };
  for (const auto& c : cases) {
    auto hits = db.search_memories_keyword(c.query, 20);
    ASSERT_TRUE(hits) << c.name << ": " << hits.error();
    ASSERT_EQ(hits->size(), c.hits) << c.name;
    // The first case has no hit to look at, and indexing the empty list would be undefined.
    if (c.hits == 0) continue;
    EXPECT_EQ((*hits)[0].first.id, marker) << c.name;
    EXPECT_GT((*hits)[0].second, 0.01) << c.name << ": the index's own score";
  }
  // A part that fails leaves a warning behind. An empty list shows that both parts coped with the
  // long queries, and not merely that one covered for the other.
  EXPECT_TRUE(search_warnings(db).empty());
}

// The substring part looks for the first terms, each cut short, in the
// newest rows, and stops at a number of matches: shortened here over a
// few hundred rows of long repeated text.
TEST(BrainMemories, KeywordSearchBoundsTheSubstringPart) {
  core::Services services;
  core::CurrentServices current{services};
  // The bounds are small enough for 300 rows to reach them: two terms of four characters each, the
  // 50 newest rows and three matches. The fields not named here keep their defaults.
  database::set_keyword_search_limits({.terms = 2, .term_chars = 4, .rows = 50, .matches = 3});
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // This row has the highest importance of all but the oldest stamp. It would be found by its text
  // if the scan reached it.
  auto old = put(db, "misc", "旧的记忆", 5, "2025-01-01T00:00:00+00:00");
  put_repeated_rows(db, 300);
  // The repeated rows are written by one insert right after the old row, so their ids run on
  // without a gap.
  const int64_t first = old + 1;  // the repeated rows' ids follow, i = id - first
  auto fresh = put(db, "misc", "新的记忆", 1, "2026-02-01T00:00:00+00:00");
  struct Case {
    const char* name;
    std::string query;
    int64_t limit;
    std::vector<int64_t> want;
  };
  // By the formula above, the rows i = 299, 298, 297 and 296 have importance 2, 3, 1 and 2. Three
  // matches sort to 298, 299, 297, of which a limit of 2 keeps two. A limit of 4 lets the scan go
  // one row further. Row 295 also has importance 3 and would come second if the scan reached it.
  // The 50 newest rows are fresh and i = 299 down to 251.
  const Case cases[] = {
      {"the third term is left to the index", "哈哈 哈 嘿", 1, {first + 298}},
      {"a term cut to four characters", "哈哈哈哈嘿", 1, {first + 298}},
      // The newest three matches (i = 299, 298, 297), most important first.
      {"the scan stops at three matches", "哈", 2, {first + 298, first + 299}},
      {"more when the limit asks for more", "哈", 4, {first + 298, first + 299, first + 296, first + 297}},
      {"a row past the newest 50 is not looked at", "旧的", 20, {}},
      {"a newer one is", "新的", 20, {fresh}},
  };
  for (const auto& c : cases) {
    auto hits = db.search_memories_keyword(c.query, c.limit);
    ASSERT_TRUE(hits) << c.name << ": " << hits.error();
    EXPECT_EQ(hit_ids(*hits), c.want) << c.name;
  }
}

// The index part is stopped at its time bound (none at all here, so its
// first check stops it): its error says so, and the substring part's hits
// stay. A long OR of common words costs the index seconds otherwise.
TEST(BrainMemories, TheIndexPartStopsAtItsTimeBound) {
  core::Services services;
  core::CurrentServices current{services};
  // A bound of zero makes the outcome independent of the machine's speed. The other limits keep
  // their defaults.
  database::set_keyword_search_limits({.index_time = std::chrono::milliseconds(0)});
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  must(db.execute_raw("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
                      "INSERT INTO brain_memories (category, content, importance, created_at) "
                      "SELECT 'drinks', 'tea leaves 茶 ' || i, 1, '2026-01-01T00:00:00+00:00' FROM n"));
  // The message contains the bound in milliseconds, so this text has to change along with the
  // limit set above.
  const std::string stopped = "全文检索超过 0 ms 的上限，已中止";

  // Without a CJK term the substring part has nothing to look for. The index's error is then the
  // result of the whole search.
  auto latin = db.search_memories_keyword("tea OR leaves", 20);
  ASSERT_FALSE(latin);
  EXPECT_EQ(latin.error(), stopped);

  auto mixed = must(db.search_memories_keyword("tea 茶", 20));
  // Only 茶 is looked up by substring. All 2,000 rows contain it, so the limit of 20 is filled
  // without the index.
  ASSERT_EQ(mixed.size(), 20u);
  for (const auto& hit : mixed) EXPECT_DOUBLE_EQ(hit.second, 0.01) << "a substring hit";
  // There is exactly one warning although two searches were stopped. The first failed as a whole
  // and returned its error to the caller, so it wrote none.
  EXPECT_EQ(search_warnings(db),
            std::vector<std::string>{"关键词检索的全文检索失败，只保留子串匹配的结果: " + stopped});
}

// A part that fails leaves the other's hits and one warn row saying why;
// when both fail, the search fails and writes nothing.
TEST(BrainMemories, AKeywordPartThatFailsKeepsTheOther) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  auto tea = put(db, "购物", "我买了红茶,绿茶", 1, days_ago(1));
  auto green = put(db, "drinks", "I like green tea", 3, days_ago(2));
  put(db, "misc", "大红袍茶叶", 1, days_ago(3));
  // The row can now be found but not read, which makes the substring part fail whenever it comes
  // across this text.
  must(db.execute_raw("UPDATE brain_memories SET importance = 3000000000 WHERE content = '大红袍茶叶'"));

  // The comma is a syntax error for FTS5, but the substring part still finds both terms in the
  // row.
  EXPECT_EQ(hit_ids(must(db.search_memories_keyword("红茶,绿茶", 20))), std::vector<int64_t>{tea})
      << "the index cannot read it";
  // The index never meets the unreadable row, because there 茶 is only part of a longer token. The
  // substring part does match it and fails, so the index's hit on green is what remains.
  EXPECT_EQ(hit_ids(must(db.search_memories_keyword("green OR 茶", 20))), std::vector<int64_t>{green})
      << "a substring row cannot be read";
  // The comma stops the index and the unreadable row stops the substring part. Of the two errors,
  // the caller gets the one from the substring part.
  auto both = db.search_memories_keyword("green, 茶", 20);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "Integer 3000000000 out of range at index: 3, name: importance");

  auto said = search_warnings(db);
  // Two warnings for three searches: the last one failed as a whole and reported that only through
  // its result.
  ASSERT_EQ(said.size(), 2u);
  // Only the beginning is compared, because the rest of the message is worded by SQLite and quotes
  // the place in the query.
  EXPECT_TRUE(said[0].starts_with("关键词检索的全文检索失败，只保留子串匹配的结果: fts5: syntax error near"))
      << said[0];
  EXPECT_EQ(said[1],
            "关键词检索的子串匹配失败，只保留全文检索的结果: Integer 3000000000 out of range at index: 3, name: "
            "importance");
}

TEST(BrainMemories, MalformedKeywordQueriesFailWithTheEngineText) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  put(db, "misc", "what is up", 1, days_ago(1));
  // The text contains an apostrophe, so it goes through the regular add and not through put.
  auto quoted = must(db.add_brain_memory("misc", "what's up?", 1));
  struct Case {
    const char* query;
    const char* error_prefix;
  };
  // None of these queries has a CJK term, so the index's error always reaches the caller. A word
  // before a colon is read as a column name, which explains the different message for colour. An
  // empty query is a syntax error too, not a search without hits.
  const Case cases[] = {
      {"what's up?", "fts5: syntax error near"},
      {"is it done.", "fts5: syntax error near"},
      {"one, two", "fts5: syntax error near"},
      {"\"open phrase", "unterminated string"},
      {"colour:red", "no such column"},
      {"x'); DROP TABLE brain_memories; --", "fts5: syntax error near"},
      {"", "fts5: syntax error near"},
  };
  for (const auto& c : cases) {
    auto r = db.search_memories_keyword(c.query, 10);
    ASSERT_FALSE(r) << c.query;
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.query << " -> " << r.error();
  }
  EXPECT_EQ(must(db.get_brain_memories()).size(), 2u) << "the table is still there";
  // Inside double quotes FTS5 reads a phrase. The apostrophe and question mark split it into what,
  // s and up, which follow one another in this row but not in the other.
  EXPECT_EQ(hit_ids(must(db.search_memories_keyword("\"what's up?\"", 10))),
            std::vector<int64_t>{quoted})
      << "quoted, the punctuation only separates words";
}

TEST(BrainMemories, CleanupByAgeAndImportance) {
  // The name is stored as the content, so the rows that survive can be recognised by it
  // afterwards.
  struct Row {
    const char* name;
    int64_t age_days;  // negative: in the future
    int importance;
  };
  const Row rows[] = {
      {"old3", 100, 3}, {"old4", 100, 4}, {"young1", 10, 1}, {"hour3", 0, 3}, {"future2", -2, 2},
  };
  struct Case {
    int64_t days;
    int threshold;
    uint64_t deleted;
    std::set<std::string> kept;
  };
  // A row goes when it is older than the cutoff and its importance is at most the threshold. With
  // 5 days and 3, the rows old3, old4 and young1 are old enough, but old4 has importance 4 and
  // stays, so two are deleted. With -3 the cutoff lies three days ahead, which also catches
  // future2, dated two days ahead.
  const Case cases[] = {
      {90, 3, 1, {"old4", "young1", "hour3", "future2"}},
      {5, 3, 2, {"old4", "hour3", "future2"}},
      {0, 3, 3, {"old4", "future2"}},  // everything created before the call
      {-3, 3, 4, {"old4"}},           // cutoff in the future
      {90, 10, 2, {"young1", "hour3", "future2"}},
      {90, 0, 0, {"old3", "old4", "young1", "hour3", "future2"}},
      {36500, 10, 0, {"old3", "old4", "young1", "hour3", "future2"}},
  };
  // The clean-up deletes rows, so each case starts again with its own database and the full set.
  for (const auto& c : cases) {
    Fresh f;
    ASSERT_TRUE(f.db);
    auto& db = *f.db;
    for (const auto& r : rows) {
      // An age of 0 stands for one hour ago and not for this instant. That keeps hour3 clearly
      // before the cutoff when the retention is 0 days.
      auto stamp = r.age_days == 0 ? ago(std::chrono::hours(1)) : days_ago(r.age_days);
      put(db, "c", r.name, r.importance, stamp);
    }
    // The return value is the number of deleted rows. The names left over are compared separately,
    // since a right count could still mean the wrong rows.
    EXPECT_EQ(must(db.cleanup_expired_memories(c.days, c.threshold)), c.deleted)
        << "days " << c.days << " threshold " << c.threshold;
    std::set<std::string> kept;
    for (const auto& m : must(db.get_brain_memories())) kept.insert(m.content);
    EXPECT_EQ(kept, c.kept) << "days " << c.days << " threshold " << c.threshold;
  }
}

TEST(BrainMemories, CleanupRefusesCutoffsOutsideTheClock) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // Importance 1 is under the threshold of 100 used below, so a clean-up that ran with a cutoff
  // later than this row would delete it.
  put(db, "c", "keep", 1, days_ago(1));
  // 200,000 days are about 547 years, while a 64-bit count of nanoseconds reaches only about 292
  // years either side of 1970. The two extreme values would already overflow when converted from
  // days. The 36,500 days of the previous test, about a century, still fit.
  for (int64_t days : {INT64_MAX, INT64_MIN, int64_t{200'000}, int64_t{-200'000}}) {
    auto r = db.cleanup_expired_memories(days, 100);
    ASSERT_FALSE(r) << days;
    EXPECT_EQ(r.error(), "Retention period out of range: " + std::to_string(days) + " days");
  }
  // The refusal comes before any deletion, so the row is still there after all four calls.
  EXPECT_EQ(must(db.get_brain_memories()).size(), 1u);
}

}  // namespace
