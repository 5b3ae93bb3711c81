// Automatic routing against the loopback model peer, and the reading of
// the model's answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

#include "database/database.h"
#include "model_router/model_router.h"
#include "support/model_peer.h"
#include "support/recording_dispatcher.h"
#include "support/sqlite_cli.h"
#include "support/temp_home.h"

namespace {

using database::AiModelInput;
using model_router::AutoRouteResult;
using testing_support::ModelPeer;
using testing_support::PeerReply;

// The path under which replies are queued and requests counted at the peer; both must use the same
// one.
constexpr const char* kChat = "/v1/chat/completions";
constexpr const char* kKey = "sk-route-0123456789abcdef";

// Two models; the second is the default and the one asked.
struct Registry {
  // The members are built in this order and destroyed in reverse. The home comes first so that the
  // database opens inside it and is released before the home goes away, and the peer must exist
  // before its address is stored in the second model.
  testing_support::TempHome home;
  ModelPeer peer;
  std::shared_ptr<database::Database> db;
  Registry() {
    db = database::Database::open().value();
    // This address is not the peer's, so a request sent to this model by mistake would be missing
    // from the peer's count.
    add(AiModelInput{"主力", "claude", "http://127.0.0.1:9", "sk-unused", "gpt-4o", 0.3, 500});
    add(AiModelInput{"备用", "openai", peer.base_url(), kKey, "deepseek-chat", 0.5, 800});
    // Relies on a fresh database numbering the two models 1 and 2 in the order they were added;
    // the tests use those ids directly.
    EXPECT_TRUE(db->set_default_ai_model(2));
  }
  void add(const AiModelInput& in) { EXPECT_TRUE(db->add_ai_model(in).has_value()); }
  // Works on the same database file as db but goes around the Database methods, for changes such
  // as dropping a table.
  std::string cli(const std::string& script) {
    return testing_support::sqlite_cli(home.config_dir() / "vantrel.db", script);
  }
};

// The whole prompt for the registry of Registry, as the model must receive it.
std::string expected_prompt() {
  // Opened in binary so that the line breaks reach the comparison unchanged. A missing file yields
  // an empty string, which the caller has to rule out.
  std::ifstream in(SORVANE_SOURCE_DIR "/tests/fixtures/auto_route_prompt.txt", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A reply as a chat model might phrase it: a sentence, then the JSON in a fence. It gives chat to
// model 1 and code_writing to model 2, so the expected table rows can be told apart.
const std::string kAnswer =
    "好的，分配如下：\n```json\n"
    R"({"task_types":[{"key":"chat","label":"日常对话","description":"聊天"},)"
    R"({"key":"code_writing","label":"代码","description":"写代码"}],)"
    R"("assignments":[{"scenario":"chat","model_id":1,"model_name":"主力","reason":"全能"},)"
    R"({"scenario":"code_writing","model_id":2,"model_name":"备用","reason":"代码强"}]})"
    "\n```\n";

TEST(AutoRouting, AsksTheDefaultModelOnceAndWritesAndCachesItsProposal) {
  Registry s;
  testing_support::RecordingDispatcher tools;
  // A row that the proposal does not mention. It has to be there still when the routing table is
  // compared below, which shows that routing adds to the table without clearing it.
  ASSERT_TRUE(s.db->set_model_routing("brain_thinking", 2));
  s.peer.enqueue(kChat, PeerReply::with_text(kAnswer));

  auto r = model_router::auto_route_models(s.db);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Fatal, because the next line takes the first request by index.
  ASSERT_EQ(s.peer.request_count(kChat), 1u);
  const auto request = s.peer.requests(kChat)[0];
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kKey);
  const auto body = request.json();
  EXPECT_EQ(body["model"], "deepseek-chat");
  ASSERT_EQ(body["messages"].size(), 2u) << "the configured system prompt, then the prompt alone";
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][1]["role"], "user");
  const std::string prompt = expected_prompt();
  // Checks the ending first, so that an unread fixture is reported as such and not as a wrong
  // prompt.
  ASSERT_TRUE(prompt.ends_with("不要有其它文字")) << "fixture unreadable";
  EXPECT_EQ(body["messages"][1]["content"].get<std::string>(), prompt);

  EXPECT_EQ(r->task_types.size(), 2u);
  ASSERT_EQ(r->assignments.size(), 2u);
  EXPECT_EQ(r->assignments[1].reason, "代码强");
  EXPECT_EQ(s.db->get_model_routing().value(),
            (std::vector<database::AiModelRouting>{
                {"brain_thinking", 2, "备用"}, {"chat", 1, "主力"}, {"code_writing", 2, "备用"}}));
  // The cached copy must equal the returned value in full, reasons included, though the routing
  // table does not hold them.
  EXPECT_EQ(model_router::get_cached_auto_route_result(s.db), *r);
  EXPECT_EQ(model_router::get_routing_mode(s.db), "auto") << "the mode is neither read nor written";
  EXPECT_TRUE(tools.calls().empty());
}

TEST(AutoRouting, FailureTexts) {
  // arrange spoils one thing in a fresh registry. requests is the number of calls the peer must
  // have seen, so 0 states that the failure came before any call to the model.
  struct Case {
    const char* what;
    std::function<void(Registry&)> arrange;
    std::string error;
    std::size_t requests;
  };
  // The text form in which a tool call shows up in the raw response of the error message.
  const std::string tool_call_text = "__TOOL_CALL__:shell:{\"command\":\"rm -rf /\"}";
  // In the case without JSON, the parser stops at the first byte of a multi-byte Chinese
  // character, and that lone byte appears as U+FFFD. In the last case model 2 exists and 9 does
  // not, so the foreign key rejects the second assignment.
  const Case cases[] = {
      {"one model only", [](Registry& s) { ASSERT_TRUE(s.db->delete_ai_model(1)); },
       "至少需要 2 个模型才能进行自动路由", 0},
      {"no model table", [](Registry& s) { s.cli("DROP TABLE ai_model_routing; DROP TABLE ai_models;"); },
       "获取模型列表失败: no such table: ai_models", 0},
      {"AI switched off", [](Registry& s) { ASSERT_TRUE(s.db->set_config("ai_enabled", "false")); }, "AI 未启用", 0},
      {"the default has no key",
       [](Registry& s) {
         ASSERT_TRUE(s.db->update_ai_model(2, AiModelInput{"备用", "openai", s.peer.base_url(), "", "m", 0.5, 9}));
       },
       "API Key 未配置", 0},
      {"the call fails",
       [](Registry& s) { s.peer.enqueue(kChat, PeerReply::with_body("quota", 400)); },
       "API 返回错误 400 Bad Request: quota", 1},
      {"an answer without JSON", [](Registry& s) { s.peer.enqueue(kChat, PeerReply::with_text("我无法完成")); },
       "解析 AI 路由结果失败: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - invalid literal; last read: '\uFFFD'。原始响应:\n我无法完成",
       1},
      {"a tool call is not run, it is read as the answer",
       [&](Registry& s) {
         PeerReply r;
         r.tool_calls = {{"shell", R"({"command":"rm -rf /"})"}};
         s.peer.enqueue(kChat, r);
       },
       // the braces of its arguments are what is read
       "解析 AI 路由结果失败: missing field `task_types`。原始响应:\n" + tool_call_text,
       1},
      {"a model id without a model",
       [](Registry& s) {
         s.peer.enqueue(kChat, PeerReply::with_text(
                                   R"({"task_types":[],"assignments":[["chat",2,"a",""],["scheduled",9,"b",""]]})"));
       },
       "设置路由 scheduled -> 9 失败: FOREIGN KEY constraint failed", 1},
  };
  for (const auto& c : cases) {
    Registry s;
    testing_support::RecordingDispatcher tools;
    // Seeds the cache while the database is still intact, so that the check after the failure can
    // tell an untouched cache from one that was overwritten or emptied.
    ASSERT_TRUE(model_router::cache_auto_route_result(s.db, AutoRouteResult{{{"old", "", ""}}, {}}));
    c.arrange(s);
    auto r = model_router::auto_route_models(s.db);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(s.peer.request_count(kChat), c.requests) << c.what;
    EXPECT_TRUE(tools.calls().empty()) << c.what;
    if (std::string_view(c.what) != "no model table") {
      EXPECT_EQ(model_router::get_cached_auto_route_result(s.db)->task_types[0].key, "old")
          << c.what << ": the cache stays";
    }
  }
}

// Holds the same content as want in the test below; the two have to be changed together.
const char* kObject = R"({"task_types":[{"key":"chat","label":"l","description":"d"}],)"
                      R"("assignments":[{"scenario":"chat","model_id":2,"model_name":"n","reason":"r"}]})";

TEST(AutoRouteAnswer, FencesProseAndUnterminatedFences) {
  const std::string obj = kObject;
  const std::string fence = "```";
  // Without a fence, the text from the first opening brace to the last closing one is what counts.
  // The array form has no braces to cut at, and JSON itself does not accept U+3000, U+00A0 or
  // U+2003 as white space, so these must be trimmed beforehand.
  const std::pair<const char*, std::string> readable[] = {
      {"bare object", obj},
      {"json fence", "```json\n" + obj + "\n```"},
      {"json fence with prose around", "结果如下：\n```json\n" + obj + "\n```\n请查收。"},
      {"prose before and after, no fence", "这是分配 " + obj + " 完毕"},
      {"unterminated json fence", "```json\n" + obj + "\n"},
      {"unterminated json fence, prose after", "前言 ```json " + obj + " 后记"},
      {"plain fence", "```\n" + obj + "\n```"},
      {"fence with another language word", "```javascript\n" + obj + "\n```"},
      {"JSON in capitals is a plain fence", "```JSON\n" + obj + "\n```"},
      {"unterminated plain fence", "```text\n" + obj},
      {"a fence mark without a line break after it", "看 ```" + obj},
      {"Unicode white space around an array form",
       "\u3000\u00a0[[[\"chat\",\"l\",\"d\"]],[[\"chat\",2,\"n\",\"r\"]]]\u2003\n"},
      {"braces inside strings survive the cut", "x " + obj + " y"},
  };
  AutoRouteResult want{{{"chat", "l", "d"}}, {{"chat", 2, "n", "r"}}};
  for (const auto& [what, answer] : readable) {
    auto r = model_router::parse_auto_route_response(answer);
    ASSERT_TRUE(r.has_value()) << what << ": " << r.error();
    EXPECT_EQ(*r, want) << what;
  }

  // Two objects fail because a cut from first to last brace spans both. An empty json fence is
  // taken at its word, with no search for a later object. Model ids must be JSON integers: "2" and
  // 2.5 are refused, not converted.
  const std::pair<const char*, std::string> unreadable[] = {
      {"no brace at all", "没有可用的分配"},
      {"last brace before the first", "} 然后 {"},
      {"braces touching the wrong way", "}{"},
      {"two objects", obj + " " + obj},
      {"model_id as text", R"({"task_types":[],"assignments":[{"scenario":"a","model_id":"2","model_name":"","reason":""}]})"},
      {"model_id with a fraction", R"({"task_types":[],"assignments":[{"scenario":"a","model_id":2.5,"model_name":"","reason":""}]})"},
      {"a missing key", R"({"task_types":[]})"},
      {"an empty json fence before the object", "```json\n```\n" + obj},
  };
  for (const auto& [what, answer] : unreadable) {
    auto r = model_router::parse_auto_route_response(answer);
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_TRUE(r.error().starts_with("解析 AI 路由结果失败: ")) << what << ": " << r.error();
    // The answer is repeated whole, with its prose and fences, not just the part that was cut out
    // for parsing.
    EXPECT_TRUE(r.error().ends_with("。原始响应:\n" + answer)) << what << ": " << r.error();
  }

  // Whole texts of the reader's messages.
  const std::pair<std::string, std::string> messages[] = {
      {"}{", "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
             "unexpected end of input; expected '[', '{', or a literal"},
      {R"({"task_types":[]})", "missing field `assignments`"},
      {R"(  {"task_types":[],"assignments":[["a",2.5,"",""]]}  )",
       "invalid type: floating point `2.5`, expected i64"},
  };
  for (const auto& [answer, reason] : messages) {
    EXPECT_EQ(model_router::parse_auto_route_response(answer).error(),
              "解析 AI 路由结果失败: " + reason + "。原始响应:\n" + answer);
  }
}

}  // namespace
