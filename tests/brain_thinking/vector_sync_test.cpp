// Keeping the vector store in step with the memory table, against the
// peer's embeddings: the single sync, the background task, the
// reconciliation and its command form. Pauses go through a manual clock.
#include "brain_fixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "ai/embedding.h"
#include "core/services.h"
#include "log_center/log_center.h"
#include "support/scoped_tz.h"
#include "support/sqlite_cli.h"

namespace {

using brain_test::BrainFixture;
using brain_test::lines_with;
using testing_support::ModelPeer;
using testing_support::PeerReply;
using std::chrono::milliseconds;

using testing_support::kEmbeddings;

// An embeddings answer of n floats.
PeerReply embedding_of_length(std::size_t n) {
  // Builds the JSON array by hand, with a comma before every value but the first: n = 3 gives
  // 0.01,0.01,0.01. The store expects 1536 values, so 1535 is the nearest length that is too
  // short.
  std::string values;
  for (std::size_t i = 0; i < n; ++i) values += (i ? ",0.01" : "0.01");
  return PeerReply::with_body(R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[)" + values +
                              "]}]}");
}

struct VectorSyncTest : ::testing::Test {
  ModelPeer peer;
  BrainFixture f;
  // In this mode a sleep returns without real waiting but is still recorded, so tests can check
  // the pauses through sleeps().
  core::ManualClock clock{core::ManualClock::Sleeps::pass};
  void SetUp() override { f.use_peer(peer); }

  // Runs one reconciliation to its end and returns what it wrote to standard error. The calls
  // cannot be nested in another capture, since gtest allows one stderr capture at a time.
  std::string reconcile() {
    testing::internal::CaptureStderr();
    f.thinker(&clock).sync_recent_memories_to_vector();
    return testing::internal::GetCapturedStderr();
  }
  std::vector<std::string> brain_lines(const std::string& err) { return lines_with(err, "[BrainThinker]"); }
  // The record of an id as the store keeps it.
  std::optional<vectordb::VectorMemory> record(int64_t id) {
    // The full record comes out of a similarity search, so the stored content is fetched first and
    // its embedding used as the query. The limit of 1000 leaves room for other records with close
    // vectors, and the id picks the right one. No value comes back when the id has no content or
    // is not among the hits.
    auto content = f.store().get_memory_content(id);
    if (!content || !*content) return std::nullopt;
    const auto hits = f.store().search_similar(ModelPeer::embedding_for(**content), 1000).value();
    for (const auto& h : hits) {
      if (h.memory.id == id) return h.memory;
    }
    return std::nullopt;
  }
  // Stores a record with the marker values "old", 1 and "then", which differ from the table rows
  // in these tests, so a later look shows whether the record was kept or rewritten.
  void put_record(int64_t id, const std::string& content) {
    ASSERT_TRUE(f.store().add_memory({id, content, "old", 1, "then"}, ModelPeer::embedding_for(content)));
  }
};

TEST_F(VectorSyncTest, SingleSyncWritesALocalTimeRecordAndReportsOnStandardError) {
  // In POSIX notation CST-8 lies eight hours ahead of UTC. The clock stands at midnight UTC on
  // 2026-01-01, so the local time in the record is 08:00:00.
  testing_support::ScopedTz tz("CST-8");
  f.open_store();
  const auto thinker = f.thinker(&clock);
  testing::internal::CaptureStderr();
  thinker.sync_single_memory_to_vector(7, "猫喜欢鱼", "fact", 4);
  EXPECT_EQ(brain_lines(testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{"[BrainThinker] 记忆已即时同步到向量库 (id=7)"}));
  EXPECT_EQ(record(7), (vectordb::VectorMemory{7, "猫喜欢鱼", "fact", 4, "2026-01-01 08:00:00"}));

  // Two ways to get no embedding: a server error, and a 200-style body whose embedding is a text
  // instead of numbers. Both end in the same log line, the second with a fixed reason.
  peer.add_rule(kEmbeddings, "坏", PeerReply::with_status(500), true);
  peer.add_rule(kEmbeddings, "乱", PeerReply::with_body(R"({"data":[{"embedding":"junk"}]})"), true);
  testing::internal::CaptureStderr();
  thinker.sync_single_memory_to_vector(8, "坏的", "fact", 1);
  thinker.sync_single_memory_to_vector(10, "乱的", "fact", 1);
  auto lines = brain_lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], testing::StartsWith("[BrainThinker] embedding 生成失败 (id=8): "));
  EXPECT_EQ(lines[1], "[BrainThinker] embedding 生成失败 (id=10): 无法解析 embedding 响应");
  // Only id 7 from the first call is stored; neither failure left a record.
  EXPECT_EQ(f.store().count_memories().value(), 1u);

  // This answer parses as an embedding, so the failure comes later, from the store's length check,
  // and is reported with a different line than a failed embedding.
  peer.add_rule(kEmbeddings, "短", embedding_of_length(1535), true);
  testing::internal::CaptureStderr();
  thinker.sync_single_memory_to_vector(9, "短的", "fact", 1);
  EXPECT_EQ(brain_lines(testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{
                "[BrainThinker] 即时向量同步失败 (id=9): Embedding dimension mismatch: expected 1536, got 1535"}));
}

// Three calls, each lacking one thing: a store that was never opened, a slot with no store in it,
// and an API key. None of them may print a brain line.
TEST_F(VectorSyncTest, SingleSyncIsSilentWithoutAKeyOrAnOpenStore) {
  const auto thinker = f.thinker(&clock);
  testing::internal::CaptureStderr();
  thinker.sync_single_memory_to_vector(1, "never opened", "fact", 1);
  vectordb::VECTOR_DB.set(std::make_shared<vectordb::VectorDbSlot>());
  thinker.sync_single_memory_to_vector(2, "empty slot", "fact", 1);
  f.open_store();
  // The key is blanked after the store is open, so the key is the one thing missing for the third
  // call.
  ASSERT_TRUE(f.db->set_config("ai_api_key", ""));
  thinker.sync_single_memory_to_vector(3, "no key", "fact", 1);
  EXPECT_TRUE(brain_lines(testing::internal::GetCapturedStderr()).empty());
  // The first two calls had a key and so asked for an embedding before finding no store; the third
  // stopped earlier. That makes 2 requests for 3 calls.
  EXPECT_EQ(peer.request_count(kEmbeddings), 2u) << "the embedding comes before the store is looked at";
  EXPECT_EQ(f.store().count_memories().value(), 0u);
}

TEST_F(VectorSyncTest, BackgroundTaskLogsToTheBrainSource) {
  testing_support::ScopedTz tz("UTC0");
  log_center::install(f.services, f.db);
  f.open_store();
  const ai::EmbeddingConfig config = ai::load_embedding_config_from_db(f.db);
  // This form returns while the embedding is still under way, so its log line can arrive at any
  // time. The two run_background_embedding calls below work on the test's own thread.
  brain_thinking::start_background_embedding(f.services, config, 11, "后台记忆", "对话摘要", 3, &clock);
  peer.add_rule(kEmbeddings, "太短", embedding_of_length(3));
  brain_thinking::run_background_embedding(f.services, config, 12, "太短了", "fact", 3, clock);
  peer.add_rule(kEmbeddings, "失败", PeerReply::with_status(400));
  brain_thinking::run_background_embedding(f.services, config, 13, "失败了", "fact", 3, clock);

  std::vector<std::string> messages;
  // Log rows reach the table through the log center, so each round flushes it and reads again. The
  // loop ends as soon as two brain messages are there, or after 200 rounds with pauses of 20 ms,
  // about four seconds.
  for (int i = 0; i < 200 && messages.size() < 2; ++i) {
    log_center::LOG_CENTER.get(f.services)->flush();
    messages.clear();
    const auto logs = f.db->get_logs(10, std::nullopt, std::nullopt).value();
    for (const auto& l : logs) {
      if (l.source == "brain") messages.push_back(l.level + ": " + l.message);
    }
    if (messages.size() < 2) std::this_thread::sleep_for(milliseconds(20));
  }
  // The order is left open because the started task runs beside the direct calls. Three embeddings
  // give two messages: id 13, whose request failed, logs nothing.
  EXPECT_THAT(messages, testing::UnorderedElementsAre(
                            "info: 记忆已自动同步到向量库 (id=11)",
                            "error: 自动同步记忆到向量库失败: Embedding dimension mismatch: expected 1536, got 3"))
      << "a failed embedding ends silently";
  EXPECT_EQ(record(11), (vectordb::VectorMemory{11, "后台记忆", "对话摘要", 3, "2026-01-01 00:00:00"}));
}

TEST_F(VectorSyncTest, TheServicesSetsStopCancelsItsBackgroundEmbeddingsAndWaitsForThem) {
  f.open_store();
  const ai::EmbeddingConfig config = ai::load_embedding_config_from_db(f.db);
  // The peer takes the request but does not finish the answer, so the background task is stuck in
  // its network call when the stop begins.
  peer.add_rule(kEmbeddings, "停住", PeerReply::stalled());
  brain_thinking::start_background_embedding(f.services, config, 21, "停住的记忆", "fact", 3, &clock);
  // Without this wait the stop could come before the request was sent, and the test would not show
  // that a running call is cancelled.
  ASSERT_TRUE(peer.wait_for_requests(1, std::chrono::seconds(10)));

  const std::vector<core::StopOutcome> outcomes = f.services.stop();
  const auto step = std::find_if(outcomes.begin(), outcomes.end(),
                                 [](const core::StopOutcome& o) { return o.name == "background embeddings"; });
  ASSERT_NE(step, outcomes.end());
  EXPECT_TRUE(step->finished) << "the held request is cancelled, not waited out";
  // The peer sees the connection close, which shows that the request itself was dropped and not
  // merely left behind.
  EXPECT_TRUE(peer.wait_for_hangups(1, std::chrono::seconds(5)));
  EXPECT_FALSE(record(21).has_value());
}

// The setups add up and are not undone between cases. In the third case the slot is still empty,
// yet the line about the key is expected, so the key is looked at before the slot's content.
TEST_F(VectorSyncTest, ReconciliationSkipsWhatItCannotReach) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"never opened", [] {}, "[BrainThinker] 跳过向量同步：向量数据库未初始化"},
      {"empty slot", [] { vectordb::VECTOR_DB.set(std::make_shared<vectordb::VectorDbSlot>()); },
       "[BrainThinker] 跳过向量同步：向量数据库实例为空"},
      {"no key", [&] { ASSERT_TRUE(f.db->set_config("ai_api_key", "")); },
       "[BrainThinker] 跳过向量同步：未配置 embedding API Key"},
  };
  // With a memory waiting to be embedded, the count of zero requests at the end shows that the
  // step stopped early and not that it had no work.
  f.memory("a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    EXPECT_EQ(brain_lines(reconcile()), std::vector<std::string>{c.line});
  }
  EXPECT_EQ(peer.request_count(kEmbeddings), 0u);
}

// The store starts with 900, 901 and a, the table with a, b and c. So 900 and 901 are deleted, a
// is left alone because its content is equal, and b and c are embedded: 2 deletions, 2 additions
// and 2 requests.
TEST_F(VectorSyncTest, ReconciliationDeletesStaleRecordsAndEmbedsOnlyChangedContents) {
  f.open_store();
  const int64_t a = f.memory("alpha", "fact", 2, "2026-01-01T00:00:01+00:00");
  const int64_t b = f.memory("beta", "fact", 3, "2026-01-01T00:00:02+00:00");
  const int64_t c = f.memory("gamma", "fact", 4, "2026-01-01T00:00:03+00:00");
  put_record(900, "gone");
  put_record(901, "gone too");
  put_record(a, "alpha");  // unchanged content, other fields differ

  EXPECT_EQ(brain_lines(reconcile()), (std::vector<std::string>{
                                          "[BrainThinker] 清理已删除的记忆向量: 2 条",
                                          "[BrainThinker] 开始同步: 删除 2 条, 新增/更新 2 条...",
                                          "[BrainThinker] 向量同步完成: 删除 2 条, 新增/更新成功 2 条, 失败 0 条",
                                      }));
  EXPECT_EQ(peer.request_count(kEmbeddings), 2u);
  EXPECT_EQ(f.store().get_all_ids().value(), (std::set<int64_t>{a, b, c}));
  EXPECT_EQ(record(a), (vectordb::VectorMemory{a, "alpha", "old", 1, "then"})) << "same content: record kept";
  EXPECT_EQ(record(c), (vectordb::VectorMemory{c, "gamma", "fact", 4, "2026-01-01T00:00:03+00:00"}))
      << "the row's own created_at";
  EXPECT_EQ(clock.sleeps(), (std::vector<milliseconds>{milliseconds(100), milliseconds(100)}))
      << "one pause per pending memory";

  // Edited content goes again; a new category or importance alone does not.
  ASSERT_TRUE(f.db->update_brain_memory(b, std::string(2 << 20, 'b'), 3));
  // Only the content decides whether a memory is pending, so this change to c must cause no
  // request, and its stored record keeps the old category.
  ASSERT_TRUE(f.db->execute_raw("UPDATE brain_memories SET category = 'moved', importance = 9 WHERE id = " +
                                std::to_string(c)));
  // Taken after the edits above, so a difference later could come only from the reconciliation.
  const auto rows_before = f.db->get_brain_memories().value();
  peer.reset();
  EXPECT_EQ(brain_lines(reconcile()).back(), "[BrainThinker] 向量同步完成: 删除 0 条, 新增/更新成功 1 条, 失败 0 条");
  EXPECT_EQ(peer.request_count(kEmbeddings), 1u);
  // The edited content is 2 << 20 = 2097152 bytes long and must come back from the store whole.
  EXPECT_EQ(f.store().get_memory_content(b).value(), std::string(2 << 20, 'b'));
  EXPECT_EQ(record(c)->category, "fact");
  EXPECT_EQ(f.db->get_brain_memories().value(), rows_before) << "the table is never touched";

  // A further run finds nothing pending although c's category in the table still differs from its
  // record.
  peer.reset();
  EXPECT_EQ(brain_lines(reconcile()), (std::vector<std::string>{"[BrainThinker] 记忆向量已是最新 (共 3 条)"}));
  EXPECT_EQ(peer.request_count(kEmbeddings), 0u);
}

// Five memories fail at the embedding and one fails at the store, which makes 6 failures. The
// limit of three applies to the embedding lines; the store's line is still printed, and the final
// count covers all six.
TEST_F(VectorSyncTest, ReconciliationCountsFailuresAndPrintsAtMostThreeEmbeddingLines) {
  f.open_store();
  for (int i = 0; i < 5; ++i) f.memory("bad " + std::to_string(i));
  f.memory("short one");
  peer.add_rule(kEmbeddings, "bad", PeerReply::with_status(500));
  peer.add_rule(kEmbeddings, "short", embedding_of_length(1535));
  const auto lines = brain_lines(reconcile());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("embedding 生成失败") != std::string::npos; }),
            3);
  EXPECT_THAT(lines, testing::Contains(testing::MatchesRegex(
                         R"(\[BrainThinker\] 向量存储失败 \(id=[0-9]+\): Embedding dimension mismatch: expected 1536, got 1535)")));
  EXPECT_EQ(lines.back(), "[BrainThinker] 向量同步完成: 删除 0 条, 新增/更新成功 0 条, 失败 6 条");
  // The pause also follows a failed memory, so there are six for six.
  EXPECT_EQ(clock.sleeps().size(), 6u);
  EXPECT_EQ(f.store().count_memories().value(), 0u);
}

TEST_F(VectorSyncTest, AFailedIdListingMakesEveryMemoryPending) {
  f.open_store();
  f.memory("one");
  f.memory("two");
  // A store whose table is gone answers no id listing, and takes no record.
  ASSERT_TRUE(testing_support::sqlite_cli(f.store().db_path, "DROP TABLE vector_memories;").empty());
  const auto lines = brain_lines(reconcile());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[0], testing::StartsWith("[BrainThinker] 获取向量库ID列表失败: Failed to prepare statement: "));
  // The failed listing is treated as an empty store: nothing to delete, and both memories pending.
  EXPECT_EQ(lines[1], "[BrainThinker] 开始同步: 删除 0 条, 新增/更新 2 条...");
  EXPECT_EQ(lines.back(), "[BrainThinker] 向量同步完成: 删除 0 条, 新增/更新成功 0 条, 失败 2 条");
  // The embeddings are fetched before the store refuses the records, so both requests are made
  // even though both memories end as failures.
  EXPECT_EQ(peer.request_count(kEmbeddings), 2u);
}

TEST_F(VectorSyncTest, SyncAllAnswersWhatItDid) {
  const auto dir = f.home.data_dir();
  // The data directory comes in as a result, and a failed one is answered with its error text
  // before anything is synchronised.
  EXPECT_EQ(brain_thinking::sync_all_memories_to_vector(f.db, fail(std::string("none")), clock).error(),
            "无法获取数据目录: none");
  f.memory("one", "fact", 1, "2026-01-01T00:00:01+00:00");
  f.memory("two", "fact", 1, "2026-01-01T00:00:02+00:00");
  // This test never calls open_store(), so success here shows that the command opens the store by
  // itself.
  auto first = brain_thinking::sync_all_memories_to_vector(f.db, dir, clock);
  EXPECT_EQ(first.value(), "同步完成: 删除 0 条, 新增/更新成功 2 条, 失败 0 条, 总记忆 2 条") << "the store is opened";
  EXPECT_EQ(brain_thinking::sync_all_memories_to_vector(f.db, dir, clock).value(), "记忆向量已是最新，共 2 条");

  log_center::install(f.services, f.db);
  // Id 77 has no row in the table and is deleted; the new memory below fails to embed. The total
  // of 3 counts table rows, so it includes the failed memory, which has no vector.
  put_record(77, "stale");
  f.memory("bad one");
  peer.add_rule(kEmbeddings, "bad", PeerReply::with_status(500));
  EXPECT_EQ(brain_thinking::sync_all_memories_to_vector(f.db, dir, clock).value(),
            "同步完成: 删除 1 条, 新增/更新成功 0 条, 失败 1 条, 总记忆 3 条");
  log_center::LOG_CENTER.get(f.services)->flush();
  auto logs = f.db->get_logs(5, std::string("error"), std::nullopt).value();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].source, "vectordb");
  EXPECT_THAT(logs[0].message, testing::StartsWith("生成 embedding 失败 (id="));

  ASSERT_TRUE(f.db->set_config("ai_api_key", ""));
  EXPECT_EQ(brain_thinking::sync_all_memories_to_vector(f.db, dir, clock).error(), "未配置 AI API Key，无法生成向量");
}

// While a reconciliation holds the store (here in its pause), counts run
// beside it and an opening of the store waits until it ends.
TEST_F(VectorSyncTest, AnOpeningWaitsForAReconciliationWhileCountsDoNot) {
  // In hold mode a sleep lasts until the clock is advanced, which freezes the reconciliation at
  // its pause with the store still in use.
  core::ManualClock held(core::ManualClock::Sleeps::hold);
  f.open_store();
  f.memory("one");
  testing::internal::CaptureStderr();
  std::thread sync([&] { f.thinker(&held).sync_recent_memories_to_vector(); });
  // From here on the reconciliation is known to be inside its pause; starting the opening earlier
  // could let it get the store first.
  ASSERT_TRUE(held.wait_for_sleepers(1, std::chrono::seconds(10)));

  std::atomic<bool> opened{false};
  std::thread open([&] {
    (void)vectordb::init_vector_db(f.home.data_dir(), vectordb::kDimension);
    opened = true;
  });
  // Gives the opening thread time to reach the lock; checked at once, the flag could be false just
  // because the thread had not run yet.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(opened) << "the exclusive lock waits for the shared one";
  {
    // The inner block ends the reader's hold on the store before open.join(), which would
    // otherwise wait for a lock this thread keeps. The count of 1 also shows that the memory is
    // written before the pause.
    auto reader = vectordb::read_vector_db();
    ASSERT_TRUE(reader);
    EXPECT_EQ((*reader)->count_memories().value(), 1u) << "a reader passes while the opening waits";
  }
  EXPECT_FALSE(opened);
  // The pause is 100 ms long, so this step ends it exactly. It must come before the joins, since
  // both threads wait on it directly or indirectly.
  held.advance(milliseconds(100));
  sync.join();
  open.join();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(opened);
}

}  // namespace
