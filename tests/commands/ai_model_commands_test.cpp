// The model registry and routing commands through the router.
#include "fixture.h"

#include "ai/config.h"

#include "support/model_peer.h"
#include "support/recording_dispatcher.h"
#include "support/sqlite_cli.h"

namespace {

using cmdtest::Fixture;
using Json = nlohmann::ordered_json;

const std::string kLongKey = "sk-" + std::string(44, 'k') + "WXYZ";  // 51 characters

Json input(const std::string& name, const std::string& key) {
  return Json{{"name", name},         {"api_format", "openai"}, {"api_base_url", "https://m.example/v1"},
              {"api_key", key},       {"model", name + "-m"},   {"temperature", 0.5},
              {"max_tokens", 1024}};
}

int64_t add(Fixture& f, const std::string& name, const std::string& key = kLongKey) {
  return f.json("add_ai_model", Json{{"input", input(name, key)}}.dump()).get<int64_t>();
}

std::vector<std::pair<int64_t, bool>> listing(Fixture& f) {
  std::vector<std::pair<int64_t, bool>> out;
  for (const auto& m : f.json("get_ai_models")) out.emplace_back(m["id"].get<int64_t>(), m["is_default"].get<bool>());
  return out;
}

std::string stored_key(Fixture& f, int64_t id) { return f.db->get_ai_model(id).value()->api_key; }

TEST(AiModelCommands, ListMasksEveryKeyDefaultFirst) {
  Fixture f;
  EXPECT_EQ(f.call("get_ai_models").value(), "[]");
  EXPECT_EQ(add(f, "a"), 1);
  EXPECT_EQ(add(f, "b", "short-key"), 2);
  EXPECT_EQ(add(f, "c", ""), 3);
  EXPECT_EQ(f.call("set_default_ai_model", R"({"id":3})").value(), "null");

  const Json models = f.json("get_ai_models");
  ASSERT_EQ(models.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& m : models) keys.push_back(m["api_key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "sk-kkkk...WXYZ", "..."})) << "ids 3, 1, 2";
  EXPECT_EQ(listing(f), (std::vector<std::pair<int64_t, bool>>{{3, true}, {1, false}, {2, false}}));
  std::vector<std::string> fields;
  for (const auto& [k, v] : models[1].items()) fields.push_back(k);
  EXPECT_EQ(fields, (std::vector<std::string>{"id", "name", "api_format", "api_base_url", "api_key", "model",
                                              "temperature", "max_tokens", "is_default", "created_at",
                                              "updated_at"}));
  EXPECT_EQ(stored_key(f, 1), kLongKey);
}

TEST(AiModelCommands, UpdateKeepsAMaskedKeyAndStoresANewOne) {
  Fixture f;
  add(f, "a");
  const std::string masked = f.json("get_ai_models")[0]["api_key"];

  Json changed = input("renamed", masked);
  changed["model"] = "gpt-4o";
  changed["temperature"] = 1.25;
  EXPECT_EQ(f.call("update_ai_model", Json{{"id", 1}, {"input", changed}}.dump()).value(), "null");
  auto m = f.db->get_ai_model(1).value().value();
  EXPECT_EQ(m.api_key, kLongKey);
  EXPECT_EQ(m.name, "renamed");
  EXPECT_EQ(m.model, "gpt-4o");
  EXPECT_EQ(m.temperature, 1.25);
  EXPECT_TRUE(m.is_default) << "the default mark is untouched";

  f.json("update_ai_model", Json{{"id", 1}, {"input", input("a", "sk-new")}}.dump());
  EXPECT_EQ(stored_key(f, 1), "sk-new");
  f.json("update_ai_model", Json{{"id", 1}, {"input", input("a", "")}}.dump());
  EXPECT_EQ(stored_key(f, 1), "");

  // An id without a row: null, and nothing changes.
  EXPECT_EQ(f.call("update_ai_model", Json{{"id", 9}, {"input", input("x", masked)}}.dump()).value(), "null");
  EXPECT_EQ(f.json("get_ai_models").size(), 1u);
}

TEST(AiModelCommands, ABaseUrlWithoutHttpIsRefusedOnAddAndUpdate) {
  Fixture f;
  for (const char* url : {"127.0.0.1:18555/v1", "api.example.test/v1", "ws://m.example", ""}) {
    Json bad = input("bad", kLongKey);
    bad["api_base_url"] = url;
    EXPECT_EQ(f.error("add_ai_model", Json{{"input", bad}}.dump()), ai::kBaseUrlRefusal) << url;
  }
  EXPECT_EQ(f.call("get_ai_models").value(), "[]") << "nothing added";

  const int64_t id = add(f, "a");
  Json changed = input("renamed", "sk-other");
  changed["api_base_url"] = "127.0.0.1:18555/v1";
  EXPECT_EQ(f.error("update_ai_model", Json{{"id", id}, {"input", changed}}.dump()), ai::kBaseUrlRefusal);
  auto m = f.db->get_ai_model(id).value().value();
  EXPECT_EQ(m.name, "a");
  EXPECT_EQ(m.api_base_url, "https://m.example/v1");
  EXPECT_EQ(m.api_key, kLongKey);

  changed["api_base_url"] = "HTTP://127.0.0.1:18555/v1";
  EXPECT_EQ(f.call("update_ai_model", Json{{"id", id}, {"input", changed}}.dump()).value(), "null");
  EXPECT_EQ(f.db->get_ai_model(id).value()->api_base_url, "HTTP://127.0.0.1:18555/v1");
}

TEST(AiModelCommands, DeletingTheDefaultPromotesTheSmallestIdAndClearsItsRoutes) {
  Fixture f;
  for (auto name : {"a", "b", "c"}) add(f, name);
  f.json("set_default_ai_model", R"({"id":2})");
  f.json("set_model_routing", R"({"scenario":"chat","modelId":2})");
  f.json("set_model_routing", R"({"scenario":"scheduled","modelId":3})");

  EXPECT_EQ(f.call("delete_ai_model", R"({"id":2})").value(), "null");
  EXPECT_EQ(listing(f), (std::vector<std::pair<int64_t, bool>>{{1, true}, {3, false}}));
  const Json routes = f.json("get_model_routing");
  EXPECT_EQ(routes[0].dump(), R"({"scenario":"chat","model_id":null,"model_name":null})");
  EXPECT_EQ(routes[1].dump(), R"({"scenario":"scheduled","model_id":3,"model_name":"c"})");

  EXPECT_EQ(f.call("delete_ai_model", R"({"id":42})").value(), "null") << "no such model";
  f.json("delete_ai_model", R"({"id":3})");
  EXPECT_EQ(listing(f), (std::vector<std::pair<int64_t, bool>>{{1, true}}));

  EXPECT_EQ(f.call("set_default_ai_model", R"({"id":42})").value(), "null");
  EXPECT_EQ(listing(f), (std::vector<std::pair<int64_t, bool>>{{1, false}})) << "no model is default now";
}

TEST(AiModelCommands, RoutingCommands) {
  Fixture f;
  EXPECT_EQ(f.json("get_routing_mode"), "auto");
  EXPECT_EQ(f.call("set_routing_mode", R"({"mode":"manual"})").value(), "null");
  EXPECT_EQ(f.json("get_routing_mode"), "manual");
  EXPECT_EQ(f.call("get_auto_route_result").value(), "null");

  const Json empty = f.json("get_model_routing");
  ASSERT_EQ(empty.size(), 8u);
  std::vector<std::string> order;
  for (const auto& r : empty) {
    order.push_back(r["scenario"]);
    EXPECT_TRUE(r["model_id"].is_null() && r["model_name"].is_null());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"chat", "logic_processing", "image_recognition", "image_generation",
                                             "voice_recognition", "voice_generation", "brain_thinking",
                                             "scheduled"}));

  add(f, "a");
  add(f, "b");
  EXPECT_EQ(f.call("set_model_routing", R"({"scenario":"chat","modelId":2})").value(), "null");
  EXPECT_EQ(f.json("get_model_routing")[0].dump(), R"({"scenario":"chat","model_id":2,"model_name":"b"})");
  f.json("set_model_routing", R"({"scenario":"chat","modelId":null})");
  EXPECT_EQ(f.json("get_model_routing")[0]["model_id"], nullptr);
  f.json("set_model_routing", R"({"scenario":"chat","modelId":2})");
  f.json("set_model_routing", R"({"scenario":"chat"})");
  EXPECT_EQ(f.json("get_model_routing")[0]["model_id"], nullptr) << "an absent modelId clears the route";

  EXPECT_EQ(f.error("set_model_routing", R"({"scenario":"chat","modelId":"2"})"),
            "invalid args `modelId` for command `set_model_routing`: invalid type: string \"2\", expected i64");
  EXPECT_EQ(f.json("get_model_routing")[0]["model_id"], nullptr) << "a refused call writes nothing";
  EXPECT_EQ(f.error("set_model_routing", R"({"scenario":"chat","modelId":7})"),
            "设置路由失败: FOREIGN KEY constraint failed");

  f.db->set_brain_config("auto_route_result", R"({"task_types":[],"assignments":[["chat",2,"b","r"]]})");
  EXPECT_EQ(f.call("get_auto_route_result").value(),
            R"({"task_types":[],"assignments":[{"scenario":"chat","model_id":2,"model_name":"b","reason":"r"}]})");
}

TEST(AiModelCommands, StorageFailuresCarryTheirPrefix) {
  Fixture f;
  add(f, "a");
  testing_support::sqlite_cli(f.home.config_dir() / "vantrel.db", "DROP TABLE ai_models;");
  // SQLite names the table with or without its schema, by statement.
  auto refused = [](const std::string& text, const std::string& prefix) {
    return text.starts_with(prefix + "no such table: ") && text.ends_with("ai_models");
  };
  const std::pair<const char*, std::string> cases[] = {
      {"get_ai_models", "{}"},
      {"add_ai_model", Json{{"input", input("x", "k")}}.dump()},
      {"update_ai_model", Json{{"id", 1}, {"input", input("x", "k")}}.dump()},
      {"delete_ai_model", R"({"id":1})"},
      {"set_default_ai_model", R"({"id":1})"},
  };
  const char* prefixes[] = {"获取模型列表失败: ", "添加模型失败: ", "更新模型失败: ", "删除模型失败: ",
                            "设置默认模型失败: "};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string e = f.error(cases[i].first, cases[i].second);
    EXPECT_TRUE(refused(e, prefixes[i])) << cases[i].first << ": " << e;
  }
  // The read of the stored key fails first when the key comes back masked.
  const std::string e = f.error("update_ai_model", Json{{"id", 1}, {"input", input("x", "sk-a...b")}}.dump());
  EXPECT_TRUE(refused(e, "更新模型失败: ")) << e;
}

TEST(AiModelCommands, ConnectionTestOfOneModel) {
  Fixture f;
  testing_support::ModelPeer peer;
  testing_support::RecordingDispatcher tools;
  constexpr const char* kChat = "/v1/chat/completions";
  add(f, "default");  // id 1, the default, unreachable
  Json tested = input("tested", kLongKey);
  tested["api_base_url"] = peer.base_url();
  tested["model"] = "peer-model";
  f.json("add_ai_model", Json{{"input", tested}}.dump());  // id 2

  peer.enqueue(kChat, testing_support::PeerReply::with_text(" 连接成功 "));
  EXPECT_EQ(f.json("test_ai_model_connection", R"({"modelId":2})"), "连接成功");
  ASSERT_EQ(peer.request_count(kChat), 1u);
  const auto request = peer.requests(kChat)[0];
  EXPECT_EQ(request.header("Authorization"), "Bearer " + kLongKey);
  EXPECT_EQ(request.json()["model"], "peer-model");
  EXPECT_EQ(request.json()["messages"].back().dump(), R"({"content":"请回复'连接成功'四个字","role":"user"})");

  // After an edit that sent the masked key back, the stored key is what goes out.
  tested["api_key"] = f.json("get_ai_models")[1]["api_key"];
  tested["model"] = "peer-model-2";
  f.json("update_ai_model", Json{{"id", 2}, {"input", tested}}.dump());
  testing_support::PeerReply call;
  call.tool_calls = {{"shell", R"({"command":"id"})"}};
  peer.enqueue(kChat, call);
  EXPECT_EQ(f.json("test_ai_model_connection", R"({"modelId":2})"), R"(__TOOL_CALL__:shell:{"command":"id"})")
      << "a tool call is answered as text";
  EXPECT_EQ(peer.requests(kChat).at(1).header("Authorization"), "Bearer " + kLongKey);
  EXPECT_EQ(peer.requests(kChat).at(1).json()["model"], "peer-model-2");
  EXPECT_TRUE(tools.calls().empty());

  EXPECT_EQ(f.error("test_ai_model_connection", R"({"modelId":42})"), "模型 42 不存在");
  f.json("update_ai_model", Json{{"id", 2}, {"input", input("tested", "")}}.dump());
  EXPECT_EQ(f.error("test_ai_model_connection", R"({"modelId":2})"), "API Key 未配置");
  f.db->set_config("ai_enabled", "false");
  EXPECT_EQ(f.error("test_ai_model_connection", R"({"modelId":1})"), "AI 未启用");
  EXPECT_EQ(peer.request_count(kChat), 2u) << "nothing sent for the refusals";
}

}  // namespace
