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

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::Database::open();
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
  }
  void store(const Stored& keys) {
    for (const auto& [k, v] : keys) ASSERT_TRUE(db->set_config(k, v)) << k;
  }
  void clear() { ASSERT_TRUE(db->execute_raw("DELETE FROM app_config")); }

  testing_support::TempHome home;
  std::shared_ptr<database::Database> db;
};

std::string text_of(const ai::AiConfig& c) { return core::OrderedJson(c).dump(); }

TEST_F(LoaderTest, FlatAiKeys) {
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
    ai::AiConfig expected;
    c.expect(expected);
    EXPECT_EQ(text_of(ai::load_flat_ai_config(db)), text_of(expected)) << c.what;
  }
}

TEST_F(LoaderTest, StorageFailuresLeaveTheDefaults) {
  store({{"ai_enabled", "true"}, {"embedding_model", "m"}});
  ASSERT_TRUE(db->execute_raw("DROP TABLE app_config"));
  EXPECT_EQ(text_of(ai::load_flat_ai_config(db)), text_of(ai::AiConfig{}));
  auto e = ai::load_embedding_config_from_db(db);
  EXPECT_EQ(e.model, "text-embedding-3-small");
  EXPECT_EQ(text_of(ai::load_flat_ai_config(nullptr)), text_of(ai::AiConfig{}));
}

TEST_F(LoaderTest, EmbeddingOwnOrMainEndpoint) {
  const Stored main_endpoint = {{"ai_api_base_url", "http://main/v1"}, {"ai_api_key", "sk-main"}};
  const Stored own_endpoint = {{"embedding_api_base_url", "http://own/v1"}, {"embedding_api_key", "sk-own"}};
  auto with = [&](Stored extra) {
    Stored all = main_endpoint;
    all.insert(all.end(), own_endpoint.begin(), own_endpoint.end());
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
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

}  // namespace
