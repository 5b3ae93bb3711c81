// Stored chat commands: the "default" session, the 100-row window, and the
// error texts.
#include "fixture.h"

#include "core/time.h"

namespace {

using cmdtest::Fixture;
using Json = nlohmann::ordered_json;

// Calls the stored chat commands by name through the fixture's router, so one call covers argument
// parsing, the database and the reply JSON. Each test builds its own Fixture, so rows left by one
// test never show up in another. Replies are held as ordered JSON, which lets a test compare key
// order too. The helper here reduces a listed reply to its row ids, so that a window of messages
// can be compared as a plain vector, order included.
std::vector<int64_t> ids(const Json& rows) {
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r["id"]);
  return out;
}

TEST(StoredChat, SendReturnsTheStoredRecord) {
  Fixture f;
  const Json sent = f.json("send_chat_message", R"({"role":"user","content":"你好"})");
  // Ordered JSON iterates keys as they arrived, so the comparison below fixes the field order as
  // well as the names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : sent.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "role", "content", "created_at"}));
  EXPECT_EQ(sent["session_id"], "default");
  EXPECT_EQ(sent["role"], "user");
  EXPECT_EQ(sent["content"], "你好");
  std::string at = sent["created_at"];
  // The offset must be spelled out as +00:00, so a time ending in Z would fail even though it
  // means the same.
  EXPECT_TRUE(at.ends_with("+00:00")) << at;
  EXPECT_TRUE(core::parse_rfc3339(at).has_value()) << at;

  const Json listed = f.json("get_chat_messages");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.back()["id"], sent["id"]);
  EXPECT_EQ(listed.back()["content"], "你好");
  // Role and content are not checked.
  EXPECT_EQ(f.json("send_chat_message", R"({"sessionId":null,"role":"","content":""})")["session_id"], "default");
}

TEST(StoredChat, SessionsAreSeparateAndDefaultWhenAbsent) {
  Fixture f;
  f.json("send_chat_message", R"({"sessionId":"s1","role":"user","content":"a"})");
  f.json("send_chat_message", R"({"role":"assistant","content":"b"})");
  EXPECT_EQ(f.json("get_chat_messages", R"({"sessionId":"s1"})").size(), 1u);
  EXPECT_EQ(f.json("get_chat_messages", R"({"sessionId":"default"})")[0]["content"], "b");
  EXPECT_TRUE(f.json("get_chat_messages", R"({"sessionId":"nobody"})").empty());

  // Without a sessionId the clear touches only "default"; the row in "s1" survives it.
  EXPECT_EQ(f.json("clear_chat_messages"), nullptr);
  EXPECT_TRUE(f.json("get_chat_messages").empty());
  EXPECT_EQ(f.json("get_chat_messages", R"({"sessionId":"s1"})").size(), 1u) << "other sessions stay";
  // Clearing a session that has no rows answers null like any other clear, not an error.
  EXPECT_EQ(f.json("clear_chat_messages", R"({"sessionId":"nobody"})"), nullptr);
}

TEST(StoredChat, LimitWindow) {
  Fixture f;
  std::vector<int64_t> all;
  // 150 rows are 50 more than the default window of 100, so a default listing starts at index 50.
  for (int k = 0; k < 150; ++k) {
    all.push_back(f.json("send_chat_message", R"({"role":"user","content":")" + std::to_string(k) + "\"}")["id"]);
  }
  // The window keeps the newest rows but lists them oldest first: a limit of 3 gives indexes 147,
  // 148 and 149. A null limit acts like an absent one, 0 gives an empty list and -1 lifts the
  // limit.
  struct Case {
    std::string payload;
    std::vector<int64_t> expected;
  } cases[] = {
      {"{}", {all.begin() + 50, all.end()}},
      {R"({"limit":null})", {all.begin() + 50, all.end()}},
      {R"({"limit":3})", {all.end() - 3, all.end()}},
      {R"({"limit":0})", {}},
      {R"({"limit":-1})", all},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(f.json("get_chat_messages", c.payload)), c.expected) << c.payload;
  EXPECT_EQ(f.error("get_chat_messages", R"({"limit":"3"})"),
            "invalid args `limit` for command `get_chat_messages`: invalid type: string \"3\", expected i64");
}

TEST(StoredChat, StorageErrorsArePrefixed) {
  Fixture f;
  // With the table gone each command fails on the same database message, so only the prefix tells
  // them apart.
  ASSERT_TRUE(f.db->execute_raw("DROP TABLE chat_messages"));
  struct Case {
    const char* command;
    const char* payload;
    const char* prefix;
  } cases[] = {
      {"send_chat_message", R"({"role":"user","content":"x"})", "Failed to add message: "},
      {"get_chat_messages", "{}", "Failed to get messages: "},
      {"clear_chat_messages", "{}", "Failed to clear messages: "},
      {"delete_chat_message", R"({"id":1})", "Failed to delete message: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.error(c.command, c.payload), std::string(c.prefix) + "no such table: chat_messages") << c.command;
  }
}

TEST(StoredChat, RequiredKeys) {
  Fixture f;
  EXPECT_EQ(f.error("send_chat_message", R"({"content":"x"})"),
            "invalid args `role` for command `send_chat_message`: command send_chat_message missing required key role");
  EXPECT_EQ(f.error("send_chat_message", R"({"role":"user","content":5})"),
            "invalid args `content` for command `send_chat_message`: invalid type: integer `5`, expected a string");
}

}  // namespace
