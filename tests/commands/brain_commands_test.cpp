// The brain commands that are one storage operation each, through the router.
#include "fixture.h"
#include "vectordb/vectordb.h"

namespace {

using cmdtest::Fixture;
using Json = nlohmann::ordered_json;

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(BrainCommands, MemoriesByCategoryPrefixAndType) {
  Fixture f;
  EXPECT_EQ(f.call("get_distinct_memory_categories").value(), "[]");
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

  auto contents = [&](const std::string& command, const std::string& payload) {
    std::vector<std::string> out;
    for (const auto& m : f.json(command, payload)) out.push_back(m["content"]);
    return out;
  };
  EXPECT_EQ(contents("get_memories_by_category", R"({"category":"work-mail"})"), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(contents("get_memories_by_category_prefix", R"({"prefix":"work"})"), (std::vector<std::string>{"c", "b", "a"}))
      << "sub-categories only, newest first";
  EXPECT_EQ(contents("get_memories_by_type", R"({"memoryType":"fact"})"), (std::vector<std::string>{"b", "a", "d"}))
      << "most important first";
  EXPECT_EQ(keys(f.json("get_memories_by_category", R"({"category":"workout"})")[0]),
            (std::vector<std::string>{"id", "category", "content", "importance", "created_at", "event_time", "updated_at"}));
}

TEST(BrainCommands, CategoriesAndTheirTree) {
  Fixture f;
  const Json root = f.json("add_memory_category", R"({"name":"工作","icon":"💼"})");
  const Json child = f.json("add_memory_category", "{\"name\":\"会议\",\"parentId\":" + root.dump() + "}");
  ASSERT_TRUE(child.is_number_integer());
  EXPECT_EQ(f.error("add_memory_category", R"({"name":"x","parentId":99999})"), "FOREIGN KEY constraint failed");

  for (const char* payload : {"{}", R"({"parentId":null})"}) {
    const Json roots = f.json("get_category_children", payload);
    ASSERT_EQ(roots.size(), 1u) << payload;
    EXPECT_EQ(roots[0]["name"], "工作");
  }
  const Json children = f.json("get_category_children", "{\"parentId\":" + root.dump() + "}");
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0]["parent_id"], root);
  EXPECT_EQ(keys(children[0]), (std::vector<std::string>{"id", "name", "parent_id", "icon", "color", "description", "created_at"}));
  EXPECT_EQ(f.json("get_memory_categories").size(), 2u);

  const Json tree = f.json("get_memory_category_tree");
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(keys(tree[0]), (std::vector<std::string>{"id", "name", "icon", "color", "description", "memory_count",
                                                     "total_memory_count", "children"}));
  EXPECT_EQ(tree[0]["children"][0]["name"], "会议");
}

TEST(BrainCommands, InterestsWithSourceAndWeight) {
  Fixture f;
  const Json id = f.json("add_brain_interest_with_source",
                         R"({"category":"hobby","name":"摄影","level":3,"source":"ai","aiWeight":5})");
  ASSERT_TRUE(id.is_number_integer());
  EXPECT_TRUE(f.json("add_brain_interest_with_source",
                     R"({"category":"tech","name":"Go","level":1,"source":"user","aiWeight":0.75})")
                  .is_number_integer());
  EXPECT_EQ(f.json("update_interest_ai_weight", "{\"id\":" + id.dump() + ",\"weight\":2.5}"), nullptr);
  EXPECT_EQ(f.db->query_scalar("SELECT CAST(ai_weight * 10 AS INTEGER) FROM brain_interests WHERE id = " + id.dump()).value(), 25);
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
  EXPECT_EQ(f.json("add_brain_skill", R"({"name":"翻译","category":"language"})"), id.get<int64_t>() + 1);
  EXPECT_EQ(f.error("add_brain_skill", R"({"name":"总结"})"), "UNIQUE constraint failed: brain_skills.name");

  EXPECT_EQ(f.json("toggle_brain_skill", "{\"id\":" + id.dump() + ",\"enabled\":false}"), nullptr);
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
  EXPECT_EQ(f.json("get_or_create_chat_session", R"({"sessionId":"s1"})")["id"], s["id"]);
  EXPECT_EQ(f.json("update_session_summary", R"({"sessionId":"s1","summary":"聊了猫","title":"猫"})"), nullptr);
  const Json after = f.json("get_or_create_chat_session", R"({"sessionId":"s1"})");
  EXPECT_EQ(after["summary"], "聊了猫");
  EXPECT_EQ(after["is_summarized"], true);
  EXPECT_TRUE(f.json("get_unsummarized_sessions").empty());

  EXPECT_EQ(f.json("generate_mock_data"), "模拟数据生成成功");
  const int64_t messages = f.db->query_scalar("SELECT COUNT(*) FROM chat_messages").value();
  EXPECT_GT(messages, 0);
  EXPECT_EQ(f.json("generate_mock_data"), "模拟数据生成成功");
  EXPECT_EQ(f.db->query_scalar("SELECT COUNT(*) FROM chat_messages").value(), messages) << "written once";
  EXPECT_FALSE(f.json("get_unsummarized_sessions").empty());
}

TEST(BrainCommands, VectorMemoryCount) {
  Fixture f;
  ASSERT_TRUE(vectordb::init_vector_db(f.home.data_dir(), vectordb::kDimension));
  EXPECT_EQ(f.json("get_vector_memory_count"), 0);
  const std::vector<float> embedding(vectordb::kDimension, 0.25f);
  for (int64_t id : {4, 9}) ASSERT_TRUE((*vectordb::read_vector_db())->add_memory({id, "c", "fact", 1, "t"}, embedding));
  EXPECT_EQ(f.json("get_vector_memory_count"), 2);
  // A store whose file cannot be opened any more reports why.
  std::filesystem::remove(f.home.data_dir() / "vector_memories.db");
  std::filesystem::create_directories(f.home.data_dir() / "vector_memories.db");
  EXPECT_TRUE(f.error("get_vector_memory_count").starts_with("Failed to open database: "));
}

}  // namespace
