// The model registry, the scenario routes and the move of the older
// single-model settings into the registry.
#include "db_test_util.h"

#include <nlohmann/json.hpp>

namespace {

using database::AiModel;
using database::AiModelInput;
using database::AiModelRouting;
using dbtest::Fresh;
using dbtest::must;

// Inputs differ only by name and key; the model is derived from the name, so "a" gives "a-model".
AiModelInput input(const std::string& name, const std::string& key = "sk-abcdefghijklmnopqrst") {
  return AiModelInput{name, "openai", "https://models.example.org/v1", key, name + "-model", 0.5, 1024};
}

// Returns a marker text on success, so a call that wrongly succeeds fails the comparison with a
// readable value and error() is not asked of a good result.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<no error>") : r.error();
}

std::vector<int64_t> ids(const std::vector<AiModel>& models) { return dbtest::ids_of(models); }

std::optional<int64_t> default_id(database::Database& db) {
  auto m = must(db.get_default_ai_model());
  return m ? std::optional<int64_t>(m->id) : std::nullopt;
}

TEST(AiModels, FirstModelIsDefaultAndListsDefaultFirst) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  EXPECT_TRUE(must(db.get_ai_models()).empty());
  EXPECT_EQ(must(db.get_default_ai_model()), std::nullopt);

  // A fresh registry hands out ids from 1. The three keys cover the masked forms checked at the
  // end: long, short and empty.
  EXPECT_EQ(must(db.add_ai_model(input("a"))), 1);
  EXPECT_EQ(must(db.add_ai_model(input("b", "short"))), 2);
  EXPECT_EQ(must(db.add_ai_model(input("c", ""))), 3);
  auto a = *must(db.get_ai_model(1));
  EXPECT_TRUE(a.is_default);
  EXPECT_FALSE(must(db.get_ai_model(2))->is_default);
  EXPECT_EQ(a.created_at, a.updated_at);
  dbtest::expect_now_stamp(a.created_at);

  must(db.set_default_ai_model(3));
  // The default comes first and the rest follow by rising id, so with 3 as default the order is 3,
  // 1, 2. The indexes into models further down depend on it.
  EXPECT_EQ(ids(must(db.get_ai_models())), (std::vector<int64_t>{3, 1, 2}));
  EXPECT_EQ(default_id(db), 3);
  EXPECT_EQ(must(db.get_ai_model(42)), std::nullopt);

  // Readers get the plain key; the file holds it sealed.
  EXPECT_EQ(must(db.get_ai_model(1))->api_key, "sk-abcdefghijklmnopqrst");
  EXPECT_EQ(f.cli("SELECT substr(api_key, 1, 7) FROM ai_models WHERE id = 1;"), "enc:v1:\n");
  EXPECT_EQ(f.cli("SELECT count(*) FROM ai_models WHERE api_key LIKE '%abcdefghij%';"), "0\n");

  // The page's form: keys in field order, the key masked.
  auto models = must(db.get_ai_models());
  // models[1] is the row with id 1. Turning a model into JSON masks the key to its first seven and
  // last four characters, while api_key on the object itself stays plain.
  core::OrderedJson j = models[1];
  EXPECT_EQ(j.dump(), "{\"id\":1,\"name\":\"a\",\"api_format\":\"openai\","
                      "\"api_base_url\":\"https://models.example.org/v1\",\"api_key\":\"sk-abcd...qrst\","
                      "\"model\":\"a-model\",\"temperature\":0.5,\"max_tokens\":1024,\"is_default\":false,"
                      "\"created_at\":\"" + models[1].created_at + "\",\"updated_at\":\"" +
                      models[1].updated_at + "\"}");
  core::OrderedJson short_key = models[2], no_key = models[0];
  // A key of five characters shows none of itself, and an empty key stays empty, which keeps it
  // apart from a short one.
  EXPECT_EQ(short_key["api_key"], "...");
  EXPECT_EQ(no_key["api_key"], "");
}

TEST(AiModels, DeletingPromotesTheSmallestRemainingId) {
  struct Case {
    const char* what;
    int64_t default_before;
    std::vector<int64_t> deleted;
    std::optional<int64_t> default_after;
  };
  // Each case starts from rows 1, 2 and 3. In the last one, deleting 2 and 3 leaves the default 1
  // alone, and deleting 1 then has no row to promote.
  const Case cases[] = {
      {"the default goes, the smallest other id takes over", 1, {1}, 2},
      {"a higher default goes, the smallest id takes over", 3, {3}, 1},
      {"a non-default goes, the default stays", 1, {2}, 1},
      {"an id without a row changes nothing", 2, {9}, 2},
      {"the last model goes, no default is left", 1, {2, 3, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh f;
    ASSERT_TRUE(f.db);
    auto& db = *f.db;
    for (const char* name : {"a", "b", "c"}) must(db.add_ai_model(input(name)));
    must(db.set_default_ai_model(c.default_before));
    for (int64_t id : c.deleted) must(db.delete_ai_model(id));
    EXPECT_EQ(default_id(db), c.default_after);
    // Counts the marks in the table itself, because a single read of the default would not reveal
    // a second marked row.
    EXPECT_EQ(f.cli("SELECT count(*) FROM ai_models WHERE is_default = 1;"),
              c.default_after ? "1\n" : "0\n");
  }
}

TEST(AiModels, UpdateKeepsAMaskedKeyAndTheDefaultMark) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  must(db.add_ai_model(input("a", "sk-original-key-0001")));
  auto before = *must(db.get_ai_model(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));

  // This is the masked form of the stored key: "sk-orig" and "0001" are its first seven and last
  // four characters. Storing it as it comes would destroy the real key, so the update has to
  // recognise it.
  auto changed = input("renamed", "sk-orig...0001");
  changed.temperature = 1.25;
  must(db.update_ai_model(1, changed));
  auto after = *must(db.get_ai_model(1));
  EXPECT_EQ(after.api_key, "sk-original-key-0001") << "a masked key coming back keeps the stored one";
  EXPECT_EQ(after.name, "renamed");
  EXPECT_EQ(after.temperature, 1.25);
  EXPECT_TRUE(after.is_default);
  EXPECT_EQ(after.created_at, before.created_at);
  EXPECT_GT(after.updated_at, before.updated_at);

  must(db.update_ai_model(1, input("renamed", "sk-new-key")));
  EXPECT_EQ(must(db.get_ai_model(1))->api_key, "sk-new-key");
  EXPECT_EQ(f.cli("SELECT substr(api_key, 1, 7) FROM ai_models;"), "enc:v1:\n");
  must(db.update_ai_model(77, input("nobody")));
  EXPECT_EQ(must(db.get_ai_models()).size(), 1u);
}

TEST(AiModels, ScenarioFallsBackToTheDefault) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  for (const char* name : {"a", "b", "c"}) must(db.add_ai_model(input(name)));
  auto scenario_model = [&](const std::string& s) {
    auto m = must(db.get_model_for_scenario(s));
    return m ? std::optional<int64_t>(m->id) : std::nullopt;
  };

  must(db.set_model_routing("chat", 2));
  must(db.set_model_routing("brain_thinking", std::nullopt));
  EXPECT_EQ(scenario_model("chat"), 2) << "the routed model";
  EXPECT_EQ(scenario_model("scheduled"), 1) << "no route: the default";
  EXPECT_EQ(scenario_model("brain_thinking"), 1) << "a route without a model: the default";

  // The handle enforces foreign keys, so a route to a missing model fails in the database and the
  // earlier route to 2 survives.
  EXPECT_EQ(error_of(db.set_model_routing("chat", 99)), "FOREIGN KEY constraint failed");
  EXPECT_EQ(scenario_model("chat"), 2) << "a refused route stays as it was";

  // A route whose model row vanished behind the registry's back.
  f.cli("PRAGMA foreign_keys = OFF; INSERT OR REPLACE INTO ai_model_routing VALUES ('voice_generation', 55);");
  // The outside connection switched foreign keys off for itself only, which is how a route to 55
  // could be stored. The look-up finds no model 55 and takes the default.
  EXPECT_EQ(scenario_model("voice_generation"), 1);

  // Deleting a routed model keeps the route without a model.
  must(db.delete_ai_model(2));
  EXPECT_EQ(scenario_model("chat"), 1);
  // Routes are listed by scenario name. Deleting model 2 cleared the id in chat, while 55 stays as
  // stored and only its name is null, because no model row can supply one.
  EXPECT_EQ(must(db.get_model_routing()),
            (std::vector<AiModelRouting>{{"brain_thinking", std::nullopt, std::nullopt},
                                         {"chat", std::nullopt, std::nullopt},
                                         {"voice_generation", 55, std::nullopt}}));
  must(db.set_model_routing("image_recognition", 3));
  core::OrderedJson j = must(db.get_model_routing());
  EXPECT_EQ(j[1].dump(), "{\"scenario\":\"chat\",\"model_id\":null,\"model_name\":null}");
  EXPECT_EQ(j[2].dump(), "{\"scenario\":\"image_recognition\",\"model_id\":3,\"model_name\":\"c\"}");

  // A default set to an id without a row leaves none at all.
  must(db.set_default_ai_model(404));
  // Setting the default to 404 takes the mark from model 1 and no row receives it. Scenarios
  // without a route then have nothing to fall back on, but a valid route still works.
  EXPECT_EQ(scenario_model("scheduled"), std::nullopt);
  EXPECT_EQ(scenario_model("image_recognition"), 3);
}

TEST(AiModels, StoredValuesOutsideTheRules) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  must(db.add_ai_model(input("a")));
  must(db.add_ai_model(input("b")));
  f.cli("UPDATE ai_models SET is_default = 2, temperature = 1 WHERE id = 2;");
  auto models = must(db.get_ai_models());
  // The list sorts by the stored number, but a 2 does not read as true, so this row leads the list
  // without being reported as the default.
  EXPECT_EQ(ids(models), (std::vector<int64_t>{2, 1})) << "a mark of 2 still sorts first";
  EXPECT_FALSE(models[0].is_default);
  EXPECT_EQ(models[0].temperature, 1.0) << "an integer reads as its float value";

  f.cli("UPDATE ai_models SET max_tokens = 'many' WHERE id = 1;");
  // Columns count from 0, so max_tokens, right after temperature, is index 7. One unreadable value
  // fails the whole list, while a read of another row by id still works.
  EXPECT_EQ(error_of(db.get_ai_models()), "Invalid column type Text at index: 7, name: max_tokens");
  EXPECT_TRUE(db.get_ai_model(2).has_value()) << "only the bad row fails";
}

TEST(AiModels, InputFromJson) {
  struct Case {
    const char* json;
    std::optional<std::string> error;
  };
  const std::string ok_tail = R"("api_base_url":"u","api_key":"k","model":"m")";
  // The second case lacks five fields, and only the first in field order is reported. A whole
  // number is accepted for temperature, a fraction is refused for max_tokens, and
  // 9223372036854775808 is one more than a signed 64-bit integer can hold.
  const Case cases[] = {
      {R"({"name":"n","api_format":"f",)" "\"api_base_url\":\"u\",\"api_key\":\"k\",\"model\":\"m\",\"temperature\":1,\"max_tokens\":2000,\"extra\":true}",
       std::nullopt},
      {R"({"api_format":"f","temperature":1})", "missing field `name`"},
      {R"({"name":"n","api_format":"f","api_base_url":"u","api_key":"k","model":"m"})",
       "missing field `temperature`"},
      {R"({"name":"n","api_format":"f","api_base_url":"u","api_key":"k","model":"m","temperature":1,"max_tokens":2000.5})",
       "invalid type: floating point `2000.5`, expected i64"},
      {R"({"name":"n","api_format":"f","api_base_url":"u","api_key":"k","model":"m","temperature":1,"max_tokens":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"name":null,"api_format":"f","api_base_url":"u","api_key":"k","model":"m","temperature":1,"max_tokens":1})",
       "invalid type: null, expected a string"},
      {R"({"name":"n","name":"again","api_format":"f","api_base_url":"u","api_key":"k","model":"m","temperature":1,"max_tokens":1})",
       "duplicate field `name`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = core::read_json_text<AiModelInput>(c.json);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(error_of(r), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, (AiModelInput{"n", "f", "u", "k", "m", 1.0, 2000}));
    }
  }
}

// Settings written by an older version, then the next open.
struct Legacy {
  std::vector<std::pair<std::string, std::string>> settings;
  bool registry_has_a_model = false;
};

struct Migrated {
  std::vector<AiModel> models;
  std::string output;
};

Migrated reopen_with(const Legacy& legacy) {
  // One temporary home spans both opens, so the second finds the settings the first stored. The
  // inner block closes the first handle before the database is opened again.
  testing_support::TempHome home;
  {
    auto db = database::Database::open();
    EXPECT_TRUE(db) << (db ? "" : db.error());
    // EXPECT_TRUE does not leave the function, so this return keeps a failed open from being
    // dereferenced. ASSERT_TRUE cannot be used here because the function returns a value.
    if (!db) return {};
    for (const auto& [k, v] : legacy.settings) must((*db)->set_config(k, v));
    if (legacy.registry_has_a_model) must((*db)->add_ai_model(input("mine")));
  }
  // Capturing begins only now, so nothing the first open wrote is counted. GetCapturedStderr in
  // the loop below ends the capture.
  testing::internal::CaptureStderr();
  auto db = database::Database::open();
  // Only the registry's own lines; the skill seed reports too.
  Migrated out;
  for (const auto& line : dbtest::lines(testing::internal::GetCapturedStderr())) {
    if (line.find("AI 配置") != std::string::npos) out.output += line + "\n";
  }
  EXPECT_TRUE(db) << (db ? "" : db.error());
  if (db) out.models = must((*db)->get_ai_models());
  // The settings are read only.
  if (db) {
    for (const auto& [k, v] : legacy.settings) EXPECT_EQ(must((*db)->get_config_value(k)), v);
  }
  return out;
}

TEST(AiModels, LegacySettingsBecomeTheDefaultModel) {
  auto only_key = reopen_with({{{"ai_api_key", "sk-legacy-key-1234567"}}});
  ASSERT_EQ(only_key.models.size(), 1u);
  const auto& m = only_key.models[0];
  EXPECT_EQ(m.name, "默认 (gpt-4o-mini)");
  EXPECT_EQ(m.api_format, "openai");
  EXPECT_TRUE(m.api_base_url.starts_with("https://")) << m.api_base_url;
  EXPECT_TRUE(m.api_base_url.ends_with("/v1")) << m.api_base_url;
  EXPECT_EQ(m.api_key, "sk-legacy-key-1234567");
  EXPECT_EQ(m.model, "gpt-4o-mini");
  EXPECT_EQ(m.temperature, 0.7);
  EXPECT_EQ(m.max_tokens, 2000);
  EXPECT_TRUE(m.is_default);
  EXPECT_EQ(only_key.output, "✅ 已将旧 AI 配置迁移到 ai_models 表 (模型: gpt-4o-mini)\n");

  auto full = reopen_with({{{"ai_api_key", "k1"},
                            {"ai_api_format", "claude"},
                            {"ai_api_base_url", "https://claude.example.org"},
                            {"ai_model", "sonnet"},
                            {"ai_temperature", "0.25"},
                            {"ai_max_tokens", "+4096"}}});
  ASSERT_EQ(full.models.size(), 1u);
  // created_at is passed for both stamps, so this also requires that the moved row was not stamped
  // again after its insert. The limit "+4096" shows that a leading plus is accepted.
  EXPECT_EQ(full.models[0],
            (AiModel{1, "默认 (sonnet)", "claude", "https://claude.example.org", "k1", "sonnet", 0.25, 4096,
                     true, full.models[0].created_at, full.models[0].created_at}));
}

TEST(AiModels, LegacyNumbersThatDoNotParseFallBack) {
  struct Case {
    const char* temperature;
    const char* max_tokens;
    double want_temperature;
    int64_t want_tokens;
  };
  // The two numbers fall back separately: "1e-1" is kept as 0.1 while "100 " beside it becomes
  // 2000. For the limit the whole text must be an integer that fits 64 bits, so spaces, a unit, a
  // bare plus and the twenty nines are refused, but -3 is kept.
  const Case cases[] = {
      {"1.5", "-3", 1.5, -3},  {"warm", "4k", 0.7, 2000}, {"", " 100", 0.7, 2000},
      {"1e-1", "100 ", 0.1, 2000}, {"+0.9", "+", 0.9, 2000}, {"nan", "99999999999999999999", 0.7, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.temperature) + " / " + c.max_tokens);
    auto r = reopen_with({{{"ai_api_key", "k"}, {"ai_temperature", c.temperature}, {"ai_max_tokens", c.max_tokens}}});
    ASSERT_EQ(r.models.size(), 1u);
    EXPECT_EQ(r.models[0].temperature, c.want_temperature);
    EXPECT_EQ(r.models[0].max_tokens, c.want_tokens);
  }
}

TEST(AiModels, LegacyMoveDoesNothingWithoutAKeyOrWithModels) {
  struct Case {
    const char* what;
    Legacy legacy;
    std::vector<std::string> names;
  };
  // The move needs a key that is not empty and a registry without models; each case breaks one of
  // these.
  const Case cases[] = {
      {"no settings", {}, {}},
      {"an empty key", {{{"ai_api_key", ""}, {"ai_model", "m"}}}, {}},
      {"only other settings", {{{"ai_model", "m"}}}, {}},
      {"a registry with a model", {{{"ai_api_key", "k"}}, true}, {"mine"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = reopen_with(c.legacy);
    std::vector<std::string> names;
    for (const auto& m : r.models) names.push_back(m.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(r.output, "");
  }
}

}  // namespace
