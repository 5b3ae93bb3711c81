// Settings records built from the stored app_config keys.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "ai/config.h"
#include "ai/embedding.h"
#include "database/database.h"
#include "support/temp_home.h"

namespace {

using Stored = std::vector<std::pair<std::string, std::string>>;

// Stores chosen keys, runs a loader and compares the record it returns, first for the flat keys,
// then for the embedding settings and for registered models. The fixture keeps one database per
// test, and table-driven tests empty app_config between cases. The later tests show the layers in
// order: a routed model, the default model, then the flat keys, with built-in defaults for what is
// absent or unusable.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::Database::open();
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
  }
  // Writes in list order, so a later pair with the same key replaces an earlier one. A failed
  // ASSERT here returns only from this helper, not from the test.
  void store(const Stored& keys) {
    for (const auto& [k, v] : keys) ASSERT_TRUE(db->set_config(k, v)) << k;
  }
  // Empties the settings but leaves the other tables alone, so models registered before a loop
  // stay in place for all its cases.
  void clear() { ASSERT_TRUE(db->execute_raw("DELETE FROM app_config")); }

  // Declared before db, so the directory outlives the handle to the database in it.
  testing_support::TempHome home;
  std::shared_ptr<database::Database> db;
};

// Compares a whole config through its JSON form, which covers each serialised field at once and
// prints both sides readably on a mismatch.
std::string text_of(const ai::AiConfig& c) { return core::OrderedJson(c).dump(); }

TEST_F(LoaderTest, FlatAiKeys) {
  // Switches and names count only in their exact spelling. Numbers must parse as a whole: "+4096"
  // is taken, "4096 " is not. 4294967296 is one above the largest unsigned 32-bit value and leaves
  // the default instead of wrapping to 0.
  struct Case {
    const char* what;
    Stored stored;
    std::function<void(ai::AiConfig&)> expect;  // applied to the defaults
  } cases[] = {
      {"nothing stored", {}, [](ai::AiConfig&) {}},
      {"enabled only by the exact text", {{"ai_enabled", "true"}}, [](auto& c) { c.enabled = true; }},
      {"True is not true", {{"ai_enabled", "True"}}, [](auto&) {}},
      {"1 is not true", {{"ai_enabled", "1"}}, [](auto&) {}},
      {"claude format", {{"ai_api_format", "claude"}}, [](auto& c) { c.api_format = ai::ApiFormat::claude; }},
      {"Claude is openai", {{"ai_api_format", "Claude"}}, [](auto&) {}},
      {"empty texts keep the defaults",
       {{"ai_api_base_url", ""}, {"ai_model", ""}, {"ai_system_prompt", ""}},
       [](auto&) {}},
      {"texts taken",
       {{"ai_api_base_url", "http://h/v1/"}, {"ai_api_key", "sk-1"}, {"ai_model", "m"},
        {"ai_system_prompt", "p"}},
       [](auto& c) {
         // The final slash is kept; loading does not tidy the address.
         c.api_base_url = "http://h/v1/";
         c.api_key = "sk-1";
         c.model = "m";
         c.system_prompt = "p";
       }},
      {"an empty key is taken as stored", {{"ai_api_key", ""}}, [](auto& c) { c.api_key = ""; }},
      {"temperature 1", {{"ai_temperature", "1"}}, [](auto& c) { c.temperature = 1.0f; }},
      {"temperature not a number", {{"ai_temperature", "warm"}}, [](auto&) {}},
      {"max tokens with plus", {{"ai_max_tokens", "+4096"}}, [](auto& c) { c.max_tokens = 4096; }},
      {"max tokens with a blank", {{"ai_max_tokens", "4096 "}}, [](auto&) {}},
      {"max tokens negative", {{"ai_max_tokens", "-1"}}, [](auto&) {}},
      {"max tokens empty", {{"ai_max_tokens", ""}}, [](auto&) {}},
      {"max tokens too large", {{"ai_max_tokens", "4294967296"}}, [](auto&) {}},
      {"memory mode none", {{"ai_memory_mode", "none"}}, [](auto& c) { c.memory_mode = ai::MemoryMode::none; }},
      {"memory mode persistent", {{"ai_memory_mode", "persistent"}},
       [](auto& c) { c.memory_mode = ai::MemoryMode::persistent; }},
      {"Persistent is temporary", {{"ai_memory_mode", "Persistent"}, {"ai_enabled", "true"}},
       [](auto& c) { c.enabled = true; }},
      {"empty memory mode is temporary", {{"ai_memory_mode", ""}}, [](auto&) {}},
  };
  for (const auto& c : cases) {
    clear();
    store(c.stored);
    // Starts from the defaults, so a case names only what should change, and a side effect on
    // another field fails the comparison.
    ai::AiConfig expected;
    c.expect(expected);
    EXPECT_EQ(text_of(ai::load_flat_ai_config(db)), text_of(expected)) << c.what;
  }
}

TEST_F(LoaderTest, StorageFailuresLeaveTheDefaults) {
  // Stored before the table goes, so that getting the defaults shows the failed read and not
  // merely an empty table.
  store({{"ai_enabled", "true"}, {"embedding_model", "m"}});
  ASSERT_TRUE(db->execute_raw("DROP TABLE app_config"));
  EXPECT_EQ(text_of(ai::load_flat_ai_config(db)), text_of(ai::AiConfig{}));
  auto e = ai::load_embedding_config_from_db(db);
  EXPECT_EQ(e.model, "text-embedding-3-small");
  // A null handle is accepted and treated like unreadable storage.
  EXPECT_EQ(text_of(ai::load_flat_ai_config(nullptr)), text_of(ai::AiConfig{}));
}

TEST_F(LoaderTest, EmbeddingOwnOrMainEndpoint) {
  const Stored main_endpoint = {{"ai_api_base_url", "http://main/v1"}, {"ai_api_key", "sk-main"}};
  const Stored own_endpoint = {{"embedding_api_base_url", "http://own/v1"}, {"embedding_api_key", "sk-own"}};
  // Puts both endpoints in the store and the case's own keys last, so that those win. With both
  // present, the returned address shows which endpoint was chosen.
  auto with = [&](Stored extra) {
    Stored all = main_endpoint;
    all.insert(all.end(), own_endpoint.begin(), own_endpoint.end());
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  // Only the exact text "false" selects the embedding's own endpoint. Once the choice is made, the
  // other endpoint is not used to fill gaps: empty own values lead to the public defaults although
  // main values exist, and an empty main key stays empty although an own key is stored.
  struct Case {
    const char* what;
    Stored stored;
    std::string url, key, model;
  } cases[] = {
      {"nothing stored", {}, "https://api.openai.com/v1", "", "text-embedding-3-small"},
      {"own endpoint", with({{"embedding_use_main_config", "false"}}), "http://own/v1", "sk-own",
       "text-embedding-3-small"},
      {"False means the main endpoint", with({{"embedding_use_main_config", "False"}}), "http://main/v1",
       "sk-main", "text-embedding-3-small"},
      {"0 means the main endpoint", with({{"embedding_use_main_config", "0"}}), "http://main/v1",
       "sk-main", "text-embedding-3-small"},
      {"absent switch means the main endpoint", with({}), "http://main/v1", "sk-main",
       "text-embedding-3-small"},
      {"own endpoint with empty values keeps the public defaults",
       {{"embedding_use_main_config", "false"}, {"embedding_api_base_url", ""}, {"embedding_api_key", ""},
        {"ai_api_base_url", "http://main/v1"}, {"ai_api_key", "sk-main"}},
       "https://api.openai.com/v1", "", "text-embedding-3-small"},
      {"main endpoint with an empty key",
       {{"embedding_use_main_config", "true"}, {"ai_api_key", ""}, {"embedding_api_key", "sk-own"}},
       "https://api.openai.com/v1", "", "text-embedding-3-small"},
      {"model taken", with({{"embedding_model", "bge-m3"}}), "http://main/v1", "sk-main", "bge-m3"},
      {"empty model", with({{"embedding_model", ""}}), "http://main/v1", "sk-main", "text-embedding-3-small"},
  };
  for (const auto& c : cases) {
    clear();
    store(c.stored);
    auto e = ai::load_embedding_config_from_db(db);
    EXPECT_EQ(e.api_base_url, c.url) << c.what;
    EXPECT_EQ(e.api_key, c.key) << c.what;
    EXPECT_EQ(e.model, c.model) << c.what;
  }
}

database::AiModelInput model_input(std::string name, std::string format = "openai", int64_t max_tokens = 4096) {
  return database::AiModelInput{name, std::move(format), "http://" + name + "/v1", "sk-" + name,
                                name + "-model", 0.25, max_tokens};
}

TEST_F(LoaderTest, RegisteredModelWinsExceptTheGlobalKeys) {
  // Each value differs from the registered model's, so a flat key that leaked into the result
  // would be noticed.
  const Stored flat = {{"ai_api_format", "openai"}, {"ai_api_base_url", "http://flat/v1"},
                       {"ai_api_key", "sk-flat"},  {"ai_model", "flat-model"},
                       {"ai_temperature", "1.5"},  {"ai_max_tokens", "99"}};
  struct Case {
    const char* what;
    Stored global;
    bool enabled;
    std::string prompt;
    ai::MemoryMode mode;
  } cases[] = {
      {"no global keys: enabled, default prompt", {}, true, "你是一个友好的AI助手。", ai::MemoryMode::temporary},
      {"a stored false disables even a registered model", {{"ai_enabled", "false"}}, false,
       "你是一个友好的AI助手。", ai::MemoryMode::temporary},
      {"global prompt and memory mode apply",
       {{"ai_enabled", "true"}, {"ai_system_prompt", "Be brief."}, {"ai_memory_mode", "none"}}, true,
       "Be brief.", ai::MemoryMode::none},
      {"an empty prompt keeps the default", {{"ai_system_prompt", ""}}, true, "你是一个友好的AI助手。",
       ai::MemoryMode::temporary},
  };
  // Registered once, because clear() does not touch the models. The limit of -1 fits the 64-bit
  // column, and narrowing it to unsigned 32 bits gives 4294967295.
  ASSERT_TRUE(db->add_ai_model(model_input("first", "claude", -1)));
  for (const auto& c : cases) {
    clear();
    store(flat);
    // Written after the flat keys. Only the switch, the prompt and the memory mode are global;
    // without a stored switch a registered model counts as enabled.
    store(c.global);
    auto config = ai::load_ai_config_from_db(db);
    EXPECT_EQ(config.enabled, c.enabled) << c.what;
    EXPECT_EQ(config.api_format, ai::ApiFormat::claude) << c.what;
    EXPECT_EQ(config.api_base_url, "http://first/v1") << c.what;
    EXPECT_EQ(config.api_key, "sk-first") << c.what;
    EXPECT_EQ(config.model, "first-model") << c.what;
    EXPECT_EQ(config.temperature, 0.25f) << c.what;
    EXPECT_EQ(config.max_tokens, 4294967295u) << c.what << ": the low 32 bits of -1";
    EXPECT_EQ(config.system_prompt, c.prompt) << c.what;
    EXPECT_EQ(config.memory_mode, c.mode) << c.what;
  }
}

TEST_F(LoaderTest, ModelRecordTakenAsItIs) {
  struct Case {
    std::string format;
    ai::ApiFormat expected;
  } cases[] = {{"claude", ai::ApiFormat::claude}, {"Claude", ai::ApiFormat::openai}, {"", ai::ApiFormat::openai}};
  for (const auto& c : cases) {
    database::AiModel m;
    m.api_format = c.format;
    m.api_base_url = "";
    m.model = "";
    // 2^32 + 7: only the low 32 bits survive the conversion, which leaves 7. A flat key of that
    // size would be rejected instead.
    m.max_tokens = 4294967296LL + 7;
    // Without a database the global keys cannot be read, so the result shows the record's own
    // values plus the defaults.
    auto config = ai::ai_model_to_config(nullptr, m);
    EXPECT_EQ(config.api_format, c.expected) << c.format;
    EXPECT_EQ(config.api_base_url, "") << "empty values are copied too";
    EXPECT_EQ(config.model, "");
    EXPECT_EQ(config.max_tokens, 7u);
    EXPECT_TRUE(config.enabled);
  }
}

// The steps build on each other and must keep their order: each one adds or removes a layer and
// checks which one answers next.
TEST_F(LoaderTest, ScenarioRoutingFallsBackToTheDefaultThenTheFlatKeys) {
  store({{"ai_enabled", "true"}, {"ai_model", "flat-model"}});
  EXPECT_EQ(ai::load_ai_config_for_scenario(db, "chat").model, "flat-model");

  // The first model added becomes the default, which the unrouted lookups below rely on.
  auto first = db->add_ai_model(model_input("first"));
  auto second = db->add_ai_model(model_input("second"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(ai::load_ai_config_for_scenario(db, "chat").model, "first-model") << "no route: the default";
  ASSERT_TRUE(db->set_model_routing("chat", *second));
  EXPECT_EQ(ai::load_ai_config_for_scenario(db, "chat").model, "second-model");
  // A route applies to its own scenario only.
  EXPECT_EQ(ai::load_ai_config_for_scenario(db, "brain_thinking").model, "first-model");
  EXPECT_EQ(ai::load_ai_config_from_db(db).model, "first-model") << "routes play no part here";
  ASSERT_TRUE(db->delete_ai_model(*second));
  EXPECT_EQ(ai::load_ai_config_for_scenario(db, "chat").model, "first-model") << "routed model gone";
  // Takes away the default flag while the model itself stays, so the mere presence of a model is
  // not enough to select it.
  ASSERT_TRUE(db->execute_raw("UPDATE ai_models SET is_default = 0"));
  EXPECT_EQ(ai::load_ai_config_for_scenario(db, "chat").model, "flat-model") << "no default model";
  // Reading the registry now fails outright, and the loader has to treat that like an empty
  // registry.
  ASSERT_TRUE(db->execute_raw("DROP TABLE ai_model_routing"));
  ASSERT_TRUE(db->execute_raw("DROP TABLE ai_models"));
  EXPECT_EQ(ai::load_ai_config_for_scenario(db, "chat").model, "flat-model") << "registry unreadable";
}

}  // namespace
