// The brain commands that are one storage operation each, through the router.
#include "fixture.h"
#include "core/time.h"
#include "vectordb/vectordb.h"

namespace {

using cmdtest::Fixture;
using Json = nlohmann::ordered_json;

// Sends the storage commands through the router on a fresh Fixture and checks the JSON answers,
// often against rows written or counted directly in the database. Earlier answers feed later
// calls: an id returned by an add command is spliced into the next payload. keys() lists an
// object's field names as they were serialized, which works because Json is the ordered variant,
// so comparing them pins the order as well as the names. Tests that use the vector store must
// first open it in the fixture's data directory, since it is kept apart from the main database.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(BrainCommands, MemoriesByCategoryPrefixAndType) {
  Fixture f;
  EXPECT_EQ(f.call("get_distinct_memory_categories").value(), "[]");
  // Written with raw SQL so that the timestamps are fixed, one second apart, and the expected
  // order does not depend on how fast the test runs.
  for (const char* sql : {
           "INSERT INTO brain_memories (category, content, importance, created_at, memory_type) VALUES ('work-meeting', 'a', 3, '2026-01-01T00:00:01+00:00', 'fact')",
           "INSERT INTO brain_memories (category, content, importance, created_at, memory_type) VALUES ('work-mail', 'b', 5, '2026-01-01T00:00:02+00:00', 'fact')",
           "INSERT INTO brain_memories (category, content, importance, created_at, memory_type) VALUES ('work-mail', 'c', 1, '2026-01-01T00:00:03+00:00', 'event')",
           "INSERT INTO brain_memories (category, content, importance, created_at, memory_type) VALUES ('workout', 'd', 2, '2026-01-01T00:00:04+00:00', 'fact')",
       }) {
    ASSERT_TRUE(f.db->execute_raw(sql)) << sql;
  }
  const Json distinct = f.json("get_distinct_memory_categories");
  ASSERT_EQ(distinct.size(), 3u);
  EXPECT_EQ(distinct[0], Json::parse(R"(["work-mail",2])")) << "largest count first, as a pair";

  // Returns the contents in answer order, so the comparisons below check the sorting as well as
  // the selection.
  auto contents = [&](const std::string& command, const std::string& payload) {
    std::vector<std::string> out;
    for (const auto& m : f.json(command, payload)) out.push_back(m["content"]);
    return out;
  };
  // The newer c comes first although b has importance 5 against 1, so importance plays no part
  // here.
  EXPECT_EQ(contents("get_memories_by_category", R"({"category":"work-mail"})"), (std::vector<std::string>{"c", "b"}));
  // The row in workout is the newest and also starts with work, yet it is left out: a hyphen has
  // to follow the prefix.
  EXPECT_EQ(contents("get_memories_by_category_prefix", R"({"prefix":"work"})"), (std::vector<std::string>{"c", "b", "a"}))
      << "sub-categories only, newest first";
  // Importance 5, 3 and 2 among the facts; c is an event and does not appear.
  EXPECT_EQ(contents("get_memories_by_type", R"({"memoryType":"fact"})"), (std::vector<std::string>{"b", "a", "d"}))
      << "most important first";
  EXPECT_EQ(keys(f.json("get_memories_by_category", R"({"category":"workout"})")[0]),
            (std::vector<std::string>{"id", "category", "content", "importance", "created_at", "event_time", "updated_at"}));
}

TEST(BrainCommands, CategoriesAndTheirTree) {
  Fixture f;
  // The answer is the new row's id as a bare number, so its dump can be pasted into later
  // payloads.
  const Json root = f.json("add_memory_category", R"({"name":"工作","icon":"💼"})");
  const Json child = f.json("add_memory_category", "{\"name\":\"会议\",\"parentId\":" + root.dump() + "}");
  ASSERT_TRUE(child.is_number_integer());
  EXPECT_EQ(f.error("add_memory_category", R"({"name":"x","parentId":99999})"), "FOREIGN KEY constraint failed");

  // A missing parentId and a null one both ask for the root categories.
  for (const char* payload : {"{}", R"({"parentId":null})"}) {
    const Json roots = f.json("get_category_children", payload);
    ASSERT_EQ(roots.size(), 1u) << payload;
    EXPECT_EQ(roots[0]["name"], "工作");
  }
  const Json children = f.json("get_category_children", "{\"parentId\":" + root.dump() + "}");
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0]["parent_id"], root);
  EXPECT_EQ(keys(children[0]), (std::vector<std::string>{"id", "name", "parent_id", "icon", "color", "description", "created_at"}));
  // The flat list holds root and child alike, while the tree below has only the root at its top
  // level.
  EXPECT_EQ(f.json("get_memory_categories").size(), 2u);

  const Json tree = f.json("get_memory_category_tree");
  ASSERT_EQ(tree.size(), 1u);
  // Tree nodes leave out parent_id, since the nesting already shows the parent, and add two memory
  // counts that the flat rows lack.
  EXPECT_EQ(keys(tree[0]), (std::vector<std::string>{"id", "name", "icon", "color", "description", "memory_count",
                                                     "total_memory_count", "children"}));
  EXPECT_EQ(tree[0]["children"][0]["name"], "会议");
}

TEST(BrainCommands, InterestsWithSourceAndWeight) {
  Fixture f;
  // The weight is given as the integer 5, which has to be accepted although the weight is a
  // fraction elsewhere.
  const Json id = f.json("add_brain_interest_with_source",
                         R"({"category":"hobby","name":"摄影","level":3,"source":"ai","aiWeight":5})");
  ASSERT_TRUE(id.is_number_integer());
  EXPECT_TRUE(f.json("add_brain_interest_with_source",
                     R"({"category":"tech","name":"Go","level":1,"source":"user","aiWeight":0.75})")
                  .is_number_integer());
  EXPECT_EQ(f.json("update_interest_ai_weight", "{\"id\":" + id.dump() + ",\"weight\":2.5}"), nullptr);
  // Scaled by ten and cast in SQL so that an integer can be compared: 2.5 becomes 25.
  EXPECT_EQ(f.db->query_scalar("SELECT CAST(ai_weight * 10 AS INTEGER) FROM brain_interests WHERE id = " + id.dump()).value(), 25);
  // 3000000000 is above the 32-bit maximum of 2147483647, so the argument is rejected and not
  // wrapped.
  EXPECT_EQ(f.error("add_brain_interest_with_source",
                    R"({"category":"c","name":"n","level":3000000000,"source":"s","aiWeight":1})"),
            "invalid args `level` for command `add_brain_interest_with_source`: invalid value: integer `3000000000`, expected i32");
}

TEST(BrainCommands, BrainSkills) {
  Fixture f;
  const Json id = f.json("add_brain_skill", R"({"name":"总结","description":null})");
  const Json skills = f.json("get_brain_skills");
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0]["category"], "general") << "an absent category";
  EXPECT_EQ(skills[0]["description"], nullptr);
  EXPECT_EQ(skills[0]["enabled"], true);
  EXPECT_EQ(keys(skills[0]), (std::vector<std::string>{"id", "name", "description", "category", "enabled", "installed_at"}));
  // The second skill takes the next id, and it gives its own category where the first fell back to
  // the default.
  EXPECT_EQ(f.json("add_brain_skill", R"({"name":"翻译","category":"language"})"), id.get<int64_t>() + 1);
  EXPECT_EQ(f.error("add_brain_skill", R"({"name":"总结"})"), "UNIQUE constraint failed: brain_skills.name");

  EXPECT_EQ(f.json("toggle_brain_skill", "{\"id\":" + id.dump() + ",\"enabled\":false}"), nullptr);
  // The toggled skill was added first but is listed second, hence index 1.
  EXPECT_EQ(f.json("get_brain_skills")[1]["enabled"], false);
  EXPECT_EQ(f.json("delete_brain_skill", "{\"id\":" + id.dump() + "}"), nullptr);
  EXPECT_EQ(f.json("get_brain_skills").size(), 1u);
}

TEST(BrainCommands, SessionsAndDemoData) {
  Fixture f;
  const Json s = f.json("get_or_create_chat_session", R"({"sessionId":"s1"})");
  EXPECT_EQ(s["session_id"], "s1");
  EXPECT_EQ(s["message_count"], 0);
  EXPECT_EQ(keys(s), (std::vector<std::string>{"id", "session_id", "title", "message_count", "is_summarized", "summary",
                                               "summary_at", "created_at", "updated_at"}));
  // The same session id returns the same row, so the command does not create a duplicate on a
  // repeated call.
  EXPECT_EQ(f.json("get_or_create_chat_session", R"({"sessionId":"s1"})")["id"], s["id"]);
  EXPECT_EQ(f.json("update_session_summary", R"({"sessionId":"s1","summary":"聊了猫","title":"猫"})"), nullptr);
  const Json after = f.json("get_or_create_chat_session", R"({"sessionId":"s1"})");
  EXPECT_EQ(after["summary"], "聊了猫");
  EXPECT_EQ(after["is_summarized"], true);
  // The only session has just been summarised, so none is left waiting.
  EXPECT_TRUE(f.json("get_unsummarized_sessions").empty());

  EXPECT_EQ(f.json("generate_mock_data"), "模拟数据生成成功");
  const int64_t messages = f.db->query_scalar("SELECT COUNT(*) FROM chat_messages").value();
  EXPECT_GT(messages, 0);
  EXPECT_EQ(f.json("generate_mock_data"), "模拟数据生成成功");
  // The second call gives the same success text but adds no messages, so the answer does not tell
  // whether anything was written.
  EXPECT_EQ(f.db->query_scalar("SELECT COUNT(*) FROM chat_messages").value(), messages) << "written once";
  EXPECT_FALSE(f.json("get_unsummarized_sessions").empty());
}

TEST(BrainCommands, VectorMemoryCount) {
  Fixture f;
  ASSERT_TRUE(vectordb::init_vector_db(f.home.data_dir(), vectordb::kDimension));
  EXPECT_EQ(f.json("get_vector_memory_count"), 0);
  // The embedding must have the dimension the store was opened with.
  const std::vector<float> embedding(vectordb::kDimension, 0.25f);
  // Ids 4 and 9 have no rows in the main database, which shows that the count comes from the
  // vector store alone.
  for (int64_t id : {4, 9}) ASSERT_TRUE((*vectordb::read_vector_db())->add_memory({id, "c", "fact", 1, "t"}, embedding));
  EXPECT_EQ(f.json("get_vector_memory_count"), 2);
  // A store whose file cannot be opened any more reports why.
  std::filesystem::remove(f.home.data_dir() / "vector_memories.db");
  // A directory at the same path cannot be opened as a database, so the next command that opens
  // the file is bound to fail.
  std::filesystem::create_directories(f.home.data_dir() / "vector_memories.db");
  EXPECT_TRUE(f.error("get_vector_memory_count").starts_with("Failed to open database: "));
}

TEST(BrainCommands, DefaultsTheCommandsFill) {
  Fixture f;
  const Json action = f.json("add_brain_action", R"({"title":"整理桌面"})");
  const Json stored = f.json("get_brain_actions")[0];
  // The creation time is not known beforehand, so it is copied from the answer; every other field,
  // defaults included, is compared with a fixed value.
  EXPECT_EQ(stored, Json::parse("{\"id\":" + action.dump() +
                                R"(,"title":"整理桌面","action_type":"manual","content":null,"related_todo_id":null,"source":null,"status":"done","created_at":)" +
                                stored["created_at"].dump() + "}"));
  f.json("add_brain_action", R"({"title":"t","actionType":"auto_think","relatedTodoId":7,"source":"auto"})");
  // Index 0 is now the action added last, and its explicit type is kept instead of the default
  // manual.
  EXPECT_EQ(f.json("get_brain_actions")[0]["action_type"], "auto_think");

  f.json("add_brain_interest", R"({"category":"tech","name":"Rust","level":2})");
  const Json interest = f.json("get_brain_interests")[0];
  EXPECT_EQ(interest["source"], "manual");
  // An interest added without source and weight gets manual and 1.0.
  EXPECT_EQ(interest["ai_weight"], 1.0);
  EXPECT_EQ(keys(interest), (std::vector<std::string>{"id", "category", "name", "level", "notes", "source", "ai_weight"}));

  f.json("add_brain_todo", R"({"title":"读书","priority":2})");
  EXPECT_EQ(f.json("get_brain_todos")[0]["todo_type"], "general");
}

TEST(BrainCommands, ClearActionsByAge) {
  const std::string old_stamp = "2000-01-01T00:00:00+00:00";
  // 48 hours old, so it lies beyond a one-day cut-off but within a three-day one.
  const std::string recent = core::format_rfc3339_utc(std::chrono::system_clock::now() - std::chrono::hours(48));
  const std::string far_future = "2999-01-01T00:00:00+00:00";
  struct Case {
    const char* payload;
    int deleted;  // -1: rejected
    std::vector<std::string> left;
  };
  // With a day count, rows older than the cut-off go: 1 day removes the old and the 48-hour stamp,
  // 3 days only the old one, and 0 leaves just the future stamp. With null or no count the table
  // is emptied, future stamp included. Even a cut-off 1000 days ahead falls far short of 2999, so
  // -1000 spares that row. Counts too large for a date are refused and nothing is deleted.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"days":1})", 2, {far_future}},
           {R"({"days":3})", 1, {far_future, recent}},
           {R"({"days":0})", 2, {far_future}},
           {R"({"days":null})", 3, {}},
           {"{}", 3, {}},
           {R"({"days":-1000})", 2, {far_future}},
           {R"({"days":1000000000000})", -1, {far_future, recent, old_stamp}},
           {R"({"days":-1000000000000})", -1, {far_future, recent, old_stamp}},
       }) {
    // A new fixture for each case, because the command deletes the rows the next case would need.
    Fixture f;
    for (const auto& stamp : {old_stamp, recent, far_future}) {
      ASSERT_TRUE(f.db->execute_raw("INSERT INTO brain_actions (title, action_type, created_at) VALUES ('a', 'manual', '" +
                                    stamp + "')"));
    }
    if (c.deleted < 0) {
      // The error repeats the number from the payload, sign included, so the expected text is
      // built from it.
      const std::string days = Json::parse(c.payload)["days"].dump();
      EXPECT_EQ(f.error("clear_brain_actions", c.payload), "Cut-off out of range: " + days + " days");
    } else {
      EXPECT_EQ(f.json("clear_brain_actions", c.payload), c.deleted) << c.payload;
    }
    std::vector<std::string> left;
    // The answer runs from the newest stamp to the oldest, and the left lists are written in that
    // order.
    for (const auto& a : f.json("get_brain_actions")) left.push_back(a["created_at"]);
    EXPECT_EQ(left, c.left) << c.payload;
    EXPECT_EQ(f.json("get_brain_actions_count"), c.left.size());
  }
}

TEST(BrainCommands, ExtractEntitiesFromMemory) {
  Fixture f;
  const int64_t memory = f.db->add_brain_memory("work", "Alice and Bob", 3).value();
  const std::string m = std::to_string(memory);
  // Counts rows directly, because the command's own answer counts processed elements and not
  // stored rows.
  auto count = [&](const char* table) { return f.db->query_scalar(std::string("SELECT COUNT(*) FROM ") + table).value(); };

  // Repeats count in the answer, a later triple of the same name takes over
  // the name, and names are matched exactly.
  EXPECT_EQ(f.json("extract_entities_from_memory",
                   "{\"memoryId\":" + m +
                       R"(,"entities":[["Alice","person","engineer"],["Alice","person",null],["Bob","person",null],["Alice","pet","cat"]],)"
                       R"("relations":[["Alice","Bob","owns",null],["Bob","Carol","knows",null],["alice","Bob","knows",null]]})"),
            "提取完成: 4 个实体, 1 条关系");
  const Json alice = f.json("get_entity_subgraph", R"({"entityName":"Alice"})");
  EXPECT_EQ(alice["entity"]["entity_type"], "person") << "the first entity of that name";
  // The person was listed twice, and the second mention raised the count instead of adding a row.
  EXPECT_EQ(alice["entity"]["mention_count"], 2);
  EXPECT_EQ(alice["entity"]["description"], "engineer") << "a null description keeps the stored one";
  EXPECT_TRUE(alice["relations"].empty()) << "the relation went to the later Alice";
  const Json pet = f.json("search_knowledge_entities", R"({"query":"Ali","limit":10})");
  ASSERT_EQ(pet.size(), 2u);
  const Json bob = f.json("get_entity_subgraph", R"({"entityName":"Bob"})");
  ASSERT_EQ(bob["relations"].size(), 1u);
  // The second search hit is the pet, and it is the source of the relation to Bob, because the
  // later Alice replaced the person under that name.
  EXPECT_EQ(bob["relations"][0][0]["source_entity_id"], pet[1]["id"]);
  EXPECT_EQ(bob["relations"][0][0]["memory_id"], memory);
  EXPECT_EQ(count("entity_memory_links"), 3) << "each entity linked once";
  EXPECT_EQ(f.json("get_entity_related_memories", "{\"entityId\":" + alice["entity"]["id"].dump() + "}")[0]["id"], memory);
  // Being named in a relation does not create an entity, and an unknown name answers null and not
  // an error.
  EXPECT_EQ(f.json("get_entity_subgraph", R"({"entityName":"Carol"})"), nullptr);

  // No entities: nothing stored, relations or not.
  EXPECT_EQ(f.json("extract_entities_from_memory",
                   "{\"memoryId\":" + m + R"(,"entities":[],"relations":[["Alice","Bob","knows",null]]})"),
            "提取完成: 0 个实体, 0 条关系");
  EXPECT_EQ(count("memory_relations"), 1);

  // A malformed element anywhere rejects the call before any write.
  for (const auto& [payload, error] : std::initializer_list<std::pair<std::string, std::string>>{
           {R"("entities":[["Dan","person",null],["Eve","person"]],"relations":[])",
            "invalid args `entities` for command `extract_entities_from_memory`: invalid length 2, expected a tuple of size 3"},
           {R"("entities":[["Dan","person",null]],"relations":[{"source":"Dan","target":"Dan","type":"self"}])",
            "invalid args `relations` for command `extract_entities_from_memory`: invalid type: map, expected a tuple of size 4"},
           {R"("entities":[["Dan","person",null]],"relations":[["Dan","Dan","self",null,null]])",
            "invalid args `relations` for command `extract_entities_from_memory`: invalid length 5, expected a tuple of size 4"},
           {R"("entities":[["Dan",null,null]],"relations":[])",
            "invalid args `entities` for command `extract_entities_from_memory`: invalid type: null, expected a string"},
       }) {
    EXPECT_EQ(f.error("extract_entities_from_memory", "{\"memoryId\":" + m + "," + payload + "}"), error);
  }
  // Still three rows: Dan was well formed and came first in several payloads, yet was not stored,
  // so parsing finishes before writing starts.
  EXPECT_EQ(count("memory_entities"), 3);

  // A memory id without a row: the entities are taken (the links are not,
  // the store refuses them quietly), and the first relation that names it
  // ends the call on the store's reference check, keeping what came before.
  EXPECT_EQ(f.json("extract_entities_from_memory", R"({"memoryId":987654,"entities":[["Dan","person",null]],"relations":[]})"),
            "提取完成: 1 个实体, 0 条关系");
  EXPECT_EQ(f.error("extract_entities_from_memory",
                    R"({"memoryId":987654,"entities":[["Fay","person",null]],"relations":[["Fay","Fay","self",null]]})"),
            "FOREIGN KEY constraint failed");
  // Three rows from before plus Dan and Fay. Fay stays although her call ended in an error, so a
  // failed call is not rolled back.
  EXPECT_EQ(count("memory_entities"), 5);
  EXPECT_EQ(count("memory_relations"), 1);
}

TEST(BrainCommands, MemoryEditsLeaveTheVectorRecordForReconciliation) {
  Fixture f;
  ASSERT_TRUE(vectordb::init_vector_db(f.home.data_dir(), vectordb::kDimension));
  const int64_t id = f.db->add_brain_memory("life", "喜欢茶", 2).value();
  const std::vector<float> embedding(vectordb::kDimension, 0.5f);
  // Gives the vector store its own copy of the text, which the later checks compare with the
  // edited row.
  ASSERT_TRUE((*vectordb::read_vector_db())->add_memory({id, "喜欢茶", "life", 2, "t"}, embedding));
  // Left without its closing brace on purpose, so that each payload below can add its own fields
  // and close the object.
  const std::string key = "{\"id\":" + std::to_string(id);

  EXPECT_EQ(f.json("update_brain_memory", key + R"(,"content":"喜欢咖啡","importance":4})"), nullptr);
  const Json listed = f.json("get_brain_memories");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["content"], "喜欢咖啡");
  EXPECT_EQ(listed[0]["importance"], 4);
  EXPECT_NE(listed[0]["updated_at"], nullptr);
  // The edit reached the main row only; the vector record still holds the old text, and code that
  // reads it has to allow for that.
  EXPECT_EQ((*vectordb::read_vector_db())->get_memory_content(id).value(), "喜欢茶");

  EXPECT_EQ(f.json("delete_brain_memory", key + "}"), nullptr);
  EXPECT_TRUE(f.json("get_brain_memories").empty());
  // Deleting the memory leaves its vector record behind as well, so this count can exceed the
  // number of memories listed.
  EXPECT_EQ(f.json("get_vector_memory_count"), 1);
  // Ids without rows change nothing.
  EXPECT_EQ(f.json("update_brain_memory", key + R"(,"content":"x","importance":1})"), nullptr);
  EXPECT_EQ(f.json("delete_brain_memory", key + "}"), nullptr);
  EXPECT_TRUE(f.json("get_brain_memories").empty());
}

}  // namespace
