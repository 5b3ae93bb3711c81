// A key file that is missing, damaged or another one: lists still answer,
// saves and calls refuse without writing or sending, and once the right
// file is back every value sealed before opens again.
#include <sys/stat.h>

#include <fstream>

#include "chat_flow.h"
#include "core/text.h"
#include "support/sqlite_cli.h"

namespace {

using cmdtest::Fixture;
using testing_support::ModelPeer;
using Json = nlohmann::ordered_json;

const std::string kModelKey = "sk-model-0123456789abcdef";
const std::string kFlatKey = "sk-flat-0123456789abcdef";
const std::string kEmbeddingKey = "sk-embed-0123456789abcdef";

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Every stored secret-bearing value, raw.
std::string stored(const Fixture& f) {
  return testing_support::sqlite_cli(f.home.config_dir() / "vantrel.db",
                                     "SELECT key, value FROM app_config ORDER BY key;\n"
                                     "SELECT id, name, api_key FROM ai_models ORDER BY id;\n");
}

// A new handle, as at the next start: nothing of the old key stays cached.
void reopen(Fixture& f) {
  f.db.reset();
  auto db = database::Database::open();
  ASSERT_TRUE(db) << db.error();
  f.db = *db;
  f.router.set_database(f.db);
}

Json model_input(const ModelPeer& peer, const std::string& name, const std::string& key) {
  return Json{{"name", name},   {"api_format", "openai"}, {"api_base_url", peer.base_url()}, {"api_key", key},
              {"model", "m"},   {"temperature", 0.5},     {"max_tokens", 256}};
}

TEST(LostKeyFile, ListsAnswerSavesAndCallsRefuseAndTheRightFileOpensEverything) {
  struct Case {
    const char* name;
    // Changes the key file; answers what the file should hold afterwards
    // (nullopt: no file).
    std::function<std::optional<std::string>(const std::filesystem::path&)> damage;
  };
  const Case cases[] = {
      {"deleted",
       [](const std::filesystem::path& p) -> std::optional<std::string> {
         std::filesystem::remove(p);
         return std::nullopt;
       }},
      {"truncated",
       [](const std::filesystem::path& p) -> std::optional<std::string> {
         std::string bytes = read_all(p).substr(0, 20);
         write_all(p, bytes);
         return bytes;
       }},
      {"another valid key",
       [](const std::filesystem::path& p) -> std::optional<std::string> {
         std::string bytes(32, 'Z');
         write_all(p, bytes);
         return bytes;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ModelPeer peer;
    const auto key_file = f.home.config_dir() / "secret.key";
    const int64_t id =
        f.json("add_ai_model", Json{{"input", model_input(peer, "main", kModelKey)}}.dump()).get<int64_t>();
    ASSERT_TRUE(f.db->set_config("ai_api_key", kFlatKey));
    ASSERT_EQ(f.call("save_embedding_config", Json{{"config", {{"use_main_config", false},
                                                                 {"api_base_url", peer.base_url()},
                                                                 {"api_key", kEmbeddingKey},
                                                                 {"model", "e"}}}}.dump())
                  .value_or("failed"),
              "null");
    const std::string good_key = read_all(key_file);
    ASSERT_EQ(good_key.size(), 32u);

    const auto expected_file = c.damage(key_file);
    reopen(f);
    const std::string before = stored(f);

    // Lists: every row, the unreadable key as "".
    const Json models = f.json("get_ai_models");
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0]["name"], "main");
    EXPECT_EQ(models[0]["api_key"], "");
    const Json embedding = f.json("get_embedding_config");
    EXPECT_EQ(embedding["api_key"], "");
    EXPECT_EQ(embedding["model"], "e");

    // Saves of a new key refuse, naming the key file, and write nothing.
    const std::string refused =
        f.error("update_ai_model", Json{{"id", id}, {"input", model_input(peer, "renamed", "sk-new-key")}}.dump());
    EXPECT_NE(refused.find(key_file.string()), std::string::npos) << refused;
    const std::string settings_refused =
        f.error("save_ai_config", Json{{"config", {{"enabled", true},
                                                   {"api_format", "openai"},
                                                   {"api_base_url", peer.base_url()},
                                                   {"api_key", "sk-new-flat"},
                                                   {"model", "changed"},
                                                   {"temperature", 0.5},
                                                   {"max_tokens", 100},
                                                   {"system_prompt", "p"},
                                                   {"memory_mode", "none"}}}}
                                       .dump());
    EXPECT_NE(settings_refused.find(key_file.string()), std::string::npos) << settings_refused;
    EXPECT_NE(f.error("save_embedding_config",
                      Json{{"config", {{"use_main_config", true}, {"api_key", "sk-new-embed"}}}}.dump()),
              "");
    EXPECT_EQ(stored(f), before);

    // Saving the other fields with the "" the page was shown keeps the key.
    EXPECT_EQ(f.call("update_ai_model", Json{{"id", id}, {"input", model_input(peer, "renamed", "")}}.dump())
                  .value_or("failed"),
              "null");
    EXPECT_EQ(f.json("get_ai_models")[0]["name"], "renamed");

    // Calls refuse with the reason and send nothing.
    const std::string test_error = f.error("test_ai_model_connection", Json{{"modelId", id}}.dump());
    EXPECT_NE(test_error.find("stored API key cannot be read"), std::string::npos) << test_error;
    const std::string chat_error = f.error("chat_with_ai", R"({"messages":)" + cmdtest::user_messages("hi") + "}");
    EXPECT_NE(chat_error.find("stored API key cannot be read"), std::string::npos) << chat_error;
    EXPECT_TRUE(peer.requests().empty());

    // The damaged file is left as it was.
    if (expected_file) {
      EXPECT_EQ(read_all(key_file), *expected_file);
    } else {
      EXPECT_FALSE(std::filesystem::exists(key_file));
    }

    // The right file back: everything sealed before opens.
    write_all(key_file, good_key);
    ::chmod(key_file.c_str(), 0600);
    reopen(f);
    EXPECT_EQ(f.db->get_ai_model(id).value()->api_key, kModelKey);
    EXPECT_EQ(f.db->get_config_value("ai_api_key").value(), kFlatKey);
    EXPECT_EQ(f.db->get_config_value("embedding_api_key").value(), kEmbeddingKey);
    EXPECT_EQ(f.json("get_ai_models")[0]["api_key"], core::mask_key(kModelKey));
  }
}

}  // namespace
