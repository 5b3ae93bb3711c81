// The vector memory store: its file, the search order, the older JSON form
// and the VECTOR_DB slot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "database/database.h"
#include "support/sqlite_cli.h"
#include "support/temp_home.h"
#include "vectordb/vectordb.h"

namespace {

using testing_support::sqlite_cli;
using testing_support::TempHome;
using vectordb::SearchResult;
using vectordb::VectorDB;
using vectordb::VectorMemory;

// At four bytes a value this makes 6144 bytes per stored vector. The byte counts and several error
// texts below are written out for this number and must change with it.
constexpr std::size_t kDim = 1536;

// The same seed gives the same vector again, so a test can name a stored vector by its seed
// instead of keeping it.
std::vector<float> random_vector(uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(kDim);
  for (auto& x : v) x = dist(gen);
  return v;
}

VectorMemory memory(int64_t id, std::string content = "") {
  // Leaving the content empty derives it from the id, so id 7 gives "memory 7". Equal arguments
  // give equal records, and tests rebuild the expected one that way.
  if (content.empty()) content = "memory " + std::to_string(id);
  return VectorMemory{id, content, "fact", 3, "2024-05-01T10:00:00+00:00"};
}

// Ids and scores, which read better than whole records in a failure.
std::vector<std::pair<int64_t, float>> ranking(const std::vector<SearchResult>& hits) {
  // These pairs are compared with ==, and NaN is not equal to itself, so lists that may hold NaN
  // scores need a comparison of bits instead.
  std::vector<std::pair<int64_t, float>> out;
  for (const auto& h : hits) out.emplace_back(h.memory.id, h.score);
  return out;
}

std::vector<int64_t> ids(const std::vector<SearchResult>& hits) {
  std::vector<int64_t> out;
  for (const auto& h : hits) out.push_back(h.memory.id);
  return out;
}

// The error text, or a marker when the call unexpectedly succeeded.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<no error>") : r.error();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A vector's stored bytes as an SQL blob literal's hex digits.
std::string hex_of(const std::vector<float>& v) {
  std::string out;
  // Room for two digits and the terminating zero that snprintf writes.
  char buf[3];
  // Reading the bytes as unsigned matters: a negative char would be widened with its sign and
  // would no longer print as two digits.
  for (unsigned char c : vectordb::encode_embedding(v)) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// The search cache's byte limit for one scope.
struct CacheLimit {
  // A member initializer runs before the constructor's body, so the old limits are read before the
  // new one is set. The setting is shared by the process, and nested scopes restore it in reverse
  // order.
  vectordb::SearchCacheLimits saved = vectordb::search_cache_limits();
  explicit CacheLimit(std::size_t max_bytes) { vectordb::set_search_cache_limits({max_bytes}); }
  ~CacheLimit() { vectordb::set_search_cache_limits(saved); }
};

// A store in a fresh temporary directory.
struct Store {
  // Declared ahead of db because the store's path is built from it. The directory therefore also
  // outlives the store.
  TempHome home;
  VectorDB db{home.data_dir() / "vector_memories.db", kDim};
  Store() {
    // A VectorDB can be constructed for a path that does not exist yet, but init_table needs the
    // folder to be there.
    std::filesystem::create_directories(home.data_dir());
    auto s = db.init_table();
    EXPECT_TRUE(s) << (s ? "" : s.error());
  }
  // The sqlite3 program writes to the file without the store's knowledge, which is how tests make
  // a change from outside.
  std::string cli(const std::string& script) const { return sqlite_cli(db.db_path, script); }
};

// Kept first: VECTOR_DB is process-wide and never emptied again.
TEST(VectorSlot, UseBeforeTheFirstOpen) {
  ASSERT_FALSE(vectordb::VECTOR_DB) << "another test opened the store first";
  EXPECT_EQ(error_of(vectordb::read_vector_db()), "VectorDB not initialized");
  TempHome home;
  testing::internal::CaptureStderr();
  auto db = database::Database::open();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE((*db)->add_brain_memory("fact", "garden roses", 3));
  // A matching brain memory exists, yet the search fails: without a vector store the keyword half
  // is not used as a substitute.
  EXPECT_EQ(error_of(vectordb::hybrid_search(**db, "garden", random_vector(1), 10)), "VectorDB not initialized");
}

TEST(VectorSlot, HybridSearchOverTheStoreAndTheBrainMemories) {
  TempHome home;
  testing::internal::CaptureStderr();
  auto opened = database::Database::open();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened) << opened.error();
  auto& db = **opened;
  ASSERT_TRUE(vectordb::init_vector_db(home.data_dir(), kDim));
  // Memories in both stores, as the brain keeps them in step.
  const std::pair<const char*, const char*> texts[] = {
      {"hobby", "the garden needs watering every morning"},
      {"work", "quarterly report due friday"},
      {"hobby", "garden roses bloom in june"},
  };
  std::vector<int64_t> memory_ids;
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    // The database hands out the id and the store takes the same one, because fusing matches the
    // two lists by id.
    auto id = db.add_brain_memory(texts[i].first, texts[i].second, 3);
    ASSERT_TRUE(id) << id.error();
    memory_ids.push_back(*id);
    // What this returns holds a read lock on the slot, which is let go at the end of each round.
    auto store = vectordb::read_vector_db();
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->add_memory({*id, texts[i].second, texts[i].first, 3, "t"},
                                     random_vector(static_cast<uint32_t>(100 + i))));
  }
  // The query vector is the first memory's own: rank 0 in both lists.
  auto hits = vectordb::hybrid_search(db, "garden watering", random_vector(100), 10);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].memory.id, memory_ids[0]);
  EXPECT_FLOAT_EQ((*hits)[0].score, 2.0f / 61.0f);
  EXPECT_NEAR((*hits)[0].semantic_score, 1.0f, 1e-5);
  EXPECT_GT((*hits)[0].keyword_score, 0.0f);
  EXPECT_EQ((*hits)[1].keyword_score, 0.0f) << "only one memory has both words";

  // A query FTS5 cannot parse still answers the semantic hits.
  auto plain = vectordb::hybrid_search(db, "what's up?", random_vector(102), 2);
  ASSERT_TRUE(plain) << plain.error();
  // The limit of 2 cuts the three stored memories. The query vector is the third memory's own, so
  // that one leads with 1/61 from the semantic list alone.
  ASSERT_EQ(plain->size(), 2u);
  EXPECT_EQ((*plain)[0].memory.id, memory_ids[2]);
  EXPECT_EQ((*plain)[0].score, 1.0f / 61.0f);
  EXPECT_EQ((*plain)[0].keyword_score, 0.0f);
}

TEST(VectorSlot, OpenCreatesTheFileAndReopeningKeepsRows) {
  TempHome home;
  const auto dir = home.root() / "deep" / "er";
  ASSERT_TRUE(vectordb::init_vector_db(dir, kDim));
  EXPECT_TRUE(std::filesystem::exists(dir / "vector_memories.db"));
  {
    // The inner scope releases the read lock before the store is opened again. A reader still
    // alive here would make the next init_vector_db wait for its own thread without end.
    auto store = vectordb::read_vector_db();
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ((*store)->db_path, dir / "vector_memories.db");
    EXPECT_EQ((*store)->dimension, kDim);
    ASSERT_TRUE((*store)->add_memory(memory(7), random_vector(7)));
  }
  ASSERT_TRUE(vectordb::init_vector_db(dir, kDim));
  {
    auto store = vectordb::read_vector_db();
    ASSERT_TRUE(store);
    EXPECT_EQ(*(*store)->count_memories(), 1u);
  }
  // The table and both indexes exist once after two opens, so creating them again on an existing
  // file does no harm.
  EXPECT_EQ(sqlite_cli(dir / "vector_memories.db",
                       "SELECT name FROM sqlite_master WHERE type IN ('table', 'index') ORDER BY name;"),
            "idx_vector_memories_category\nidx_vector_memories_importance\nvector_memories\n");

  // A directory that cannot be made fails and keeps the open store.
  std::ofstream(home.root() / "plain-file") << "x";
  // A regular file stands where the parent folder should be, so making the folder fails. The slot
  // must go on serving the store it had.
  auto refused = vectordb::init_vector_db(home.root() / "plain-file" / "sub", kDim);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_of(refused), "Failed to create directory: Not a directory");
  EXPECT_EQ((*vectordb::read_vector_db())->db_path, dir / "vector_memories.db");
}

TEST(VectorSlot, TheFileAndItsFolderArePrivate) {
  TempHome home;
  // Under this mask new folders would get 0755 and new files 0644, so the tighter modes found
  // below must be the store's own doing. The mask belongs to the whole process and is put back at
  // the end.
  const mode_t saved = ::umask(022);
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits and keeps the permissions.
    return st.st_mode & 0777;
  };
  const auto dir = home.root() / "fresh" / "sorvanebot";
  const auto file = dir / "vector_memories.db";
  ASSERT_TRUE(vectordb::init_vector_db(dir, kDim));
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(file), 0600u);

  // A store of an older version, or a folder someone else made first (the
  // web view keeps its data beside the store), is tightened at open.
  const auto old_dir = home.root() / "old";
  std::filesystem::create_directories(old_dir);
  ASSERT_EQ(mode(old_dir), 0755u);
  sqlite_cli(old_dir / "vector_memories.db", "CREATE TABLE t (x);");
  // The mode is set outright, so the case does not depend on how the sqlite3 program creates its
  // files.
  ASSERT_EQ(::chmod((old_dir / "vector_memories.db").c_str(), 0644), 0);
  ASSERT_TRUE(vectordb::init_vector_db(old_dir, kDim));
  EXPECT_EQ(mode(old_dir / "vector_memories.db"), 0600u);
  EXPECT_EQ(mode(old_dir), 0700u);

  // An operation that has to create the file again makes it private too.
  std::filesystem::remove(file);
  // This store is built directly and not through init_vector_db, which shows that the file's mode
  // is seen to by the store's own operations as well.
  VectorDB store{file, kDim};
  ASSERT_TRUE(store.init_table());
  ASSERT_TRUE(store.add_memory(memory(1), random_vector(1)));
  EXPECT_EQ(mode(file), 0600u);
  ::umask(saved);
}

TEST(VectorSlot, ReopeningWaitsForReaders) {
  TempHome home;
  ASSERT_TRUE(vectordb::init_vector_db(home.root() / "a", kDim));
  // Wrapped in an optional so that the read lock can be dropped at a chosen moment and not at the
  // end of the test.
  auto reader = std::make_optional(*vectordb::read_vector_db());
  std::atomic<bool> swapped = false;
  std::thread opener([&] {
    EXPECT_TRUE(vectordb::init_vector_db(home.root() / "b", kDim));
    swapped = true;
  });
  // Gives the opener time to finish if it does not wait. A thread that is slow to start cannot
  // cause a false failure, since the flag is then still unset.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(swapped) << "the store was replaced under a reader";
  EXPECT_EQ((*reader)->db_path, home.root() / "a" / "vector_memories.db");
  // This has to come before the join: the opener waits for the lock held here, so the other order
  // would never end.
  reader.reset();
  opener.join();
  EXPECT_EQ((*vectordb::read_vector_db())->db_path, home.root() / "b" / "vector_memories.db");
}

TEST(VectorStore, RoundTrip) {
  Store s;
  auto& db = s.db;
  // An empty store answers with empty results, not with errors.
  EXPECT_TRUE(db.search_similar(random_vector(1), 10)->empty());
  EXPECT_EQ(*db.count_memories(), 0u);
  EXPECT_TRUE(db.get_all_ids()->empty());

  // The ids go in out of order, so sorted answers cannot be mere insertion order.
  for (int64_t id : {5, 2, 9}) ASSERT_TRUE(db.add_memory(memory(id), random_vector(static_cast<uint32_t>(id))));
  auto hits = db.search_similar(random_vector(9), 10);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].memory, memory(9));
  EXPECT_NEAR((*hits)[0].score, 1.0f, 1e-5);
  // Cosines of such vectors spread around 0 by about 1/sqrt(1536), or 0.026, so 0.2 leaves a wide
  // margin.
  EXPECT_LT(std::abs((*hits)[1].score), 0.2f) << "unrelated random vectors are nearly orthogonal";
  EXPECT_EQ(db.search_similar(random_vector(9), 1)->size(), 1u);
  EXPECT_TRUE(db.search_similar(random_vector(9), 0)->empty());

  // Adding the same id again replaces the row whole.
  ASSERT_TRUE(db.add_memory(memory(2, "rewritten"), random_vector(9)));
  EXPECT_EQ(*db.count_memories(), 3u);
  EXPECT_EQ(*db.get_memory_content(2), "rewritten");
  // Both rows now hold the vector of seed 9, so the tie is settled by id. It also shows that the
  // vector was replaced and not just the text.
  EXPECT_EQ(ids(*db.search_similar(random_vector(9), 2)), (std::vector<int64_t>{2, 9}))
      << "equal scores keep ascending id order";

  // An unknown id is a success without a value, not an error.
  EXPECT_EQ(*db.get_memory_content(404), std::nullopt);
  EXPECT_EQ(*db.get_all_ids(), (std::set<int64_t>{2, 5, 9}));
  const std::vector<int64_t> gone = {404, 5, 5, 9};
  // Counts the rows removed, not the ids passed: 404 is not stored and the second 5 finds nothing,
  // which leaves 5 and 9.
  EXPECT_EQ(*db.delete_memories(gone), 2u);
  EXPECT_EQ(*db.delete_memories({}), 0u);
  EXPECT_EQ(*db.get_all_ids(), (std::set<int64_t>{2}));
}

TEST(VectorStore, WrongDimensionsAreRefusedBeforeTheFileIsOpened) {
  // The path cannot be opened, so the error shows the check came first.
  VectorDB db{"/nonexistent/dir/vector_memories.db", kDim};
  const struct {
    std::size_t length;
    const char* add_error;
    const char* query_error;
  } cases[] = {
      {1535, "Embedding dimension mismatch: expected 1536, got 1535",
       "Query embedding dimension mismatch: expected 1536, got 1535"},
      {1537, "Embedding dimension mismatch: expected 1536, got 1537",
       "Query embedding dimension mismatch: expected 1536, got 1537"},
      {0, "Embedding dimension mismatch: expected 1536, got 0", "Query embedding dimension mismatch: expected 1536, got 0"},
  };
  for (const auto& c : cases) {
    std::vector<float> v(c.length, 0.5f);
    EXPECT_EQ(error_of(db.add_memory(memory(1), v)), c.add_error);
    EXPECT_EQ(error_of(db.search_similar(v, 5)), c.query_error);
  }
  // With the right length the same call reaches the file and fails there, so the path really was
  // unusable for the refusals above.
  EXPECT_TRUE(error_of(db.add_memory(memory(1), random_vector(1))).starts_with("Failed to open database: "));
  EXPECT_FALSE(std::filesystem::exists("/nonexistent/dir"));
}

TEST(VectorStore, SearchOrderWithTiesZerosAndNaN) {
  Store s;
  auto& db = s.db;
  const auto q = random_vector(1);
  std::vector<float> nan_vector = random_vector(2);
  // One NaN value is enough to make the sums, and with them the whole score, NaN.
  nan_vector[17] = std::numeric_limits<float>::quiet_NaN();
  // Serves as a row and later as the query. A zero norm gives 0 even against the NaN rows, which
  // is why id 1 can come first in that last search.
  std::vector<float> zero(kDim, 0.0f);
  // ids: 1 and 4 are NaN, 2 equals the query, 3 is the zero vector, 5 is
  // the query's opposite, 6 equals the query again.
  std::vector<float> opposite = q;
  for (auto& x : opposite) x = -x;
  const std::pair<int64_t, std::vector<float>> rows[] = {
      {4, nan_vector}, {1, nan_vector}, {6, q}, {2, q}, {5, opposite}, {3, zero}};
  for (const auto& [id, v] : rows) ASSERT_TRUE(db.add_memory(memory(id), v));

  auto hits = db.search_similar(q, 10);
  ASSERT_TRUE(hits) << hits.error();
  // Ids 2 and 6 tie at the top, the zero vector scores 0 and the opposite about -1. NaN rows go
  // behind all of these, in id order among themselves.
  EXPECT_EQ(ids(*hits), (std::vector<int64_t>{2, 6, 3, 5, 1, 4}));
  EXPECT_EQ((*hits)[2].score, 0.0f) << "a zero norm scores 0";
  EXPECT_TRUE(std::isnan((*hits)[4].score));
  EXPECT_EQ(ids(*db.search_similar(q, 5)), (std::vector<int64_t>{2, 6, 3, 5, 1}))
      << "a cut list is the head of the full one";

  // A zero query scores everything 0: ascending ids.
  EXPECT_EQ(ids(*db.search_similar(zero, 3)), (std::vector<int64_t>{1, 2, 3}));
}

TEST(VectorStore, StoredVectorsOfOtherLengths) {
  Store s;
  auto& db = s.db;
  const auto q = random_vector(3);
  ASSERT_TRUE(db.add_memory(memory(1), random_vector(4)));
  // 6146 bytes: the trailing 2 are ignored and the row is searched; 6140
  // bytes (1535 values) is never returned but still counted and listed.
  const std::string hex = hex_of(q);
  // Two hex digits make a byte: the added abcd is two bytes beyond 6144, and 6140 * 2 digits cut
  // the last value off.
  s.cli("INSERT INTO vector_memories VALUES (2, 'long', 'c', 1, 't', X'" + hex + "abcd');"
        "INSERT INTO vector_memories VALUES (3, 'short', 'c', 1, 't', X'" + hex.substr(0, 6140 * 2) + "');");
  auto hits = db.search_similar(q, 10);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(ids(*hits), (std::vector<int64_t>{2, 1}));
  EXPECT_NEAR((*hits)[0].score, 1.0f, 1e-5);
  EXPECT_EQ(*db.count_memories(), 3u);
  EXPECT_EQ(*db.get_all_ids(), (std::set<int64_t>{1, 2, 3}));
  const std::vector<int64_t> short_one = {3};
  // A row too short to be searched can still be deleted by its id.
  EXPECT_EQ(*db.delete_memories(short_one), 1u);
}

TEST(VectorStore, AnUnreadableRowEndsTheSearch) {
  const struct {
    const char* change;
    const char* error;
  } cases[] = {
      {"UPDATE vector_memories SET embedding = 'text' WHERE id = 2;",
       "Failed to read row: Invalid column type Text at index: 5, name: embedding"},
      {"UPDATE vector_memories SET importance = 3000000000 WHERE id = 2;",
       "Failed to read row: Integer 3000000000 out of range at index: 3, name: importance"},
      {"UPDATE vector_memories SET content = x'00ff' WHERE id = 2;",
       "Failed to read row: Invalid column type Blob at index: 1, name: content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    Store s;
    // All three rows hold the same vector and rows 1 and 3 stay readable, yet the search returns
    // the error and no partial list.
    for (int64_t id : {1, 2, 3}) ASSERT_TRUE(s.db.add_memory(memory(id), random_vector(1)));
    s.cli(c.change);
    EXPECT_EQ(error_of(s.db.search_similar(random_vector(1), 10)), c.error);
  }
  Store s;
  ASSERT_TRUE(s.db.add_memory(memory(1), random_vector(1)));
  s.cli("UPDATE vector_memories SET content = x'00ff' WHERE id = 1;");
  // The index is the column's place in the query that read it, so content is 0 here and 1 in the
  // search. An importance of 3000000000 above fails because it does not fit a signed 32-bit
  // integer.
  EXPECT_EQ(error_of(s.db.get_memory_content(1)),
            "Failed to get memory content: Invalid column type Blob at index: 0, name: content");
}

// The scan scores rows in blocks; every score must be the plain formula's,
// bit for bit, whatever a row's place in its block.
TEST(VectorStore, ScoresAreTheBitsOfThePlainFormula) {
  // The reference adds in float, one value after another from the front. Summing in double or in
  // another order would round differently and break the comparison of bits.
  auto plain = [](const std::vector<float>& a, const std::vector<float>& b) {
    float dot = 0.0f, na = 0.0f, nb = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
      dot += a[i] * b[i];
      na += a[i] * a[i];
      nb += b[i] * b[i];
    }
    if (na == 0.0f || nb == 0.0f) return 0.0f;
    return dot / (std::sqrt(na) * std::sqrt(nb));
  };
  Store s;
  std::map<int64_t, std::vector<float>> stored;
  // 37 rows: two full blocks and a part, with values of very different
  // sizes so that any other order of the sums changes the bits.
  for (int64_t id = 1; id <= 37; ++id) {
    auto v = random_vector(static_cast<uint32_t>(1000 + id));
    // Large and tiny values alternate, so the rounding of a sum depends on the order of its terms.
    for (std::size_t i = 0; i < v.size(); i += 5) v[i] *= 1e4f;
    for (std::size_t i = 3; i < v.size(); i += 7) v[i] *= 1e-6f;
    // Counting rows in id order, these three fall into the first, the second and the third block:
    // a zero norm, an infinity and the smallest denormal.
    if (id == 5) std::fill(v.begin(), v.end(), 0.0f);
    if (id == 20) v[100] = std::numeric_limits<float>::infinity();
    if (id == 33) v[0] = std::numeric_limits<float>::denorm_min();
    ASSERT_TRUE(s.db.add_memory(memory(id), v));
    stored[id] = v;
  }
  // The first search under each limit reads the file, the second scores
  // what the first kept (when the limit lets anything be kept).
  for (std::size_t max_bytes : {std::size_t{512} << 20, std::size_t{0}, std::size_t{100'000}}) {
    SCOPED_TRACE(max_bytes);
    // One row takes 6144 bytes and a block of 16 takes 98304. The first limit holds all 37 rows,
    // zero holds none, and 100000 holds a single block.
    CacheLimit limit(max_bytes);
    for (uint32_t seed : {7u, 8u}) {
      auto q = random_vector(seed);
      for (std::size_t i = 1; i < q.size(); i += 3) q[i] *= 300.0f;
      auto hits = s.db.search_similar(q, 100);
      ASSERT_TRUE(hits) << hits.error();
      ASSERT_EQ(hits->size(), stored.size());
      for (const auto& h : *hits) {
        const float want = plain(q, stored[h.memory.id]);
        // Bits are compared because the row with the infinity divides infinity by infinity and
        // scores NaN, which == would reject even when both sides agree.
        EXPECT_EQ(std::memcmp(&h.score, &want, sizeof want), 0)
            << "id " << h.memory.id << ": " << h.score << " against " << want;
        EXPECT_EQ(h.memory, memory(h.memory.id));
      }
    }
  }
}

// Decoded vectors kept between searches must follow the file: a commit of
// another process and a file made anew show in the next search exactly as
// a search that keeps nothing sees them.
TEST(VectorSearchCache, WritesFromOtherConnectionsShowInTheNextSearch) {
  const auto q = random_vector(1);
  auto opposite = q;
  for (auto& x : opposite) x = -x;
  // top is the expected head of the list after the change. Left empty, it asks just that id 7 no
  // longer leads.
  const struct {
    const char* name;
    std::function<void(Store&)> change;
    std::vector<int64_t> top;
  } cases[] = {
      {"another process turns the best row round",
       [&](Store& s) { s.cli("UPDATE vector_memories SET embedding = X'" + hex_of(opposite) + "' WHERE id = 7;"); },
       {}},
      {"another process deletes the best row", [](Store& s) { s.cli("DELETE FROM vector_memories WHERE id = 7;"); },
       {}},
      {"another process adds a second best row",
       [&](Store& s) {
         s.cli("INSERT INTO vector_memories VALUES (41, 'new', 'c', 1, 't', X'" + hex_of(q) + "');");
       },
       {7, 41}},
      {"the file is removed and made anew with as many rows",
       [&](Store& s) {
         // The new file has 40 rows like the old one, so the change cannot be noticed by the
         // number of rows.
         std::filesystem::remove(s.db.db_path);
         ASSERT_TRUE(s.db.init_table());
         for (int64_t id = 1; id <= 40; ++id) {
           ASSERT_TRUE(s.db.add_memory(memory(id), id == 9 ? q : random_vector(static_cast<uint32_t>(500 + id))));
         }
       },
       {9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    for (int64_t id = 1; id <= 40; ++id) {
      ASSERT_TRUE(s.db.add_memory(memory(id), id == 7 ? q : random_vector(static_cast<uint32_t>(100 + id))));
    }
    // This first search reads the file and keeps its vectors; the second must then be answered
    // from them. The counter runs on through the process, so it is compared with an earlier
    // reading.
    ASSERT_EQ(ids(*s.db.search_similar(q, 1)), (std::vector<int64_t>{7}));
    const uint64_t hits = vectordb::detail::search_cache_hits();
    ASSERT_EQ(ids(*s.db.search_similar(q, 1)), (std::vector<int64_t>{7}));
    ASSERT_EQ(vectordb::detail::search_cache_hits(), hits + 1) << "an unchanged file is not read again";

    c.change(s);
    auto seen = s.db.search_similar(q, 50);
    ASSERT_TRUE(seen) << seen.error();
    // The counter has not moved since the search before the change, so this one read the file
    // again.
    EXPECT_EQ(vectordb::detail::search_cache_hits(), hits + 1);
    Result<std::vector<SearchResult>> fresh = fail("");
    {
      // The limit of zero lasts to the closing brace, so the last search of the case can use kept
      // vectors again.
      CacheLimit none(0);
      fresh = s.db.search_similar(q, 50);
    }
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(ranking(*seen), ranking(*fresh));
    std::vector<int64_t> top = ids(*seen);
    // Cutting the list to the length of the expectation compares just its head. Ids 7 and 41 hold
    // the same vector, so they appear in id order.
    top.resize(c.top.size());
    EXPECT_EQ(top, c.top);
    if (c.top.empty()) EXPECT_NE(seen->front().memory.id, 7);
    EXPECT_EQ(ranking(*s.db.search_similar(q, 50)), ranking(*fresh)) << "from the vectors kept after the change";
  }
}

// The same search keeping nothing: the reference for the kept vectors.
Result<std::vector<SearchResult>> fresh_search(const VectorDB& db, const std::vector<float>& q) {
  CacheLimit none(0);
  return db.search_similar(q, 1000);
}

// Ids, records and the bits of every score.
void expect_same_hits(const std::vector<SearchResult>& seen, const std::vector<SearchResult>& fresh) {
  // A fatal failure returns from this helper and keeps the loop from indexing past the shorter
  // list. The calling test goes on.
  ASSERT_EQ(seen.size(), fresh.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].memory, fresh[i].memory) << "rank " << i;
    EXPECT_EQ(std::memcmp(&seen[i].score, &fresh[i].score, sizeof(float)), 0)
        << "rank " << i << ": " << seen[i].score << " against " << fresh[i].score;
  }
}

// The store's own writes change the kept vectors in place, so the search
// after each still scores kept vectors, and finds exactly what a search
// keeping nothing finds. A write from elsewhere (the sqlite3 program, a file
// made anew) makes the next search read the file; the store's own writes
// are followed again from there.
TEST(VectorSearchCache, TheStoresOwnWritesAreFollowedInPlace) {
  Store s;
  const auto q = random_vector(1);
  auto opposite = q;
  for (auto& x : opposite) x = -x;
  // Ids 10 to 45 are 36 rows, two blocks of 16 and 4 more. Their seeds are the id plus 100, so
  // seed 130 in the first step is the vector of id 30.
  for (int64_t id = 10; id <= 45; ++id) ASSERT_TRUE(s.db.add_memory(memory(id), random_vector(uint32_t(100 + id))));
  auto remake = [&] {
    std::filesystem::remove(s.db.db_path);
    ASSERT_TRUE(s.db.init_table());
    for (int64_t id = 1; id <= 20; ++id) ASSERT_TRUE(s.db.add_memory(memory(id), random_vector(uint32_t(700 + id))));
  };
  auto del = [&](std::vector<int64_t> ids) { ASSERT_TRUE(s.db.delete_memories(ids)); };
  // The steps run in this order on one store and each builds on what the last one left. By the
  // sixth, 34 rows remain in three blocks; deleting six leaves 28, which fit in two. kept tells
  // whether the next search may use the kept vectors.
  const struct {
    const char* name;
    std::function<void()> change;
    bool kept;
  } steps[] = {
      {"a lower id with the vector of id 30, tying with it",
       [&] { ASSERT_TRUE(s.db.add_memory(memory(5), random_vector(130))); }, true},
      {"a row replaced by another vector and content",
       [&] { ASSERT_TRUE(s.db.add_memory(memory(20, "changed"), opposite)); }, true},
      {"a row in the middle deleted", [&] { del({12}); }, true},
      {"the row in the last slot deleted", [&] { del({5}); }, true},
      {"ids not stored beside one that is", [&] { del({999, 44, 1000}); }, true},
      {"enough deleted to empty a block", [&] { del({10, 11, 13, 14, 15, 16}); }, true},
      {"the sqlite3 program changes a row",
       [&] { s.cli("UPDATE vector_memories SET embedding = X'" + hex_of(q) + "' WHERE id = 40;"); }, false},
      {"a write of the store after that search", [&] { ASSERT_TRUE(s.db.add_memory(memory(3), q)); }, true},
      {"the sqlite3 program, then the store, with no search between",
       [&] {
         // The store's own write must not make the kept vectors look up to date when the deletion
         // before it went unseen. The next search has to read the file.
         s.cli("DELETE FROM vector_memories WHERE id = 41;");
         ASSERT_TRUE(s.db.add_memory(memory(4), opposite));
       },
       false},
      {"every row cleared", [&] { ASSERT_TRUE(s.db.clear_memories()); }, true},
      {"rows added to the empty store, past one block",
       [&] {
         // Ids 50 to 70 are 21 rows, one full block and 5 more.
         for (int64_t id = 50; id <= 70; ++id) ASSERT_TRUE(s.db.add_memory(memory(id), random_vector(uint32_t(id))));
       },
       true},
      {"the file removed and made anew", remake, false},
      {"a write of the store to the new file", [&] { ASSERT_TRUE(s.db.add_memory(memory(21), q)); }, true},
  };
  // Fills the kept vectors; without this search the first step would have nothing to change in
  // place and would count no hit.
  ASSERT_TRUE(s.db.search_similar(q, 1000));
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // Read after the change, so the difference below belongs to the one search in between.
    const uint64_t hits = vectordb::detail::search_cache_hits();
    auto seen = s.db.search_similar(q, 1000);
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(vectordb::detail::search_cache_hits(), hits + (step.kept ? 1 : 0));
    // Searching under a limit of zero does not discard what is already kept, as the following step
    // can still count a hit.
    auto fresh = fresh_search(s.db, q);
    ASSERT_TRUE(fresh) << fresh.error();
    expect_same_hits(*seen, *fresh);
  }
}

// Searches and writes of several threads at once leave kept vectors that
// still match the file.
TEST(VectorSearchCache, WritesAndSearchesSideBySide) {
  Store s;
  const auto q = random_vector(1);
  for (int64_t id = 1; id <= 40; ++id) ASSERT_TRUE(s.db.add_memory(memory(id), random_vector(uint32_t(id))));
  // Threads count their failures here, and the test judges the total once they have all ended.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      // Each writer has its own generator, since one shared between threads would be a data race.
      std::mt19937 gen(static_cast<uint32_t>(w));
      for (int k = 0; k < 60; ++k) {
        // Ids run from 1 to 60 while 40 rows exist at the start, so writes both insert and
        // replace. About one in three is a deletion, and deleting an id that is not stored counts
        // as success.
        const int64_t id = 1 + static_cast<int64_t>(gen() % 60);
        const bool ok = gen() % 3 == 0 ? bool(s.db.delete_memories(std::vector<int64_t>{id}))
                                       : bool(s.db.add_memory(memory(id), random_vector(gen())));
        if (!ok) ++failures;
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int k = 0; k < 60; ++k) {
        if (!s.db.search_similar(q, 10)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Which rows remain depends on how the threads interleaved, so the outcome is not fixed. What is
  // checked is that kept vectors and file agree on it.
  auto seen = s.db.search_similar(q, 1000);
  auto fresh = fresh_search(s.db, q);
  ASSERT_TRUE(seen && fresh);
  expect_same_hits(*seen, *fresh);
}

// A store bigger than the limit is read on every search, with the same
// answers.
TEST(VectorSearchCache, AStoreOverTheLimitIsReadEachTime) {
  Store s;
  const auto q = random_vector(1);
  // 40 rows: two full blocks of 16 and a part; the limit holds one block.
  for (int64_t id = 1; id <= 40; ++id) ASSERT_TRUE(s.db.add_memory(memory(id), random_vector(static_cast<uint32_t>(id))));
  std::vector<std::pair<int64_t, float>> kept;
  {
    CacheLimit all(std::size_t{512} << 20);
    // The reference comes from a search under a limit that holds the whole store, before the small
    // one is set.
    kept = ranking(*s.db.search_similar(q, 40));
  }
  CacheLimit one_block(100'000);
  const uint64_t hits = vectordb::detail::search_cache_hits();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ranking(*s.db.search_similar(q, 40)), kept);
  // The first block would fit the limit, but a store kept in part is not used: none of the three
  // searches counts as a hit.
  EXPECT_EQ(vectordb::detail::search_cache_hits(), hits);
}

// Only the rows returned are read whole: a broken field of a row that does
// not make the cut does not stop the search.
TEST(VectorStore, OnlyTheRowsReturnedAreReadWhole) {
  Store s;
  const auto q = random_vector(1);
  auto far = q;
  // The opposite vector scores about -1 and ranks last of the three, so a limit of 2 leaves it out
  // and a limit of 3 takes it in.
  for (auto& x : far) x = -x;
  ASSERT_TRUE(s.db.add_memory(memory(1), q));
  ASSERT_TRUE(s.db.add_memory(memory(2), random_vector(2)));
  ASSERT_TRUE(s.db.add_memory(memory(3), far));
  s.cli("UPDATE vector_memories SET content = x'00ff' WHERE id = 3;");
  auto hits = s.db.search_similar(q, 2);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(ids(*hits), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(error_of(s.db.search_similar(q, 3)),
            "Failed to read row: Invalid column type Blob at index: 1, name: content");
}

TEST(VectorStore, EncodingIsLittleEndianAndIgnoresATrailingPart) {
  const std::vector<float> values = {1.0f, -2.5f, 0.0f};
  const std::string bytes = vectordb::encode_embedding(values);
  // The number 1.0 is 3F800000 in hex and is stored from its lowest byte, 00 00 80 3F. The length
  // is given because the literal contains zero bytes, at which a plain conversion to string would
  // stop.
  EXPECT_EQ(bytes, std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0\x00\x00\x00\x00", 12));
  // Decoding copies from any address, aligned or not.
  const std::string shifted = "x" + bytes + "\x01\x02\x03";
  // The view skips the leading x without copying, so the values start one byte into the string.
  // The three bytes at the end do not make a value and are dropped.
  EXPECT_EQ(vectordb::decode_embedding(std::string_view(shifted).substr(1)), values);
  EXPECT_TRUE(vectordb::decode_embedding("abc").empty());
  EXPECT_EQ(vectordb::encode_embedding(random_vector(5)).size(), 6144u);
}

// Builds an older store whose embeddings are JSON text, with the shell.
std::string legacy_store(const std::filesystem::path& file, const char* declared_type,
                         const std::string& extra = "") {
  std::string big = "[";
  // Every seventh value from index 0 is 1, which makes 220 ones. A query with its single 1 at
  // index 7 therefore has a score above 0.
  for (std::size_t i = 0; i < kDim; ++i) big += (i ? "," : "") + std::to_string(i % 7 == 0 ? 1 : 0);
  big += "]";
  // Row 1 is a full vector, row 2 is not valid JSON and row 3 is valid but has two values. Just
  // one of the two indexes is created, so the other has to come from the conversion. extra runs
  // once the rows are in.
  return sqlite_cli(file, std::string("CREATE TABLE vector_memories (id INTEGER PRIMARY KEY, content TEXT NOT NULL, "
                                      "category TEXT NOT NULL, importance INTEGER NOT NULL, created_at TEXT NOT NULL, "
                                      "embedding ") +
                              declared_type + " NOT NULL);"
                              "CREATE INDEX idx_vector_memories_category ON vector_memories(category);"
                              "INSERT INTO vector_memories VALUES (1, 'one', 'fact', 4, 't1', '" + big + "');"
                              "INSERT INTO vector_memories VALUES (2, 'two', 'fact', 2, 't2', '[0.5, oops]');"
                              "INSERT INTO vector_memories VALUES (3, 'three', 'pref', 1, 't3', '[0.5, 0.25]');" +
                              extra);
}

TEST(VectorMigration, JsonRowsBecomeBlobs) {
  // The old form is recognized by the declared column type in either spelling.
  for (const char* declared : {"TEXT", "text"}) {
    SCOPED_TRACE(declared);
    TempHome home;
    const auto file = home.root() / "vector_memories.db";
    legacy_store(file, declared);
    VectorDB db{file, kDim};
    testing::internal::CaptureStderr();
    auto s = db.init_table();
    const auto out = lines(testing::internal::GetCapturedStderr());
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], "[VectorDB] 检测到旧版 JSON 格式表，开始迁移到 BLOB 格式...");
    EXPECT_TRUE(out[1].starts_with("[VectorDB Migration] 跳过 id=2: JSON 解析失败: ")) << out[1];
    // The parser has to give a reason after the prefix, but its wording is left open.
    EXPECT_GT(out[1].size(), std::string("[VectorDB Migration] 跳过 id=2: JSON 解析失败: ").size());
    EXPECT_EQ(out[2], "[VectorDB Migration] 成功迁移 2/3 条记忆（JSON → BLOB）");
    EXPECT_EQ(out[3], "[VectorDB] 迁移完成");

    EXPECT_EQ(sqlite_cli(file, "SELECT type FROM pragma_table_info('vector_memories') WHERE name = 'embedding';"),
              "BLOB\n");
    // The list would also show a helper table or an index left over from the conversion.
    EXPECT_EQ(sqlite_cli(file, "SELECT name FROM sqlite_master ORDER BY name;"),
              "idx_vector_memories_category\nidx_vector_memories_importance\nvector_memories\n");
    // The row with broken JSON is gone. Row 3 keeps its two values as 8 bytes, against 6144 for
    // the full vector.
    EXPECT_EQ(sqlite_cli(file, "SELECT id, content, category, importance, created_at, length(embedding), "
                               "typeof(embedding) FROM vector_memories;"),
              "1|one|fact|4|t1|6144|blob\n3|three|pref|1|t3|8|blob\n");
    // The long vector is found; the short one is kept but never returned.
    std::vector<float> q(kDim, 0.0f);
    q[7] = 1.0f;
    auto hits = db.search_similar(q, 5);
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(ids(*hits), (std::vector<int64_t>{1}));
    EXPECT_EQ((*hits)[0].memory, (VectorMemory{1, "one", "fact", 4, "t1"}));
    // The value 0.5 is 3F000000 and 0.25 is 3E800000, each written from its lowest byte.
    EXPECT_EQ(sqlite_cli(file, "SELECT hex(embedding) FROM vector_memories WHERE id = 3;"), "0000003F0000803E\n")
        << "[0.5, 0.25] as little-endian floats";

    // A converted store opens again without converting.
    testing::internal::CaptureStderr();
    // The column is now declared BLOB, so nothing is converted and nothing is written to standard
    // error.
    ASSERT_TRUE(db.init_table());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST(VectorMigration, AFailedRenameKeepsTheOldTable) {
  TempHome home;
  const auto file = home.root() / "vector_memories.db";
  // The view makes the rename fail once the old table is dropped.
  legacy_store(file, "TEXT", "CREATE VIEW recent AS SELECT id FROM vector_memories;");
  VectorDB db{file, kDim};
  testing::internal::CaptureStderr();
  auto s = db.init_table();
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("Failed to rename table: ")) << s.error();
  // All three rows are back as text, so the dropped table was restored when the rename failed.
  EXPECT_EQ(sqlite_cli(file, "SELECT count(*), max(typeof(embedding)) FROM vector_memories;"), "3|text\n")
      << "the old table survives whole";
  // The two converted rows stay in the helper table: they were stored before the swap, and undoing
  // the swap did not remove them.
  EXPECT_EQ(sqlite_cli(file, "SELECT count(*) FROM vector_memories_v2;"), "2\n");

  // Without the obstacle the next open converts; the left-over rows do no harm.
  sqlite_cli(file, "DROP VIEW recent;");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(db.init_table());
  // The lines come in the same order as in a first conversion, so the count is the third. It is 2
  // of 3 again although the helper table already held those rows.
  EXPECT_EQ(lines(testing::internal::GetCapturedStderr())[2], "[VectorDB Migration] 成功迁移 2/3 条记忆（JSON → BLOB）");
  EXPECT_EQ(*db.count_memories(), 2u);
}

}  // namespace
