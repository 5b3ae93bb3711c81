// The flat AI settings commands and the connection test of the configured
// model, through the router and against the loopback model peer.
#include "fixture.h"

#include "ai/config.h"
#include "support/model_peer.h"
#include "support/recording_dispatcher.h"
#include "support/sqlite_cli.h"

namespace {

using cmdtest::Fixture;
using testing_support::ModelPeer;
using testing_support::PeerReply;
using Json = nlohmann::ordered_json;

using testing_support::kChat;
const std::string kKey = "sk-" + std::string(44, 'k') + "WXYZ";  // 51 characters

Json config(const std::string& base_url = "https://api.example.test/v1", const std::string& key = kKey) {
  return Json{{"enabled", true},       {"api_format", "openai"},   {"api_base_url", base_url},
              {"api_key", key},        {"model", "gpt-4o"},        {"temperature", 0.7},
              {"max_tokens", 2000},    {"system_prompt", "简洁。"}, {"memory_mode", "temporary"}};
}

std::string save(Fixture& f, const Json& c) { return f.call("save_ai_config", Json{{"config", c}}.dump()).value_or("refused"); }

std::optional<std::string> stored(Fixture& f, const char* key) { return f.db->get_config_value(key).value(); }

std::string cli(Fixture& f, const std::string& script) {
  return testing_support::sqlite_cli(f.home.config_dir() / "vantrel.db", script);
}

TEST(SaveAiConfig, WritesEachValueAsText) {
  struct Case {
    const char* key;
    Json value;
    const char* stored_as;
    const char* field;
  };
  const Case cases[] = {
      {"temperature", 0.7, "0.7", "ai_temperature"},
      {"temperature", 1.0, "1", "ai_temperature"},
      {"temperature", 1.5, "1.5", "ai_temperature"},
      {"temperature", 2, "2", "ai_temperature"},
      {"max_tokens", 2000, "2000", "ai_max_tokens"},
      {"max_tokens", 4294967295u, "4294967295", "ai_max_tokens"},
      {"enabled", false, "false", "ai_enabled"},
      {"enabled", true, "true", "ai_enabled"},
      {"api_format", "claude", "claude", "ai_api_format"},
      {"memory_mode", "none", "none", "ai_memory_mode"},
      {"memory_mode", "persistent", "persistent", "ai_memory_mode"},
      {"system_prompt", "", "", "ai_system_prompt"},
      {"api_base_url", " http://x/ ", " http://x/ ", "ai_api_base_url"},
      {"api_key", "", "", "ai_api_key"},
  };
  Fixture f;
  for (const auto& c : cases) {
    Json cfg = config();
    cfg[c.key] = c.value;
    ASSERT_EQ(save(f, cfg), "null") << c.key << " = " << c.value.dump();
    EXPECT_EQ(stored(f, c.field), c.stored_as) << c.key << " = " << c.value.dump();
  }
}

TEST(SaveAiConfig, WritesTheNineKeysInOrderAndStopsAtTheFirstFailure) {
  const char* const order[] = {"ai_enabled",     "ai_api_format", "ai_api_base_url",  "ai_api_key",    "ai_model",
                               "ai_temperature", "ai_max_tokens", "ai_system_prompt", "ai_memory_mode"};
  for (std::size_t refused = 0; refused < std::size(order); ++refused) {
    Fixture f;
    cli(f, std::string("CREATE TRIGGER refuse BEFORE INSERT ON app_config WHEN NEW.key = '") + order[refused] +
               "' BEGIN SELECT RAISE(ABORT, 'refused " + order[refused] + "'); END;");
    EXPECT_EQ(f.error("save_ai_config", Json{{"config", config()}}.dump()), std::string("refused ") + order[refused]);
    for (std::size_t i = 0; i < std::size(order); ++i) {
      EXPECT_EQ(stored(f, order[i]).has_value(), i < refused) << order[i] << " when " << order[refused] << " fails";
    }
  }
}

TEST(SaveAiConfig, ABaseUrlWithoutHttpIsRefusedAndNothingIsStored) {
  Fixture f;
  const int64_t model = f.json("add_ai_model", Json{{"input", {{"name", "m"}, {"api_format", "openai"},
                                                              {"api_base_url", "https://m.example/v1"},
                                                              {"api_key", "sk-m"}, {"model", "m-1"},
                                                              {"temperature", 0.5}, {"max_tokens", 64}}}}
                                                      .dump())
                            .get<int64_t>();
  for (const char* url : {"127.0.0.1:18555/v1", "localhost:8080", "api.example.test/v1", "ftp://x.example/v1",
                          "http:/x.example", "/v1"}) {
    Json c = config(url);
    c["model"] = "never-stored";
    EXPECT_EQ(f.error("save_ai_config", Json{{"config", c}}.dump()), ai::kBaseUrlRefusal) << url;
    for (const char* key : {"ai_enabled", "ai_api_base_url", "ai_api_key", "ai_model"}) {
      EXPECT_EQ(stored(f, key), std::nullopt) << url << ": " << key;
    }
    EXPECT_EQ(f.db->get_ai_model(model).value()->api_base_url, "https://m.example/v1") << url;
  }
  for (const char* url : {"http://127.0.0.1:18555/v1", "HTTPS://api.example.test/v1", " https://x.example", ""}) {
    ASSERT_EQ(save(f, config(url)), "null") << url;
    EXPECT_EQ(stored(f, "ai_api_base_url"), url) << "stored as given";
  }
}

TEST(SaveAiConfig, AMaskedKeyIsNeverStored) {
  Fixture f;
  ASSERT_EQ(save(f, config()), "null");
  const Json got = f.json("get_ai_config");
  EXPECT_EQ(got["api_key"], "sk-kkkk...WXYZ");
  EXPECT_EQ(got.dump(), Json({{"enabled", true}, {"api_format", "openai"}, {"api_base_url", "https://api.example.test/v1"},
                              {"api_key", "sk-kkkk...WXYZ"}, {"model", "gpt-4o"}, {"temperature", 0.7},
                              {"max_tokens", 2000}, {"system_prompt", "简洁。"}, {"memory_mode", "temporary"}})
                            .dump());

  // The form saved back unchanged keeps the stored key; so does any text with "...".
  ASSERT_EQ(save(f, got), "null");
  EXPECT_EQ(stored(f, "ai_api_key"), kKey);
  Json other = config();
  other["api_key"] = "...";
  other["model"] = "gpt-4.1";
  ASSERT_EQ(save(f, other), "null");
  EXPECT_EQ(stored(f, "ai_api_key"), kKey);
  EXPECT_EQ(stored(f, "ai_model"), "gpt-4.1") << "the other keys are written";
}

TEST(GetAiConfig, MasksTheKeyByLength) {
  const std::pair<std::string, std::string> cases[] = {
      {kKey, "sk-kkkk...WXYZ"}, {"0123456789", "..."}, {"", ""}, {"sk-abcdefghijklmnop", "sk-abcd...mnop"}};
  Fixture f;
  EXPECT_EQ(f.json("get_ai_config")["api_key"], "") << "nothing stored";
  for (const auto& [key, shown] : cases) {
    ASSERT_TRUE(f.db->set_config("ai_api_key", key));
    EXPECT_EQ(f.json("get_ai_config")["api_key"], shown) << key;
  }
}

// With a default model the loaders read the model's row, not the flat keys:
// saving must reach both, or the page and chat would disagree.
TEST(SaveAiConfig, ADefaultModelTakesTheSavedEndpoint) {
  Fixture f;
  ModelPeer peer;
  testing_support::RecordingDispatcher tools;
  ASSERT_TRUE(f.db->add_ai_model(database::AiModelInput{"主模型", "claude", "http://127.0.0.1:9", "sk-old-key-0123456789",
                                                        "old-model", 0.2, 100}));
  ASSERT_TRUE(f.db->add_ai_model(database::AiModelInput{"other", "openai", "http://127.0.0.1:9", "sk-other", "o", 1, 1}));

  Json cfg = config(peer.base_url(), f.json("get_ai_config")["api_key"]);  // the masked key of the default
  cfg["model"] = "peer-model";
  cfg["temperature"] = 0.3;
  cfg["max_tokens"] = 777;
  ASSERT_EQ(save(f, cfg), "null");

  auto m = f.db->get_ai_model(1).value().value();
  EXPECT_EQ(m.name, "主模型");
  EXPECT_EQ(m.api_format, "openai");
  EXPECT_EQ(m.api_base_url, peer.base_url());
  EXPECT_EQ(m.api_key, "sk-old-key-0123456789") << "a masked key leaves the stored one";
  EXPECT_EQ(m.model, "peer-model");
  EXPECT_EQ(m.temperature, 0.3);
  EXPECT_EQ(m.max_tokens, 777);
  EXPECT_TRUE(m.is_default);
  EXPECT_EQ(f.db->get_ai_model(2).value()->model, "o") << "other models are untouched";
  EXPECT_FALSE(stored(f, "ai_api_key").has_value()) << "the flat key was not written either";

  const Json got = f.json("get_ai_config");
  EXPECT_EQ(got["api_base_url"], peer.base_url());
  EXPECT_EQ(got["model"], "peer-model");
  EXPECT_EQ(got["temperature"], 0.3);
  EXPECT_EQ(got["max_tokens"], 777);
  EXPECT_EQ(got["api_key"], "sk-old-...6789");

  // What chat builds its client from, and what a request then carries.
  const ai::AiConfig chat = ai::load_ai_config_for_scenario(f.db, "chat");
  EXPECT_EQ(chat.model, "peer-model");
  EXPECT_EQ(chat.system_prompt, "简洁。");
  peer.enqueue(kChat, {PeerReply::with_text("你好"), PeerReply::with_text("连接成功")});
  EXPECT_EQ(f.json("chat_with_ai_stats", R"({"messages":[{"role":"user","content":"你好"}]})")["content"], "你好");
  EXPECT_EQ(f.json("test_ai_connection"), "连接成功");
  ASSERT_EQ(peer.request_count(kChat), 2u);
  for (const auto& request : peer.requests(kChat)) {
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-old-key-0123456789");
    EXPECT_EQ(request.json()["model"], "peer-model");
    EXPECT_EQ(request.json()["max_tokens"], 777);
    const std::string system = request.json()["messages"][0]["content"];
    EXPECT_NE(system.find("简洁。"), std::string::npos) << "the saved system prompt";
  }

  // A new key replaces the row's key too.
  cfg["api_key"] = "sk-new-key-0123456789";
  ASSERT_EQ(save(f, cfg), "null");
  EXPECT_EQ(f.db->get_ai_model(1).value()->api_key, "sk-new-key-0123456789");
  EXPECT_EQ(stored(f, "ai_api_key"), "sk-new-key-0123456789");
}

TEST(TestAiConnection, AnswersTheModelsOwnTextFromOneCall) {
  Fixture f;
  ModelPeer peer;
  testing_support::RecordingDispatcher tools;
  ASSERT_EQ(save(f, config(peer.base_url())), "null");

  peer.enqueue(kChat, PeerReply::with_text("<thinking>想</thinking> 连接成功！ "));
  EXPECT_EQ(f.json("test_ai_connection"), "连接成功！") << "the cleaned reply, not a fixed text";
  const auto body = peer.requests(kChat).at(0).json();
  EXPECT_EQ(body["messages"].back().dump(), R"({"content":"请回复'连接成功'四个字","role":"user"})");
  EXPECT_EQ(body["messages"].size(), 2u);

  // A tool call in the answer is handed back as text and runs nothing.
  PeerReply call;
  call.tool_calls = {{"shell", R"({"command":"touch /tmp/x"})"}};
  peer.enqueue(kChat, call);
  EXPECT_EQ(f.json("test_ai_connection"), R"(__TOOL_CALL__:shell:{"command":"touch /tmp/x"})");
  EXPECT_EQ(peer.request_count(kChat), 2u);
  EXPECT_TRUE(tools.calls().empty());

  struct Case {
    const char* what;
    Json change;
    std::optional<PeerReply> reply;
    std::string error;
  };
  const Case cases[] = {
      {"switched off", {{"enabled", false}}, std::nullopt, "AI 未启用"},
      {"no key", {{"api_key", ""}}, std::nullopt, "API Key 未配置"},
      {"refused key", Json::object(), PeerReply::with_status(401, "bad key"), "API 返回错误 401 Unauthorized: bad key"},
  };
  for (const auto& c : cases) {
    peer.reset();
    Json cfg = config(peer.base_url());
    cfg.update(c.change);
    ASSERT_EQ(save(f, cfg), "null");
    if (c.reply) peer.enqueue(kChat, *c.reply);
    EXPECT_EQ(f.error("test_ai_connection"), c.error) << c.what;
    EXPECT_EQ(peer.request_count(kChat), c.reply ? 1u : 0u) << c.what;
  }
}

}  // namespace
