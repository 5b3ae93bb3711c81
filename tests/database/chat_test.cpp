// Chat history, the WeChat register and channels.
#include <nlohmann/json.hpp>
#include <thread>

#include "db_test_util.h"

namespace {

using database::ChannelInput;
using database::Database;
using dbtest::Fresh;
using dbtest::ids_of;
using dbtest::must;

// Messages of two sessions are interleaved, so the ids of "s" have gaps. A read that cut to the
// limit before filtering by session would return too few rows.
TEST(ChatMessages, LastMessagesOldestFirst) {
  Fresh f;
  // Fresh only records a failed open and leaves db null, so the test has to stop here before
  // dereferencing it.
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(must(db.add_chat_message("s", i % 2 ? "assistant" : "user", "m" + std::to_string(i))));
    must(db.add_chat_message("other", "user", "noise"));
  }
  struct Case {
    std::optional<int64_t> limit;
    std::vector<int64_t> expected;
  };
  // A limit picks from the newest end but the rows come back in ascending order: 2 of five gives
  // ids[3], ids[4]. Zero gives nothing, while a negative limit or one beyond the row count gives
  // all five.
  const Case cases[] = {
      {2, {ids[3], ids[4]}},
      {std::nullopt, ids},
      {0, {}},
      {-1, ids},
      {5000, ids},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids_of(must(db.get_chat_messages("s", c.limit))), c.expected)
        << "limit " << c.limit.value_or(-99);
  }
  // The newest of five is i = 4; 4 % 2 is 0, hence the role "user" with the content "m4".
  auto first = must(db.get_chat_messages("s", 1));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].session_id, "s");
  EXPECT_EQ(first[0].role, "user");
  EXPECT_EQ(first[0].content, "m4");
  dbtest::expect_now_stamp(first[0].created_at);

  EXPECT_TRUE(must(db.get_chat_messages("nobody", std::nullopt)).empty());
  // Clearing an unknown session, like deleting an unknown id below, counts as success: must would
  // record a failure for an error status.
  must(db.clear_chat_messages("nobody"));
  must(db.delete_chat_message(ids[0]));
  must(db.delete_chat_message(987654));
  EXPECT_EQ(ids_of(must(db.get_chat_messages("s", std::nullopt))),
            (std::vector<int64_t>{ids[1], ids[2], ids[3], ids[4]}));
  must(db.clear_chat_messages("s"));
  EXPECT_TRUE(must(db.get_chat_messages("s", std::nullopt)).empty());
  EXPECT_EQ(must(db.get_chat_messages("other", std::nullopt)).size(), 5u) << "other sessions stay";
}

TEST(ChatMessages, DefaultLimitIsTheNewestHundred) {
  Fresh f;
  ASSERT_TRUE(f.db);
  // Raw SQL fixes the ids at 1 to 130 and gives each row the same created_at, so the stamps cannot
  // decide which rows are newest. The newest hundred are then 31 to 130.
  must(f.db->execute_raw(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 130) "
      "INSERT INTO chat_messages (id, session_id, role, content, created_at) "
      "SELECT i, 'default', 'user', 'm' || i, 't' FROM n"));
  auto rows = must(f.db->get_chat_messages("default", std::nullopt));
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows.front().id, 31);
  EXPECT_EQ(rows.back().id, 130);
  // The ordered JSON type keeps the keys in insertion order, which lets the dump be compared as
  // one exact string.
  core::OrderedJson j = rows.front();
  EXPECT_EQ(j.dump(),
            R"({"id":31,"session_id":"default","role":"user","content":"m31","created_at":"t"})");

  // One unreadable row fails the whole read (a text column keeps a blob as one).
  must(f.db->execute_raw("UPDATE chat_messages SET role = x'05' WHERE id = 120"));
  // Row 120 lies within the default window of 31 to 130, so this read does reach the blob.
  auto bad = f.db->get_chat_messages("default", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid column type Blob at index: 2, name: role");
}

// These values must stay stable: the register stores the hash and compares nothing else, so a
// changed algorithm would make texts already marked look new.
TEST(ShortHash, KnownValues) {
  // Reference values computed by an independent SipHash-1-3 implementation.
  struct Case {
    std::string text;
    const char* hash;
  };
  const Case cases[] = {
      {"abc", "ef09e0f4895a251d"},
      {"", "30406ea523c53def"},
      {"1234567", "b9a4f30e757fe044"},   // the marker byte completes one word
      {"12345678", "40cc4e544a5af2cd"},  // the marker byte starts a new word
      {"hello world, 你好", "f7ea7f91da3c8052"},
      {std::string(40, 'x'), "1918f905a5ace1c8"},
      {"msg15", "f42e529962cbf7b"},  // 15 digits: no leading zero
  };
  for (const auto& c : cases) EXPECT_EQ(Database::hash_content(c.text), c.hash) << c.text;
}

TEST(WechatRegister, MarkCheckClear) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  const std::string text = "老板：明天开会";
  EXPECT_FALSE(must(db.is_wechat_message_processed(text)));
  must(db.mark_wechat_message_processed(text));
  EXPECT_TRUE(must(db.is_wechat_message_processed(text)));
  // The text is hashed exactly as given, without trimming, so one trailing space makes it a
  // different message.
  EXPECT_FALSE(must(db.is_wechat_message_processed(text + " ")));
  const auto first = f.cli("SELECT content_hash, content, processed_at FROM processed_wechat_messages;");
  // Lets the clock move on, so that a second mark that rewrote processed_at would show as a
  // different stamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  must(db.mark_wechat_message_processed(text));
  EXPECT_EQ(f.cli("SELECT content_hash, content, processed_at FROM processed_wechat_messages;"), first)
      << "a second mark keeps the first row as it was";
  // The shell separates columns with '|', so everything before the first one is content_hash.
  EXPECT_EQ(first.substr(0, first.find('|')), Database::hash_content(text));

  // Only the hash is compared: a row with another text but this hash counts.
  must(db.clear_processed_messages());
  // Shows that the register is empty again; otherwise the last check could pass on the row marked
  // earlier.
  EXPECT_FALSE(must(db.is_wechat_message_processed(text)));
  f.cli("INSERT INTO processed_wechat_messages (content_hash, content, processed_at) VALUES ('" +
        Database::hash_content(text) + "', 'different', 't');");
  EXPECT_TRUE(must(db.is_wechat_message_processed(text)));
}

TEST(Channels, AddListStatusDelete) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  auto bare = must(db.add_channel(ChannelInput{"微信", "wechat", std::nullopt, std::nullopt}));
  // The empty description is deliberate: it must come back as an empty string, distinct from the
  // absent one of the first channel.
  auto full = must(db.add_channel(ChannelInput{"hook", "custom", R"({"mode":"webhook"})", ""}));
  auto list = must(db.get_channels());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, bare);
  EXPECT_EQ(list[1].id, full);
  EXPECT_EQ(list[0].status, "inactive");
  EXPECT_EQ(list[0].created_at, list[0].updated_at);
  dbtest::expect_now_stamp(list[0].created_at);
  EXPECT_EQ(list[1].config, R"({"mode":"webhook"})");
  EXPECT_EQ(list[1].description, std::optional<std::string>(""));

  // Absent optionals are written as null rather than dropped, so each key is present in the
  // output.
  core::OrderedJson j = list[0];
  EXPECT_EQ(j.dump(), "{\"id\":" + std::to_string(bare) +
                          ",\"name\":\"微信\",\"channel_type\":\"wechat\",\"status\":\"inactive\","
                          "\"config\":null,\"description\":null,\"created_at\":\"" +
                          list[0].created_at + "\",\"updated_at\":\"" + list[0].updated_at + "\"}");

  // Without the pause both stamps could be equal and the strict comparison of updated_at below
  // would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  must(db.update_channel_status(bare, "active"));
  // An unknown id is no error for either the update or the delete, and neither may touch the
  // existing rows.
  must(db.update_channel_status(999, "active"));
  must(db.delete_channel(999));
  auto after = must(db.get_channels());
  EXPECT_EQ(after[0].status, "active");
  EXPECT_EQ(after[0].created_at, list[0].created_at);
  EXPECT_GT(after[0].updated_at, list[0].updated_at);
  // Compares the whole row, so a status update that also changed the other channel's updated_at
  // would be caught.
  EXPECT_EQ(after[1], list[1]);
  must(db.delete_channel(bare));
  EXPECT_EQ(must(db.get_channels()).size(), 1u);
}

TEST(Channels, InputReading) {
  struct Case {
    const char* json;
    const char* error;  // null: reads
  };
  // A null config reads like a missing one and unknown keys are ignored. A config that is present
  // must be a string holding JSON text, so a bare object is refused.
  const Case cases[] = {
      {R"({"name":"a","channel_type":"wechat"})", nullptr},
      {R"({"name":"a","channel_type":"wechat","config":null,"description":"d","extra":1})", nullptr},
      {R"({"channel_type":"wechat"})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `channel_type`"},
      {R"({"name":"a","channel_type":7})", "invalid type: integer `7`, expected a string"},
      {R"({"name":"a","channel_type":"x","config":{}})", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = core::read_json_text<ChannelInput>(c.json);
    if (c.error) {
      // Has to be an ASSERT: error() may only be read when the result holds no value.
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    } else {
      // The streamed r.error() is evaluated only if the expectation fails, which is when an error
      // exists.
      EXPECT_TRUE(r) << c.json << ": " << r.error();
    }
  }
}

}  // namespace
