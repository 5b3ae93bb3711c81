// Routes, routing mode, the records of automatic routing, its prompt and
// the writing and caching of its result, against a real database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "model_router/model_router.h"
#include "support/sqlite_cli.h"
#include "support/temp_home.h"

namespace {

using database::AiModelInput;
using database::AiModelRouting;
using model_router::AutoRouteResult;
using model_router::ModelAssignment;
using model_router::TaskTypeDefinition;

// A test gets its own database under a temporary home. home is declared before db because open()
// takes no path and needs the home in place; it is also destroyed after db, so the connection is
// released before the directory goes. A constructor cannot use ASSERT, so a failed open is
// recorded with ADD_FAILURE and leaves db null.
struct Store {
  testing_support::TempHome home;
  std::shared_ptr<database::Database> db;
  Store() {
    auto r = database::Database::open();
    if (!r) ADD_FAILURE() << r.error();
    if (r) db = *r;
  }
  // Returns the new row's id, or 0 with a recorded failure. The model string is derived from the
  // name, so add("two") stores the model "two-m". Nothing in these tests contacts the endpoint.
  int64_t add(const std::string& name) {
    auto id = db->add_ai_model(AiModelInput{name, "openai", "http://127.0.0.1:9/v1", "", name + "-m", 0.7, 100});
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }
  // Runs SQL from outside on the database's own file while db stays open. The tests use it to drop
  // a table or add a trigger, which makes the next call through db meet a real storage error.
  std::string cli(const std::string& script) {
    return testing_support::sqlite_cli(home.config_dir() / "vantrel.db", script);
  }
};

// Gives the fixed scenario keys without the first skip of them. skip must not be larger than the
// list, because the erase range would then run past its end.
std::vector<std::string> unrouted_fixed_after(std::size_t skip) {
  std::vector<std::string> out;
  for (auto key : model_router::kFixedScenarios) out.emplace_back(key);
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip));
  return out;
}

// A scenario without a route has neither a model id nor a model name.
AiModelRouting none(std::string scenario) { return {std::move(scenario), std::nullopt, std::nullopt}; }

TEST(ModelRouting, ListsStoredRowsThenTheMissingFixedScenarios) {
  {
    Store s;
    auto rows = model_router::get_model_routing(s.db);
    ASSERT_TRUE(rows.has_value());
    std::vector<AiModelRouting> want;
    for (auto key : model_router::kFixedScenarios) want.push_back(none(std::string(key)));
    EXPECT_EQ(*rows, want) << "an empty table: the eight in their fixed order";
  }
  {
    Store s;
    s.add("one");
    const int64_t two = s.add("two"), three = s.add("three");
    // The routes are written in another order than they are expected back. The listing sorts by
    // the bytes of the key, so "Chat" comes before "chat" (0x43 against 0x63), then "code_writing"
    // and "scheduled".
    ASSERT_TRUE(model_router::set_model_routing(s.db, "code_writing", three));
    ASSERT_TRUE(model_router::set_model_routing(s.db, "chat", two));
    // Setting no model stores a row instead of doing nothing: "Chat" is listed below among the
    // stored rows, with an empty route.
    ASSERT_TRUE(model_router::set_model_routing(s.db, "Chat", std::nullopt));
    ASSERT_TRUE(model_router::set_model_routing(s.db, "scheduled", three));
    // Deleting the model empties the two routes that point to it but keeps their rows, which is
    // why they still hold their sorted places in want.
    ASSERT_TRUE(s.db->delete_ai_model(three));

    std::vector<AiModelRouting> want = {
        none("Chat"),  // keys are compared exactly: "Chat" does not stand for "chat"
        {"chat", two, "two"},
        none("code_writing"),  // its model is gone
        none("scheduled"),
    };
    // Skipping one key leaves out "chat", which has a stored row above; this relies on "chat"
    // being the first fixed key. "scheduled" has a stored row too and must not be listed a second
    // time.
    for (auto& key : unrouted_fixed_after(1)) {
      if (key != "scheduled") want.push_back(none(key));
    }
    EXPECT_EQ(model_router::get_model_routing(s.db).value(), want);
  }
}

TEST(ModelRouting, SetAndClearARoute) {
  Store s;
  const int64_t one = s.add("one"), two = s.add("two");
  // Asks the database which model a scenario really gets, so the route is checked by its effect
  // and not only by its listing. value() throws if the lookup fails.
  auto routed = [&](const std::string& scenario) { return s.db->get_model_for_scenario(scenario).value()->id; };
  ASSERT_TRUE(model_router::set_model_routing(s.db, "chat", two));
  EXPECT_EQ(routed("chat"), two);
  // The first model added acts as the default here, so clearing the route moves "chat" from two
  // back to one, while the listing shows it as unrouted.
  ASSERT_TRUE(model_router::set_model_routing(s.db, "chat", std::nullopt));
  EXPECT_EQ(routed("chat"), one) << "no model sends the scenario back to the default";
  EXPECT_EQ(model_router::get_model_routing(s.db).value().front(), none("chat"));

  // No model has the id 99. The refusal comes from the foreign key in the table, and the router
  // puts its own prefix before the database's message.
  EXPECT_EQ(model_router::set_model_routing(s.db, "chat", 99).error(), "设置路由失败: FOREIGN KEY constraint failed");
  s.cli("DROP TABLE ai_model_routing;");
  EXPECT_EQ(model_router::get_model_routing(s.db).error(), "获取路由失败: no such table: ai_model_routing");
}

TEST(RoutingMode, StoredAsGivenAndAutoWhenAbsent) {
  Store s;
  EXPECT_EQ(model_router::get_routing_mode(s.db), "auto");
  // A mode is kept as plain text: case, surrounding spaces and unknown words come back unchanged,
  // so code that reads the mode cannot count on a fixed set of values.
  for (std::string mode : {"manual", "", "  Auto ", "任意"}) {
    ASSERT_TRUE(model_router::set_routing_mode(s.db, mode));
    EXPECT_EQ(model_router::get_routing_mode(s.db), mode);
    // Pins the configuration key as well, since a write and a read that both used another key
    // would still agree with each other.
    EXPECT_EQ(s.db->get_brain_config("routing_mode").value(), mode);
  }
  s.cli("DROP TABLE brain_config;");
  EXPECT_EQ(model_router::get_routing_mode(s.db), "auto") << "a failed read is dropped";
  EXPECT_EQ(model_router::set_routing_mode(s.db, "manual").error(), "设置路由模式失败: no such table: brain_config");
}

// The ids need no rows behind them, because reading, writing and caching a result never look a
// model up. The Chinese text shows that the JSON carries UTF-8 as it is, not as escapes.
AutoRouteResult sample() {
  return AutoRouteResult{
      {{"chat", "日常对话", "日常聊天和问答"}, {"code_writing", "代码", "写代码"}},
      {{"chat", 2, "two", "便宜"}, {"code_writing", 3, "three", "擅长代码"}},
  };
}

TEST(AutoRouteRecords, ReadAsObjectsOrArraysAndWrittenInKeyOrder) {
  // The whole text is compared, so the order of the keys counts. An object that sorted its keys
  // would put "assignments" before "task_types" and fail here.
  core::OrderedJson j = sample();
  EXPECT_EQ(j.dump(),
            R"({"task_types":[{"key":"chat","label":"日常对话","description":"日常聊天和问答"},)"
            R"({"key":"code_writing","label":"代码","description":"写代码"}],)"
            R"("assignments":[{"scenario":"chat","model_id":2,"model_name":"two","reason":"便宜"},)"
            R"({"scenario":"code_writing","model_id":3,"model_name":"three","reason":"擅长代码"}]})");

  struct Case {
    const char* what;
    const char* json;
    std::optional<std::string> error;  // none: reads as sample() with one assignment and one task type
  };
  // A record is accepted as an object with named fields or as an array with the values in key
  // order, at both levels. Numbers are not converted: "2" and 2.5 are both refused as a model_id,
  // with an error that names what was found. A repeated key is an error instead of the last one
  // winning.
  const Case cases[] = {
      {"objects, extra keys ignored",
       R"({"x":1,"task_types":[{"key":"chat","label":"日常对话","description":"日常聊天和问答","y":0}],)"
       R"("assignments":[{"scenario":"chat","model_id":2,"model_name":"two","reason":"便宜"}]})",
       std::nullopt},
      {"arrays of the values in key order",
       R"([[["chat","日常对话","日常聊天和问答"]],[["chat",2,"two","便宜"]]])", std::nullopt},
      {"missing task_types", R"({"assignments":[]})", "missing field `task_types`"},
      {"missing reason", R"({"task_types":[],"assignments":[{"scenario":"chat","model_id":2,"model_name":"two"}]})",
       "missing field `reason`"},
      {"model_id as text", R"({"task_types":[],"assignments":[["chat","2","two","r"]]})",
       "invalid type: string \"2\", expected i64"},
      {"model_id with a fraction", R"({"task_types":[],"assignments":[["chat",2.5,"two","r"]]})",
       "invalid type: floating point `2.5`, expected i64"},
      {"a key twice", R"({"task_types":[],"task_types":[],"assignments":[]})", "duplicate field `task_types`"},
      {"a key twice inside", R"({"task_types":[{"key":"a","key":"b","label":"","description":""}],"assignments":[]})",
       "duplicate field `key`"},
      {"short array", R"([[],[],[]])", "invalid length 3, expected struct AutoRouteResult with 2 elements"},
      {"not a record", R"("text")", "invalid type: string \"text\", expected struct AutoRouteResult"},
      {"task type not a record", R"({"task_types":[5],"assignments":[]})",
       "invalid type: integer `5`, expected struct TaskTypeDefinition"},
      {"assignment not a record", R"({"task_types":[],"assignments":[true]})",
       "invalid type: boolean `true`, expected struct ModelAssignment"},
  };
  // What the two readable cases must give: the first task type and the first assignment of
  // sample().
  AutoRouteResult one{{sample().task_types[0]}, {sample().assignments[0]}};
  for (const auto& c : cases) {
    auto r = core::read_json_text<AutoRouteResult>(c.json);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
      EXPECT_EQ(*r, one) << c.what;
    }
  }
}

TEST(AutoRoutePrompt, ListsTheModelsInOrderBetweenTheFixedPieces) {
  std::vector<database::AiModel> models(2);
  models[0].id = 2;
  models[0].name = "主力";
  models[0].model = "gpt-4o";
  models[0].api_format = "openai";
  models[0].is_default = true;
  models[1].id = 17;
  models[1].name = "Claude";
  models[1].model = "claude-3-5-sonnet";
  models[1].api_format = "Claude ";  // stored text, unchanged
  const std::string prompt = model_router::build_auto_route_prompt(models);
  // The expected piece runs from one heading to the next, so an extra, missing or reordered model
  // line breaks the match. Only the default model gets the closing mark, and the second line keeps
  // the space that ends its api_format.
  const std::string list =
      "## 可用模型\n"
      "- ID:2 | 名称: 主力 | 模型: gpt-4o | API格式: openai [主模型]\n"
      "- ID:17 | 名称: Claude | 模型: claude-3-5-sonnet | API格式: Claude \n"
      "\n\n## 任务要求\n";
  EXPECT_NE(prompt.find(list), std::string::npos) << prompt;
  // Only the two ends of the fixed wording are pinned; the text between them may change without
  // touching this test.
  EXPECT_TRUE(prompt.starts_with("你是一个 AI 模型调度专家。"));
  EXPECT_TRUE(prompt.ends_with("- 只输出 JSON，不要有其它文字"));
}

TEST(ApplyRouteResult, WritesInOrderUncheckedAndStopsAtTheFirstFailure) {
  Store s;
  const int64_t one = s.add("one"), two = s.add("two"), three = s.add("three");
  // These routes exist beforehand: one is to be overwritten, the other is to be left alone.
  ASSERT_TRUE(s.db->set_model_routing("chat", one));
  ASSERT_TRUE(s.db->set_model_routing("brain_thinking", three));

  AutoRouteResult r;
  // The names "x", "y" and "z" match no model. The rows read back below show the stored models'
  // names, so only the ids of the assignments take effect. code_writing is written as three and
  // then as one.
  r.assignments = {{"chat", two, "x", ""}, {"code_writing", three, "y", ""}, {"code_writing", one, "z", ""}};
  ASSERT_TRUE(model_router::apply_route_result(s.db, r));
  auto rows = s.db->get_model_routing().value();
  EXPECT_EQ(rows, (std::vector<AiModelRouting>{
                      {"brain_thinking", three, "three"},  // no assignment names it
                      {"chat", two, "two"},
                      {"code_writing", one, "one"},  // the later assignment wins
                  }));

  // The second of three writes fails: the first stays written, the third is never tried.
  s.cli("CREATE TRIGGER refuse BEFORE INSERT ON ai_model_routing WHEN NEW.scenario = 'voice_generation' "
        "BEGIN SELECT RAISE(ABORT, 'write refused'); END;");
  // The trigger fires on the insert for voice_generation, and its message becomes the end of the
  // error, after the scenario and model id of the failed route. The writes are not undone as a
  // group, so chat has already moved to three.
  r.assignments = {{"chat", three, "", ""}, {"voice_generation", two, "", ""}, {"scheduled", two, "", ""}};
  EXPECT_EQ(model_router::apply_route_result(s.db, r).error(), "设置路由 voice_generation -> 2 失败: write refused");
  EXPECT_EQ(s.db->get_model_for_scenario("chat").value()->id, three);
  // The three rows are brain_thinking, chat and code_writing.
  EXPECT_EQ(s.db->get_model_routing().value().size(), 3u) << "scheduled is not written";

  // Storage refuses a model id without a row: the text names the route.
  r.assignments = {{"logic_processing", 99, "", ""}};
  EXPECT_EQ(model_router::apply_route_result(s.db, r).error(),
            "设置路由 logic_processing -> 99 失败: FOREIGN KEY constraint failed");
}

TEST(AutoRouteCache, RoundTripsAndIgnoresWhatItCannotRead) {
  Store s;
  EXPECT_EQ(model_router::get_cached_auto_route_result(s.db), std::nullopt);
  ASSERT_TRUE(model_router::cache_auto_route_result(s.db, sample()));
  core::OrderedJson j = sample();
  EXPECT_EQ(s.db->get_brain_config("auto_route_result").value(), j.dump()) << "compact JSON";
  EXPECT_EQ(model_router::get_cached_auto_route_result(s.db), sample());

  // Broken JSON, a record without its fields, a full record followed by more text, and a model_id
  // given as text all count as no cached result. A caller sees no difference between these and a
  // cache that was never filled.
  for (std::string stored : {"", "{}", "not json", R"({"task_types":[],"assignments":[]} {})",
                             R"({"task_types":[],"assignments":[["chat","1","n","r"]]})"}) {
    ASSERT_TRUE(s.db->set_brain_config("auto_route_result", stored));
    EXPECT_EQ(model_router::get_cached_auto_route_result(s.db), std::nullopt) << stored;
  }

  // A model's bytes that are not UTF-8 are kept as U+FFFD rather than
  // failing the whole cache.
  AutoRouteResult bad;
  // The byte 0xff occurs nowhere in valid UTF-8, and nlohmann's dump throws on such text unless
  // told to replace it.
  bad.task_types.push_back({"chat", "a\xff", ""});
  ASSERT_TRUE(model_router::cache_auto_route_result(s.db, bad));
  auto cached = model_router::get_cached_auto_route_result(s.db);
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->task_types.size(), 1u);
  EXPECT_EQ(cached->task_types[0].label, "a\uFFFD") << "a U+FFFD in place of the bad byte";

  // With the table gone the write reports its error, while the read gives nothing.
  s.cli("DROP TABLE brain_config;");
  EXPECT_EQ(model_router::cache_auto_route_result(s.db, sample()).error(),
            "缓存路由结果失败: no such table: brain_config");
  EXPECT_EQ(model_router::get_cached_auto_route_result(s.db), std::nullopt);
}

}  // namespace
