// The tag passes over model answers: the rows each kind of tag writes in the
// real database (new memories also in the vector store, through the peer's
// embeddings), the scan's edge cases, and failures in the middle of a pass.
#include "brain_fixture.h"

#include <gmock/gmock.h>

#include "brain_thinking/answer_tags.h"
#include "support/recording_tag_store.h"

namespace {

using brain_test::BrainFixture;
using brain_test::repeat;
using brain_test::lines_with;
using testing_support::ModelPeer;
using testing_support::RecordingTagStore;
using Json = nlohmann::json;

// The body goes in unaltered, so blanks, line breaks and nested markers in it reach the scan
// exactly as a case spells them.
std::string memory_tag(const std::string& body) { return "【记忆】" + body + "【/记忆】"; }

// Members are destroyed in reverse order, so the peer outlives the fixture whose settings point at
// it.
struct TagTest : ::testing::Test {
  ModelPeer peer;
  BrainFixture f;
  // Runs after the fixture's constructor has opened the database, which use_peer needs for writing
  // its settings. Without the open store the vector checks below would have nothing to query.
  void SetUp() override {
    f.use_peer(peer);
    f.open_store();
  }
};

// The limits are counted in bytes of the trimmed body and both are exclusive: 10 and 5000 bytes
// are dropped, 11 and 4999 are kept. Four CJK characters pass because they take 12 bytes. A tag
// runs from its open marker to the first matching close marker, so a second open marker in between
// becomes part of the content.
TEST_F(TagTest, NewMemoriesByBodyLengthAndScanShape) {
  const std::string b4999 = repeat("记", 1666) + "a";  // 4998 + 1 bytes
  const std::string b5000 = repeat("记", 1666) + "ab";
  // An empty stored list means the answer must leave no row. Otherwise the list gives the contents
  // in tag order.
  const struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> stored;
  } cases[] = {
      {"3 bytes", memory_tag("中"), {}},
      {"10 bytes", memory_tag("0123456789"), {}},
      {"11 bytes", memory_tag("01234567890"), {"01234567890"}},
      {"four CJK characters, 12 bytes", memory_tag("四个汉字"), {"四个汉字"}},
      {"4999 bytes", memory_tag(b4999), {b4999}},
      {"5000 bytes", memory_tag(b5000), {}},
      {"blanks around are trimmed before measuring", memory_tag("\n\u3000 0123456789 \t"), {}},
      {"blanks around are not stored", memory_tag("\u3000 主人喜欢喝绿茶\n"), {"主人喜欢喝绿茶"}},
      {"blanks only", memory_tag(" \u3000\n\t\u00A0 "), {}},
      {"two open markers before one close",
       "前言【记忆】第一段内容【记忆】第二段内容【/记忆】后记",
       {"第一段内容【记忆】第二段内容"}},
      {"an unclosed tag ends the scan",
       memory_tag("完整的第一条记忆") + "中间【记忆】没有结束标记的记忆内容……" + "【/记忆 】",
       {"完整的第一条记忆"}},
      {"tags in order, text between ignored",
       "A" + memory_tag("第一条记忆内容") + "B【/记忆】C" + memory_tag("第二条记忆内容"),
       {"第一条记忆内容", "第二条记忆内容"}},
      {"another tag's close marker does not close", "【记忆】一条记忆内容【/待办】", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the table is emptied for each. The vector store is not
    // emptied here, which is why the checks below look up an id or the nearest vector and never
    // count its entries.
    ASSERT_TRUE(f.db->execute_raw("DELETE FROM brain_memories"));
    // GoogleTest allows one stderr capture at a time, so the capture wraps just the call and ends
    // before any assertion can leave the loop.
    testing::internal::CaptureStderr();
    const std::size_t n = f.thinker().extract_and_save_memories(c.answer, "待办处理");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, c.stored.size());

    // The rows are read by the sqlite3 shell from the database file, not through the connection
    // under test, so they show what was really written. Ordering by id gives the order of
    // insertion to compare with the tag order.
    const Json got = f.rows(
        "SELECT id, content, category, importance, memory_type, source_url, source_session_id, category_id, "
        "event_time, updated_at FROM brain_memories ORDER BY id");
    // This must stop the test on a mismatch, since the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(got.size(), c.stored.size()) << got.dump();
    for (std::size_t i = 0; i < got.size(); ++i) {
      const Json& row = got[i];
      EXPECT_EQ(row["content"], c.stored[i]);
      EXPECT_EQ(row["category"], "待办处理");
      EXPECT_EQ(row["importance"], 7);
      EXPECT_EQ(row["memory_type"], "knowledge");
      // These columns must hold SQL NULL; an empty string would come back as a JSON string and
      // fail.
      for (const char* none : {"source_url", "source_session_id", "category_id", "event_time", "updated_at"}) {
        EXPECT_TRUE(row[none].is_null()) << none;
      }
      const int64_t id = row["id"];
      EXPECT_EQ(f.store().get_memory_content(id).value(), c.stored[i]);
      // The peer's embedding of the same text serves as the query, so the new memory must come
      // first with a similarity of about 1. A lower score would mean that a different text had
      // been embedded, for example the untrimmed body.
      auto hit = f.store().search_similar(ModelPeer::embedding_for(c.stored[i]), 1).value();
      ASSERT_EQ(hit.size(), 1u);
      EXPECT_EQ(hit[0].memory.id, id);
      EXPECT_EQ(hit[0].memory.importance, 7);
      EXPECT_NEAR(hit[0].score, 1.0, 1e-5);
      // The newline after the id keeps a short id from matching the start of a longer one, such as
      // 1 within 12.
      EXPECT_THAT(err, testing::HasSubstr("[BrainThinker] Memory saved with id: " + std::to_string(id) + "\n"));
    }
    // A body outside the limits must not announce a save either, so the number of these lines
    // equals the number of rows.
    EXPECT_EQ(lines_with(err, "[BrainThinker] Saving memory: ").size(), c.stored.size()) << err;
  }
}

// The body has 49 + 3 = 52 characters, or 156 bytes. The line keeps the first 50 characters, which
// are 150 bytes, and adds three dots, so this limit counts characters, unlike the byte limits on
// the body.
TEST_F(TagTest, TheSavingLineShowsFiftyCharacters) {
  const std::string body = repeat("汉", 49) + "字尾巴";  // 52 characters
  testing::internal::CaptureStderr();
  f.thinker().extract_and_save_memories(memory_tag(body), "反思洞察");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_with(err, "[BrainThinker] Saving memory: "),
            std::vector<std::string>{"[BrainThinker] Saving memory: " + repeat("汉", 49) + "字..."});
}

TEST_F(TagTest, NoEmbeddingOrStoreStillCountsTheMemory) {
  // The sync reports on its own; the memory row is what counts.
  ASSERT_TRUE(f.db->set_config("ai_api_key", ""));
  EXPECT_EQ(f.thinker().extract_and_save_memories(memory_tag("没有向量也要保存的记忆"), "x"), 1u);
  // Queued only after the first save, so that the second save is the one whose embedding request
  // gets the 400.
  peer.enqueue("/v1/embeddings", testing_support::PeerReply::with_status(400, "no embeddings today"));
  ASSERT_TRUE(f.db->set_config("ai_api_key", brain_test::kKey));
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.thinker().extract_and_save_memories(memory_tag("向量服务停了也要保存"), "x"), 1u);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("embedding 生成失败"));
  // Both memories have their row while the vector store holds no id, so a failed sync neither
  // undoes the insert nor lowers the returned count.
  EXPECT_EQ(f.db->get_brain_memories().value().size(), 2u);
  EXPECT_EQ(f.store().get_all_ids().value().size(), 0u);
}

// The id is the text between an ASCII colon and the closing bracket. A leading plus is accepted;
// blanks, letters and values beyond 64 bits are not. A rejected tag changes nothing and is not
// counted.
TEST_F(TagTest, RewritesByIdText) {
  const int64_t id = f.memory("旧的内容", "fact", 4);
  const int64_t other = f.memory("另一条记忆", "fact", 9);
  // The memory helper writes only the table row, so the vector entry is added by hand for the last
  // check of this test to read.
  ASSERT_TRUE(f.store().add_memory({id, "旧的内容", "fact", 4, "then"}, ModelPeer::embedding_for("旧的内容")));
  const std::string i = std::to_string(id), o = std::to_string(other);
  auto rewrite = [](const std::string& id_text, const std::string& body) {
    return "【更新记忆:" + id_text + "】" + body + "【/更新记忆】";
  };
  // The count covers rewrites of both memories, while content describes the first one only. The
  // case without a close marker cuts 3 bytes, the UTF-8 length of the final bracket. In the case
  // with the bad id x, the id text would run up to the inner tag's bracket; because the scan
  // resumes right after the colon, it still finds that inner tag. Resuming after the bracket would
  // lose it.
  const struct Case {
    const char* name;
    std::string answer;
    std::size_t count;
    std::string content;  // of the first memory afterwards
  } cases[] = {
      {"plain id", rewrite(i, " 新的内容 "), 1, "新的内容"},
      {"leading plus", rewrite("+" + i, "新的内容"), 1, "新的内容"},
      {"blank before the id", rewrite(" " + i, "新的内容"), 0, "旧的内容"},
      {"blank after the id", rewrite(i + " ", "新的内容"), 0, "旧的内容"},
      {"full-width colon", "【更新记忆：" + i + "】新的内容【/更新记忆】", 0, "旧的内容"},
      {"letters", rewrite("abc", "新的内容"), 0, "旧的内容"},
      {"no memory with that id", rewrite("987654", "新的内容"), 0, "旧的内容"},
      {"beyond 64 bits", rewrite("99999999999999999999", "新的内容"), 0, "旧的内容"},
      {"empty body", rewrite(i, " \u3000 "), 0, "旧的内容"},
      {"no close marker", rewrite(i, "新的内容").substr(0, rewrite(i, "新的内容").size() - 3), 0, "旧的内容"},
      {"no bracket after the id", "【更新记忆:" + i + " 新的内容", 0, "旧的内容"},
      {"a bad id resumes right after the colon", "【更新记忆:x" + rewrite(i, "新的内容"), 1, "新的内容"},
      {"two tags, the last one stays", rewrite(i, "第一次") + rewrite(i, "第二次") + rewrite(o, "别的"), 3,
       "第二次"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases may have rewritten either row, so both get their starting content and
    // importance back.
    ASSERT_TRUE(f.db->update_brain_memory(id, "旧的内容", 4));
    ASSERT_TRUE(f.db->update_brain_memory(other, "另一条记忆", 9));
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.thinker().extract_and_update_memories(c.answer), c.count);
    const std::string err = testing::internal::GetCapturedStderr();
    const Json got = f.rows("SELECT id, content, importance FROM brain_memories ORDER BY id");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["content"], c.content);
    // An update writes content and importance together, so the pass has to carry over the stored
    // importance. The two rows hold different values, 4 and 9, to expose a mix-up or a fixed
    // default.
    EXPECT_EQ(got[0]["importance"], 4) << "importance stays as stored";
    EXPECT_EQ(got[1]["importance"], 9);
    // Each applied rewrite prints one line, and a rejected tag prints none.
    EXPECT_EQ(lines_with(err, "[BrainThinker]").size(), c.count) << err;
  }
  EXPECT_EQ(f.store().get_memory_content(id).value(), "旧的内容") << "rewrites leave the vector store alone";
}

// The recording store counts listings and updates, which the real database would not show. Three
// tags for the ids 1, 2 and 1 again must cause one listing and three updates.
TEST(TagPasses, RewritesReadTheMemoryTableOnceBeforeTheFirstWellFormedTag) {
  const std::string tags = "【更新记忆:1】甲【/更新记忆】【更新记忆:2】乙【/更新记忆】【更新记忆:1】丙【/更新记忆】";
  RecordingTagStore store;
  store.existing = {{1, "c", "a", 3, "t", std::nullopt, std::nullopt}, {2, "c", "b", 8, "t", std::nullopt, std::nullopt}};
  EXPECT_EQ(brain_thinking::update_memories(store, tags), 3u);
  EXPECT_EQ(store.listings, 1);
  ASSERT_EQ(store.updates.size(), 3u);
  // The second update belongs to id 2, and its 8 can only come from the listed row, as the tag
  // carries no importance.
  EXPECT_EQ(store.updates[1].importance, 8);
  // The second rewrite of id 1 is sent as an update of its own, not merged with the first.
  EXPECT_EQ(store.updates[2].content, "丙");

  RecordingTagStore malformed;
  // The first tag has a bad id and the second a blank body. Both are rejected before the store is
  // asked for anything.
  EXPECT_EQ(brain_thinking::update_memories(malformed, "【更新记忆:x】甲【/更新记忆】【更新记忆:1】 【/更新记忆】"), 0u);
  EXPECT_EQ(malformed.listings, 0) << "no well-formed tag, no read";

  RecordingTagStore failing;
  // When the listing fails, the whole pass ends with 0 and no output. One listing for three tags
  // shows that the read is not tried again at the next tag.
  failing.listing_error = "database is locked";
  testing::internal::CaptureStderr();
  EXPECT_EQ(brain_thinking::update_memories(failing, tags), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(failing.listings, 1);
  EXPECT_TRUE(failing.updates.empty());
}

TEST_F(TagTest, TodosByBodyLength) {
  const struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> stored;
  } cases[] = {
      {"3 bytes", "abc", std::nullopt},
      {"4 bytes", "abcd", "abcd"},
      {"one CJK character is 3 bytes", "学", std::nullopt},
      {"blanks around do not count", "  abc \u3000", std::nullopt},
      {"199 bytes", repeat("研", 66) + "x", repeat("研", 66) + "x"},
      {"200 bytes", repeat("研", 66) + "xy", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(f.db->execute_raw("DELETE FROM brain_todos"));
    testing::internal::CaptureStderr();
    const std::size_t n = f.thinker().extract_and_create_todos_from_tags("【待办】" + c.body + "【/待办】");
    const std::string err = testing::internal::GetCapturedStderr();
    const Json got = f.rows("SELECT title, priority, status, source, todo_type, description FROM brain_todos");
    EXPECT_EQ(n, c.stored ? 1u : 0u);
    // Stops here on a mismatch, because got[0] is read below.
    ASSERT_EQ(got.size(), n);
    if (!c.stored) continue;
    EXPECT_EQ(got[0], (Json{{"title", *c.stored}, {"priority", 5}, {"status", "pending"}, {"source", "ai_learning"},
                            {"todo_type", "research"}, {"description", nullptr}}));
    EXPECT_EQ(lines_with(err, "[BrainThinker]"),
              std::vector<std::string>{"[BrainThinker] Created todo from learning: " + *c.stored});
  }
}

TEST_F(TagTest, AFailedWriteInTheMiddleKeepsWhatCameBefore) {
  // The triggers make SQLite itself refuse the rows containing 坏, so the failure takes the same
  // path as a real write error.
  ASSERT_TRUE(f.db->execute_raw(
      "CREATE TRIGGER refuse BEFORE INSERT ON brain_memories WHEN NEW.content LIKE '%坏%' "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  ASSERT_TRUE(f.db->execute_raw(
      "CREATE TRIGGER refuse_todo BEFORE INSERT ON brain_todos WHEN NEW.title LIKE '%坏%' "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  // The refused item stands between two good ones of each kind, so a pass that stopped at the
  // first error would return 1 instead of 2. Both passes read the same answer, and each takes only
  // its own tags.
  const std::string answer = memory_tag("第一条好的记忆") + memory_tag("第二条坏的记忆") + memory_tag("第三条好的记忆") +
                             "【待办】好的待办【/待办】【待办】坏的待办【/待办】【待办】又一个待办【/待办】";
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.thinker().extract_and_save_memories(answer, "x"), 2u);
  EXPECT_EQ(f.thinker().extract_and_create_todos_from_tags(answer), 2u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.rows("SELECT content FROM brain_memories ORDER BY id"),
            Json::parse(R"([{"content":"第一条好的记忆"},{"content":"第三条好的记忆"}])"));
  EXPECT_EQ(f.rows("SELECT title FROM brain_todos ORDER BY id"),
            Json::parse(R"([{"title":"好的待办"},{"title":"又一个待办"}])"));
  // Exactly one failure line is expected, and it must carry SQLite's own message.
  EXPECT_THAT(lines_with(err, "[BrainThinker] Failed to save memory: "),
              testing::ElementsAre(testing::HasSubstr("disk says no")));
  EXPECT_TRUE(lines_with(err, "[BrainThinker] Created todo from learning: 坏").empty());
  // Two ids, not three: the refused memory must not reach the vector store.
  EXPECT_EQ(f.store().get_all_ids().value().size(), 2u);
}

// Fields are split at the bar and trimmed. An entity needs a name and a type, and fields after the
// description are ignored. A relation needs three fields, which may be blank. The entity tag
// without a close marker ends the entity scan, but the relation scan still finds the tag that
// follows it.
TEST_F(TagTest, EntitiesAndRelations) {
  // An entity of another type under a relation's name is not reused.
  const int64_t tool_rust = f.db->upsert_entity("Rust", "tool", std::nullopt).value();
  const std::string answer =
      "【实体】 小明 | person | 主人的同事 | 多余 【/实体】"
      "【实体】仅有名称【/实体】"
      "【实体】空类型| 【/实体】"
      "【实体】 |person【/实体】"
      "【实体】Vantrel|spaceship【/实体】"
      "【实体】小明|person|后来的描述【/实体】"
      "【关系】小明|Rust|uses|写后端【/关系】"
      "【关系】小明|Vantrel【/关系】"
      "【关系】||【/关系】"
      "【关系】Vantrel|小红|piloted_by| |x【/关系】"
      "【实体】没有结束标记|concept"
      "【关系】小红|小明|colleague【/关系】";
  // Filled by store_entities and read by store_relations, so the entities must be stored first. In
  // the other order 小明 would be unknown and become a concept.
  brain_thinking::EntityIds ids;
  auto store = brain_thinking::database_tag_store(f.thinker());
  testing::internal::CaptureStderr();
  const std::size_t entities = brain_thinking::store_entities(*store, answer, ids);
  const std::size_t relations = brain_thinking::store_relations(*store, answer, ids);
  const std::string err = testing::internal::GetCapturedStderr();

  // Counts written tags, not distinct entities: 小明 twice and Vantrel once.
  EXPECT_EQ(entities, 3u);
  EXPECT_EQ(relations, 4u);
  const Json got = f.rows("SELECT id, name, entity_type, description, mention_count FROM memory_entities ORDER BY id");
  // Looks up by name and type together, since Rust exists under two types, and gives a JSON null
  // when there is no such row.
  const auto entity = [&](const std::string& name, const std::string& type) -> Json {
    for (const auto& e : got) {
      if (e["name"] == name && e["entity_type"] == type) return e;
    }
    return nullptr;
  };
  ASSERT_FALSE(entity("小明", "person").is_null()) << got.dump();
  EXPECT_EQ(entity("小明", "person")["description"], "后来的描述");
  EXPECT_EQ(entity("小明", "person")["mention_count"], 2);
  EXPECT_TRUE(entity("Vantrel", "spaceship")["description"].is_null()) << "types outside the prompt's list are kept";
  EXPECT_EQ(entity("Rust", "tool")["mention_count"], 1) << "the tool entity was not touched";
  EXPECT_FALSE(entity("Rust", "concept").is_null());
  EXPECT_FALSE(entity("", "concept").is_null()) << "empty names are taken as they are";
  EXPECT_FALSE(entity("小红", "concept").is_null());
  EXPECT_EQ(entity("小红", "concept")["mention_count"], 2) << "concept ids are not remembered between tags";
  EXPECT_TRUE(entity("仅有名称", "").is_null());
  EXPECT_TRUE(entity("没有结束标记", "concept").is_null());
  // The six are the Rust tool, 小明, Vantrel and the three concepts made while storing relations.
  EXPECT_EQ(got.size(), 6u) << got.dump();

  // The ids are taken from the rows, so the expected relations do not depend on how the database
  // numbers entities.
  const int64_t ming = entity("小明", "person")["id"], vantrel = entity("Vantrel", "spaceship")["id"];
  const int64_t rust = entity("Rust", "concept")["id"], empty = entity("", "concept")["id"];
  const int64_t hong = entity("小红", "concept")["id"];
  EXPECT_NE(rust, tool_rust);
  EXPECT_EQ(f.rows("SELECT source_entity_id AS s, target_entity_id AS t, relation_type AS r, description AS d, "
                 "memory_id AS m, weight AS w FROM memory_relations ORDER BY id"),
            (Json{{{"s", ming}, {"t", rust}, {"r", "uses"}, {"d", "写后端"}, {"m", nullptr}, {"w", 1.0}},
                  {{"s", empty}, {"t", empty}, {"r", ""}, {"d", nullptr}, {"m", nullptr}, {"w", 1.0}},
                  {{"s", vantrel}, {"t", hong}, {"r", "piloted_by"}, {"d", nullptr}, {"m", nullptr}, {"w", 1.0}},
                  {{"s", hong}, {"t", ming}, {"r", "colleague"}, {"d", nullptr}, {"m", nullptr}, {"w", 1.0}}}));
  // Three lines only: the concepts created for relations are not announced as entities.
  EXPECT_THAT(lines_with(err, "[BrainThinker] Entity: "),
              testing::ElementsAre("[BrainThinker] Entity: 小明 (person)", "[BrainThinker] Entity: Vantrel (spaceship)",
                                   "[BrainThinker] Entity: 小明 (person)"));
  EXPECT_THAT(lines_with(err, "[BrainThinker] Relation: "),
              testing::ElementsAre("[BrainThinker] Relation: 小明 --[uses]--> Rust",
                                   "[BrainThinker] Relation:  --[]--> ",
                                   "[BrainThinker] Relation: Vantrel --[piloted_by]--> 小红",
                                   "[BrainThinker] Relation: 小红 --[colleague]--> 小明"));
}

// The first relation is dropped because its source cannot be stored, the second because the
// relation itself is refused, and the third is written. Each failure costs only its own tag.
TEST(TagPasses, EntityAndRelationWriteFailuresAreReportedAndSkipped) {
  RecordingTagStore store;
  // The hook gets the kind of write and its text, and a returned string becomes that write's
  // error. For a relation the text is its type, here bad.
  store.failing = [](const std::string& what, const std::string& text) -> std::optional<std::string> {
    if (what == "entity" && text == "坏") return "entity refused";
    if (what == "relation" && text == "bad") return "relation refused";
    return std::nullopt;
  };
  const std::string answer =
      "【实体】坏|person【/实体】【实体】好|person【/实体】"
      "【关系】坏|乙|knows【/关系】【关系】好|好|bad【/关系】【关系】好|新|knows【/关系】";
  brain_thinking::EntityIds ids;
  testing::internal::CaptureStderr();
  EXPECT_EQ(brain_thinking::store_entities(store, answer, ids), 1u);
  EXPECT_EQ(brain_thinking::store_relations(store, answer, ids), 1u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_with(err, "[BrainThinker] Entity save err: "),
            std::vector<std::string>{"[BrainThinker] Entity save err: entity refused"});
  EXPECT_EQ(lines_with(err, "[BrainThinker] Relation save err: "),
            std::vector<std::string>{"[BrainThinker] Relation save err: relation refused"});
  // The failed source "坏" skipped its tag silently, after the target was still looked up.
  ASSERT_EQ(store.relations.size(), 1u);
  // The source must be the id remembered from the entity pass, not that of a new concept named 好.
  EXPECT_EQ(store.relations[0].source, ids.at("好"));
  std::vector<std::string> upserted;
  // The list has no 好/concept, so a remembered name is not upserted again when relations use it.
  for (const auto& e : store.entities) upserted.push_back(e.name + "/" + e.entity_type);
  EXPECT_EQ(upserted, (std::vector<std::string>{"好/person", "乙/concept", "新/concept"}));
}

}  // namespace
