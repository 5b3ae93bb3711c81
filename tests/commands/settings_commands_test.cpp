// The embedding settings commands and the log commands, through the router.
#include "fixture.h"

namespace {

using cmdtest::Fixture;
using Json = nlohmann::ordered_json;

TEST(EmbeddingConfig, FreshDatabaseUsesTheMainEndpoint) {
  // The three texts are null and not empty when nothing is stored; an empty text is a value of its
  // own, as the next test shows.
  Fixture f;
  EXPECT_EQ(f.call("get_embedding_config").value(),
            R"({"use_main_config":true,"api_base_url":null,"api_key":null,"model":null})");
}

TEST(EmbeddingConfig, SaveReadBackAndMaskedKeysStayStored) {
  Fixture f;
  // 7 + 29 + 4 = 40 characters, with a recognisable beginning and end so the mask can be checked
  // from both sides.
  const std::string key = "sk-emb-" + std::string(29, 'k') + "WXYZ";  // 40 characters
  ASSERT_EQ(key.size(), 40u);
  ASSERT_EQ(f.call("save_embedding_config", Json{{"config",
                                                  {{"use_main_config", false},
                                                   {"api_base_url", "https://emb.example/v1"},
                                                   {"api_key", key},
                                                   {"model", "text-embedding-3-small"}}}}
                                                .dump())
                .value(),
            "null");
  const Json got = f.json("get_embedding_config");
  // This mask shows the first seven and the last four characters, unlike the search key's, which
  // shows only the end.
  EXPECT_EQ(got.dump(), R"({"use_main_config":false,"api_base_url":"https://emb.example/v1","api_key":"sk-emb-...WXYZ","model":"text-embedding-3-small"})");

  // The form saved back unchanged keeps the stored key.
  f.json("save_embedding_config", Json{{"config", got}}.dump());
  // The form sent back "sk-emb-...WXYZ". It must be recognised as a mask, or it would replace the
  // real key.
  EXPECT_EQ(f.db->get_config_value("embedding_api_key").value(), key);
  // Only the switch is written when nothing else is given.
  f.json("save_embedding_config", R"({"config":{"use_main_config":true}})");
  const Json after = f.json("get_embedding_config");
  EXPECT_EQ(after["use_main_config"], true);
  // The last save did not name the address, model or key. A missing field means "leave as it is",
  // not "clear".
  EXPECT_EQ(after["api_base_url"], "https://emb.example/v1");
  EXPECT_EQ(after["model"], "text-embedding-3-small");
  EXPECT_EQ(f.db->get_config_value("embedding_api_key").value(), key);
  // An empty text is stored as given; a short key is shown as "..." alone.
  f.json("save_embedding_config", R"({"config":{"use_main_config":false,"api_key":"short","model":""}})");
  // "short" has five characters and shows none of them, so a short key does not give itself away
  // through its mask.
  EXPECT_EQ(f.json("get_embedding_config")["api_key"], "...");
  // The empty model replaced the stored one and reads back as "", not as null.
  EXPECT_EQ(f.json("get_embedding_config")["model"], "");
}

TEST(EmbeddingConfig, SwitchReadsTrueOnlyForExactlyTrue) {
  Fixture f;
  const std::pair<const char*, bool> cases[] = {{"true", true}, {"TRUE", false}, {"1", false}, {"", false}, {"false", false}};
  for (const auto& [stored, expected] : cases) {
    // Written straight to the database, because the save command accepts only a boolean and could
    // not store texts such as "TRUE" or "1".
    ASSERT_TRUE(f.db->set_config("embedding_use_main_config", stored));
    EXPECT_EQ(f.json("get_embedding_config")["use_main_config"], expected) << stored;
  }
}

TEST(EmbeddingConfig, BadArgumentsStoreNothing) {
  Fixture f;
  struct Case {
    const char* payload;
    const char* reason;
  };
  // Several payloads mix good and bad parts: the third has a usable key but no switch, the fifth a
  // valid switch but a number for the model. A save that wrote field by field would leave
  // something behind.
  const Case cases[] = {
      {R"({})", "command save_embedding_config missing required key config"},
      {R"({"config":"x"})", "invalid type: string \"x\", expected struct EmbeddingConfigInput"},
      {R"({"config":{"api_key":"sk-1234567890123456789"}})", "missing field `use_main_config`"},
      {R"({"config":{"use_main_config":"true"}})", "invalid type: string \"true\", expected a boolean"},
      {R"({"config":{"use_main_config":true,"model":7}})", "invalid type: integer `7`, expected a string"},
      {R"({"config":{"use_main_config":true,"use_main_config":false}})", "duplicate field `use_main_config`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.error("save_embedding_config", c.payload),
              std::string("invalid args `config` for command `save_embedding_config`: ") + c.reason)
        << c.payload;
  }
  // nullopt inside a successful read means that no row was written, not even from the valid parts
  // of the refused payloads.
  EXPECT_EQ(f.db->get_config_value("embedding_use_main_config").value(), std::nullopt);
  EXPECT_EQ(f.db->get_config_value("embedding_api_key").value(), std::nullopt);
}

TEST(LogCommands, AddListFilterAndClear) {
  Fixture f;
  // Starts from an empty log, so the id lists below hold only the three rows added here.
  ASSERT_TRUE(f.db->clear_logs());
  const Json a = f.json("add_log", R"({"level":"info","source":"agent","message":"one"})");
  const Json b = f.json("add_log", R"({"level":"warn","source":"","message":"two"})");
  const Json c = f.json("add_log", R"({"level":"notice","source":"custom","message":"三"})");
  ASSERT_TRUE(a.is_number_integer());
  // The ids follow each other directly, so nothing else wrote a log row between the two calls.
  EXPECT_EQ(b.get<int64_t>(), a.get<int64_t>() + 1);

  // Ids in the order of the answer, so one comparison covers both which rows were chosen and how
  // they are sorted.
  auto ids = [&](const std::string& payload) {
    std::vector<int64_t> out;
    for (const auto& e : f.json("get_logs", payload)) out.push_back(e["id"].get<int64_t>());
    return out;
  };
  const int64_t ia = a, ib = b, ic = c;
  struct Case {
    const char* payload;
    std::vector<int64_t> ids;
  };
  // Newest first, so limit 1 with offset 1 skips `ic` and gives `ib`. A negative limit means no
  // limit and a negative offset counts as 0, while a limit of 0 gives nothing. The level is
  // compared exactly: "WARN" doesn't find "warn".
  const Case cases[] = {
      {"{}", {ic, ib, ia}},
      {R"({"limit":null,"level":null,"offset":null})", {ic, ib, ia}},
      {R"({"level":"warn"})", {ib}},
      {R"({"level":"WARN"})", {}},
      {R"({"level":"notice"})", {ic}},
      {R"({"limit":1,"offset":1})", {ib}},
      {R"({"offset":10})", {}},
      {R"({"limit":-1,"offset":-5})", {ic, ib, ia}},
      {R"({"limit":0})", {}},
  };
  for (const auto& k : cases) EXPECT_EQ(ids(k.payload), k.ids) << k.payload;

  // A limit of 1 leaves the newest row, the third one added. Its level "notice" is stored as
  // given.
  const Json row = f.json("get_logs", R"({"limit":1})")[0];
  EXPECT_EQ(row["level"], "notice");
  EXPECT_EQ(row["source"], "custom");
  EXPECT_EQ(row["message"], "三");
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "level", "source", "message", "created_at"}));

  EXPECT_EQ(f.call("clear_logs").value(), "null");
  EXPECT_TRUE(f.json("get_logs").empty());
}

TEST(LogCommands, DatabaseFailuresCarryTheirPrefix) {
  Fixture f;
  // With the table gone, each of the three commands fails with the same database text, so only the
  // prefix tells which one it was.
  ASSERT_TRUE(f.db->execute_raw("DROP TABLE logs"));
  EXPECT_EQ(f.error("get_logs"), "Failed to get logs: no such table: logs");
  EXPECT_EQ(f.error("add_log", R"({"level":"info","source":"s","message":"m"})"),
            "Failed to add log: no such table: logs");
  EXPECT_EQ(f.error("clear_logs"), "Failed to clear logs: no such table: logs");
}

}  // namespace
