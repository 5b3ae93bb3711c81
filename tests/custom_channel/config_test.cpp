// The custom channel's settings: reading them (as text and as a parsed
// argument), their written form, storage, and the path lookup.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "custom_channel/custom_channel.h"
#include "database/database.h"
#include "support/temp_home.h"

namespace {

using custom_channel::ChannelMode;
using custom_channel::CustomChannelConfig;

// Sets the two required fields and leaves the other nine unset. The tables use it as the expected
// result wherever optional keys are missing or null.
CustomChannelConfig minimal(ChannelMode mode = ChannelMode::http_webhook) {
  CustomChannelConfig c;
  c.name = "n";
  c.mode = mode;
  return c;
}

// Fills all eleven fields. Its values must stay in step with kFullText, which is the same
// configuration written out by hand.
CustomChannelConfig full() {
  CustomChannelConfig c;
  c.name = "我的通道";
  c.mode = ChannelMode::http_polling;
  c.ws_url = "ws://127.0.0.1:1/ws";
  c.poll_url = "http://127.0.0.1:1/poll";
  c.reply_url = "http://127.0.0.1:1/reply";
  // The largest 64-bit value, as 65535 below is the largest port. A reader or writer that went
  // through a double would round it to 18446744073709551616 and fail the comparison.
  c.poll_interval_secs = 18446744073709551615ull;
  c.webhook_port = 65535;
  c.auth_header = "Bearer 令牌";
  c.message_field = "data.text";
  c.user_id_field = "from.id";
  c.reply_field = "answer";
  return c;
}

// full() as it is stored, byte for byte: field order, compact, the
// non-ASCII text as it is.
const std::string kFullText =
    R"({"name":"我的通道","mode":"http_polling","ws_url":"ws://127.0.0.1:1/ws","poll_url":"http://127.0.0.1:1/poll",)"
    R"("reply_url":"http://127.0.0.1:1/reply","poll_interval_secs":18446744073709551615,"webhook_port":65535,)"
    R"("auth_header":"Bearer 令牌","message_field":"data.text","user_id_field":"from.id","reply_field":"answer"})";

// The same text through both readers: the stored text parsed by the
// module, and the parsed command argument the adaptor hands over.
Result<CustomChannelConfig> read_both(const std::string& text) {
  auto from_text = custom_channel::read_config_text(text);
  auto doc = core::parse_json(text);
  // Text that is not JSON never gets as far as the second reader, so all that can be checked is
  // that the text reader refuses it as well.
  if (!doc) {
    EXPECT_FALSE(from_text) << text;
    return from_text;
  }
  auto from_value = core::JsonReader::value<CustomChannelConfig>(*doc->value, "", &*doc);
  // The two readers must agree on success, on the value and on the exact error text. The result of
  // one then stands for both, and the tables check it only once.
  EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
  if (from_text && from_value) {
    EXPECT_EQ(*from_text, *from_value) << text;
  } else if (!from_text && !from_value) {
    EXPECT_EQ(from_text.error(), from_value.error()) << text;
  }
  return from_text;
}

TEST(CustomChannelConfig, ReadingTable) {
  CustomChannelConfig empty_auth = minimal(ChannelMode::websocket);
  empty_auth.auth_header = "";
  // Port 0 is a value of its own and must not be confused with an unset port.
  CustomChannelConfig port_zero = minimal();
  port_zero.webhook_port = 0;

  struct Case {
    const char* what;
    std::string text;
    std::optional<CustomChannelConfig> want;  // none: the read fails with `error`
    std::string error;
  };
  // The errors separate two faults: a number of the right kind but out of range, such as port
  // 65536 or interval -1, is an invalid value, while text or 1.5 is an invalid type. Null counts
  // as absent only for optional fields, so a null name fails. A repeated key is refused even when
  // its second value is null.
  const Case cases[] = {
      {"only name and mode", R"({"mode":"http_webhook","name":"n"})", minimal(), ""},
      {"all eleven", kFullText, full(), ""},
      {"null is absent",
       R"({"name":"n","mode":"http_webhook","ws_url":null,"poll_url":null,"reply_url":null,"poll_interval_secs":null,)"
       R"("webhook_port":null,"auth_header":null,"message_field":null,"user_id_field":null,"reply_field":null})",
       minimal(), ""},
      {"an empty text is kept", R"({"name":"n","mode":"websocket","auth_header":""})", empty_auth, ""},
      {"an unknown key is ignored", R"({"name":"n","mode":"http_webhook","extra":{"deep":[1,2]},"Name":5})", minimal(), ""},
      {"port 0", R"({"name":"n","mode":"http_webhook","webhook_port":0})", port_zero, ""},
      {"mode in capitals", R"({"name":"n","mode":"WebSocket"})", std::nullopt,
       "unknown variant `WebSocket`, expected one of `websocket`, `http_polling`, `http_webhook`"},
      {"mode by another word", R"({"name":"n","mode":"webhook"})", std::nullopt,
       "unknown variant `webhook`, expected one of `websocket`, `http_polling`, `http_webhook`"},
      {"mode as a number", R"({"name":"n","mode":1})", std::nullopt,
       "invalid type: integer `1`, expected one of `websocket`, `http_polling`, `http_webhook`"},
      {"port 65536", R"({"name":"n","mode":"http_webhook","webhook_port":65536})", std::nullopt,
       "invalid value: integer `65536`, expected u16"},
      {"port as text", R"({"name":"n","mode":"http_webhook","webhook_port":"9800"})", std::nullopt,
       "invalid type: string \"9800\", expected u16"},
      {"interval -1", R"({"name":"n","mode":"http_polling","poll_interval_secs":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {"interval 1.5", R"({"name":"n","mode":"http_polling","poll_interval_secs":1.5})", std::nullopt,
       "invalid type: floating point `1.5`, expected u64"},
      {"a URL that is not text", R"({"name":"n","mode":"websocket","ws_url":["ws://x"]})", std::nullopt,
       "invalid type: sequence, expected a string"},
      {"no mode", R"({"name":"n"})", std::nullopt, "missing field `mode`"},
      {"no name", R"({"mode":"websocket"})", std::nullopt, "missing field `name`"},
      {"a null name", R"({"name":null,"mode":"websocket"})", std::nullopt, "invalid type: null, expected a string"},
      {"a duplicate key", R"({"name":"a","mode":"websocket","name":"b"})", std::nullopt, "duplicate field `name`"},
      {"a duplicate optional key", R"({"name":"a","mode":"websocket","auth_header":"x","auth_header":null})",
       std::nullopt, "duplicate field `auth_header`"},
      {"an array", R"([{"name":"n","mode":"websocket"}])", std::nullopt,
       "invalid type: sequence, expected struct CustomChannelConfig"},
      {"a string", R"("websocket")", std::nullopt, "invalid type: string \"websocket\", expected struct CustomChannelConfig"},
  };
  for (const auto& c : cases) {
    // The trace names the case in every failure below, including those raised inside read_both.
    SCOPED_TRACE(c.what);
    auto r = read_both(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(CustomChannelConfig, WrittenFormByteForByte) {
  // The comparison is on bytes and not on parsed JSON, so a changed field order, added spaces or
  // escaped non-ASCII text would fail here.
  EXPECT_EQ(custom_channel::write_config_text(full()).value(), kFullText);
  // Unset fields are written as null and not left out, so the stored text always names all eleven
  // keys.
  EXPECT_EQ(custom_channel::write_config_text(minimal()).value(),
            R"({"name":"n","mode":"http_webhook","ws_url":null,"poll_url":null,"reply_url":null,)"
            R"("poll_interval_secs":null,"webhook_port":null,"auth_header":null,"message_field":null,)"
            R"("user_id_field":null,"reply_field":null})");
  CustomChannelConfig quoted = minimal(ChannelMode::websocket);
  // A quote, a backslash and a newline each need escaping in JSON; the expected text below shows
  // all three in their two-character form.
  quoted.name = "a\"b\\c\n";
  quoted.auth_header = "";
  EXPECT_EQ(custom_channel::write_config_text(quoted).value(),
            R"({"name":"a\"b\\c\n","mode":"websocket","ws_url":null,"poll_url":null,"reply_url":null,)"
            R"("poll_interval_secs":null,"webhook_port":null,"auth_header":"","message_field":null,)"
            R"("user_id_field":null,"reply_field":null})");
  // Writing and then reading must give back an equal configuration. This also covers the nulls
  // written for unset fields, which have to come back as unset.
  for (const auto& c : {full(), minimal(), quoted}) {
    EXPECT_EQ(custom_channel::read_config_text(custom_channel::write_config_text(c).value()).value(), c);
  }
}

TEST(ChannelMode, NamesAndLabels) {
  // Each mode has two names: the one in the JSON, which the reader accepts only in exactly this
  // spelling, and the label for display. "WebSocket" is a valid label but is refused as a stored
  // mode.
  const std::tuple<ChannelMode, std::string_view, std::string_view> cases[] = {
      {ChannelMode::websocket, "websocket", "WebSocket"},
      {ChannelMode::http_polling, "http_polling", "HTTP 轮询"},
      {ChannelMode::http_webhook, "http_webhook", "HTTP Webhook"},
  };
  for (const auto& [mode, json, shown] : cases) {
    EXPECT_EQ(custom_channel::to_string(mode), json);
    EXPECT_EQ(custom_channel::label(mode), shown);
  }
}

class StoredConfig : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  // Used by SetUp and again in the middle of a test to reopen. The old handle is dropped first, so
  // this fixture does not hold two at once. It must return void, because ASSERT_TRUE leaves the
  // function with a plain return.
  void open() {
    db.reset();
    auto opened = database::Database::open();
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
  }
  // Declared before db on purpose: members are destroyed in reverse order, so the database handle
  // is released before the temporary home goes away.
  testing_support::TempHome home;
  std::shared_ptr<database::Database> db;
};

TEST_F(StoredConfig, SavedConfigLoadsBackAndIsStoredSealed) {
  // The short configuration is saved first and the full one over it, so the second load shows that
  // no unset field of the first survives.
  ASSERT_TRUE(custom_channel::save_config(db, minimal()));
  EXPECT_EQ(custom_channel::load_config(db), minimal());
  ASSERT_TRUE(custom_channel::save_config(db, full()));
  EXPECT_EQ(custom_channel::load_config(db), full()) << "the later value replaces the earlier";
  EXPECT_EQ(db->get_config_value(custom_channel::kConfigKey).value(), kFullText);
}

TEST_F(StoredConfig, UnusableStoredTextsLoadAsNone) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;  // none: no row
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt},
      {"an empty text", ""},
      {"not JSON", "{name: n"},
      {"no mode", R"({"name":"n"})"},
      {"a bad mode", R"({"name":"n","mode":"WebSocket"})"},
      {"a duplicate key", R"({"name":"n","mode":"websocket","mode":"websocket"})"},
      {"not an object", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The table is emptied before each case, so a row from the case before cannot be what is
    // loaded, and the case without a row really has none.
    ASSERT_TRUE(db->execute_raw("DELETE FROM app_config"));
    if (c.stored) {
      // Written straight to the database, since save_config takes a configuration and could not
      // produce these broken texts.
      ASSERT_TRUE(db->set_config(custom_channel::kConfigKey, *c.stored));
    }
    EXPECT_EQ(custom_channel::load_config(db), std::nullopt);
  }
}

TEST_F(StoredConfig, AValueSealedWithALostKeyLoadsAsNone) {
  ASSERT_TRUE(custom_channel::save_config(db, full()));
  // Another valid key: the sealed value is there but cannot be opened.
  std::ofstream(home.config_dir() / "secret.key", std::ios::binary | std::ios::trunc) << std::string(32, 'Z');
  // The key file was replaced behind the open database, so the database is opened again to work
  // with the new key. The temporary stream has already been flushed and closed at the end of its
  // statement.
  open();
  // Makes sure that the row exists and is reported as unreadable. Without this check, a value that
  // was simply missing would also load as none and the test would prove nothing about the key.
  ASSERT_TRUE(db->get_secret_config_value(custom_channel::kConfigKey).value().unreadable);
  EXPECT_EQ(custom_channel::load_config(db), std::nullopt);
}

TEST_F(StoredConfig, AFailedStoreAnswersTheDatabaseText) {
  // With the table gone, both directions fail, but differently: saving passes the database's error
  // on unchanged, while loading gives no configuration and no error.
  ASSERT_TRUE(db->execute_raw("DROP TABLE app_config"));
  auto s = custom_channel::save_config(db, minimal());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "no such table: app_config");
  EXPECT_EQ(custom_channel::load_config(db), std::nullopt) << "a failed read is no configuration";
}

TEST(ExtractJsonField, PathsTable) {
  // The document sets traps for the path lookup: "a.b" exists as a single key beside a nested "a",
  // and one list holds an object that an index would reach.
  const auto doc = nlohmann::json::parse(R"({
    "data": {"text": "你好", "n": 5, "b": true, "z": null, "empty": "", "list": ["a"], "": {"x": "under empty"}},
    "a.b": "dotted key",
    "a": {"": {"b": "two dots"}},
    "": "empty key",
    "list": [{"text": "in array"}],
    "top": "t"
  })");
  struct Case {
    const char* path;
    std::optional<std::string> want;
  };
  // The path is split at every dot and each segment is looked up as an object key; only text at
  // the end counts as found. "a..b" gives the segments "a", an empty one and "b", and ends at "two
  // dots". "a.b" looks for "b" directly in "a", which has no such key, so nothing is found.
  const Case cases[] = {
      {"data.text", "你好"},
      {"top", "t"},
      {"data", std::nullopt},          // an object
      {"data.n", std::nullopt},        // numbers are not turned into text
      {"data.b", std::nullopt},
      {"data.z", std::nullopt},
      {"data.list", std::nullopt},
      {"data.empty", ""},              // found, and empty
      {"data.missing", std::nullopt},
      {"data.text.more", std::nullopt},
      {"a.b", std::nullopt},           // a key with a dot is never reached
      {"a..b", "two dots"},            // the empty segment between the dots
      {"", "empty key"},               // the empty path is one empty segment
      {"data.", std::nullopt},         // "data" then "": an object
      {"data..x", "under empty"},
      {"list.0.text", std::nullopt},   // arrays are not indexed
      {"list", std::nullopt},
      {"Top", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(custom_channel::extract_json_field(doc, c.path), c.want) << c.path;

  // A root that is not an object has no keys to look up. The result is none even where the root is
  // itself the text "text" or an array containing it.
  for (const char* scalar : {"\"text\"", "5", "null", "[\"text\"]"}) {
    EXPECT_EQ(custom_channel::extract_json_field(nlohmann::json::parse(scalar), "text"), std::nullopt) << scalar;
  }
  // The trailing dot adds an empty last segment. In the table the same path ended at an object and
  // found nothing; here text is stored there, so it is returned.
  EXPECT_EQ(custom_channel::extract_json_field(nlohmann::json::parse(R"({"data":{"":"e"}})"), "data."), "e");
}

}  // namespace
